// The metadata SEI codec: exact bytes of the wire format, dictionaries through encode and
// decode (small, past the inflate area, zip groups), damaged TLVs, and round trips through
// ffmpeg-made H.264 and HEVC streams.
#include "bitstream/sei_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "base/zv_json.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util.h"
#include "bitstream/media_stream_parser.h"
#include "bitstream/media_stream_parser_state.h"
#include "bitstream/sei_scene_info.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"
#include "tests/bitstream/h264_test_util.h"

using carvo_test::BaseLogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Owns one reference to a variant and drops it when the scope ends, so a failed ASSERT that
// returns early still releases it. Copying is deleted because two owners would drop the same
// reference twice.
struct Var {
  zv_variant* v;
  explicit Var(zv_variant* p = nullptr) : v(p) {}
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var() { zv_variant_unref(v); }
};

// Creates one codec for a test and destroys it with the scope. Its own address is passed to
// sei_codec_create as the owner, which is the value the callback test later expects to get back.
struct Codec {
  sei_codec* c = nullptr;
  Codec(bool encoder, uint32_t standard, const char* name = nullptr) {
    Var params(zv_variant_new_dict());
    zv_variant_dict_set_int32(params.v, "encoder", encoder ? 1 : 0);
    zv_variant_dict_set_uint32(params.v, "standard", standard);
    EXPECT_EQ(sei_codec_create(&c, name, params.v, this), ZV_OK);
  }
  ~Codec() { sei_codec_destroy(c); }
  // The escaped RBSP of the dictionary given as JSON text.
  Bytes encode(const char* text) {
    // The parsed dictionary lives just for this call. Tests that must look at what encoding leaves
    // in the dictionary use the other overload and keep it themselves.
    Var d(zv_json_to_variant(text));
    EXPECT_NE(d.v, nullptr) << text;
    return encode(d.v);
  }
  // The dictionary stays the caller's, but encoding may change it: "keyvalues" and "compressible"
  // are taken out. The output buffer belongs to this method, so its bytes are copied before it is
  // destroyed. With no buffer the result is empty.
  Bytes encode(zv_variant* d) {
    h2645_buffer* out = nullptr;
    EXPECT_EQ(sei_codec_encode(c, d, &out), ZV_OK);
    if (!out) return {};
    Bytes b(out->data, out->data + out->length);
    h2645_buffer_destroy(out);
    return b;
  }
  // Decodes an RBSP into a new dictionary.
  zv_variant* decode(const Bytes& rbsp) {
    // Starting from null makes the codec supply the dictionary, and the caller then owns it,
    // usually through a Var. ZV_OK is expected even for damaged input; such tests judge the
    // contents and the log instead.
    zv_variant* r = nullptr;
    EXPECT_EQ(sei_codec_decode(c, rbsp.data(), rbsp.size(), &r), ZV_OK);
    return r;
  }
};

// Removes the emulation prevention bytes. That can only shorten the data, so an output as long as
// the input is large enough. A result of zero or less gives an empty vector, which then fails the
// caller's comparison.
Bytes unescape(const Bytes& nal) {
  Bytes out(nal.size());
  int64_t src = static_cast<int64_t>(nal.size());
  int64_t dst = static_cast<int64_t>(out.size());
  int64_t n = avc_nal_to_rbsp(nal.data(), &src, out.data(), &dst);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// JSON text for comparisons and failure messages; a variant that gives no string becomes empty
// text.
std::string dump(const zv_variant* v) {
  zv_string* s = zv_json_from_variant(v, true);
  std::string out = s ? s->data : "";
  zv_string_free(s);
  return out;
}

Bytes deflate_bytes(const Bytes& in, int level = 9) {
  // compress2 reads n as the room available and writes back the length used, so the buffer starts
  // at the worst-case bound and is cut to the real size afterwards.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), level), Z_OK);
  out.resize(n);
  return out;
}

Bytes deflate_text(const std::string& s) { return deflate_bytes(Bytes(s.begin(), s.end())); }

// Builds a type byte, a 24-bit big-endian length and the value. The length counts the four header
// bytes too: a value of 7 bytes gives 00 00 0B. Passing a length of zero or more writes that
// number whatever the value's size, which is how a wrong header can be made.
Bytes tlv(uint8_t type, const Bytes& value, int64_t length = -1) {
  uint32_t len = length < 0 ? static_cast<uint32_t>(value.size() + 4) : static_cast<uint32_t>(length);
  Bytes b = {type, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Codes a number as SEI payload sizes are coded: one 0xFF for each full 255, then the remainder.
// 300 becomes FF 2D and 255 becomes FF 00, since the closing byte is needed even when it is zero.
Bytes ff_run(uint64_t v) {
  Bytes b(v / 255, 0xFF);
  b.push_back(static_cast<uint8_t>(v % 255));
  return b;
}

// An SEI RBSP of optional leading messages and one user-data message of these TLVs.
Bytes user_data_rbsp(const std::vector<Bytes>& tlvs, const Bytes& lead = {}) {
  Bytes payload;
  for (const Bytes& t : tlvs) payload.insert(payload.end(), t.begin(), t.end());
  Bytes b = lead;
  b.push_back(SEI_TYPE_USER_DATA_UNREGISTERED);
  Bytes size = ff_run(payload.size());
  b.insert(b.end(), size.begin(), size.end());
  b.insert(b.end(), payload.begin(), payload.end());
  // The RBSP trailing bits: a stop bit of 1 and seven zeros, as the messages before it end on a
  // byte border.
  b.push_back(0x80);
  return b;
}

// The TLV types in the user-data message of an RBSP, in order.
std::vector<int> tlv_types(const Bytes& rbsp, uint32_t standard) {
  sei_serializer* r = nullptr;
  EXPECT_EQ(sei_reader_alloc(&r, rbsp.data(), rbsp.size(), standard), ZV_OK);
  std::vector<int> types;
  sei_message* m = nullptr;
  // Any status but ZV_OK ends the list, so a damaged message shows up as missing types in the
  // comparison, not as an error here.
  while (sei_message_read(r, &m) == ZV_OK) {
    if (m->payloadType == SEI_TYPE_USER_DATA_UNREGISTERED) {
      sei_tlv* t = nullptr;
      while (sei_unregistered_data_tlv_read(m, &t) == ZV_OK) {
        types.push_back(t->type);
        sei_tlv_free(&t);
      }
    } else {
      // Messages other than user data are recorded as their negated payload type, which keeps them
      // apart from TLV types in one list. A scene message, payload type 9, appears as -9.
      types.push_back(-static_cast<int>(m->payloadType));
    }
    sei_message_free(m);
  }
  // The reader and the writer are the same sei_serializer type, and sei_writer_free releases both.
  sei_writer_free(&r);
  return types;
}

// Turns on a setting that is global to the SEI writer and puts it back to 0 when the scope ends.
// Without the reset, later tests in the same process would write the uuid too and their exact
// bytes would differ. It resets to 0, not to the former value, so nested switches would not work.
class UuidSwitch {
 public:
  explicit UuidSwitch(bool on) { set_sei_writer_use_uuid(on); }
  ~UuidSwitch() { set_sei_writer_use_uuid(0); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Exact bytes

TEST(SeiCodecBytes, WireFormatOfSceneMessagesAndEmptyUserData) {
  struct Case {
    const char* name;
    uint32_t standard;
    const char* dict;  // through the codec, or null for a scene payload written directly
    sei_scene_info info;
    Bytes rbsp;
  };
  // Scene 7 in H.264 traced: present flag 1, scene id ue(7) = 0001000, transition ue(0) = 1, then
  // a 1 and zeros to fill the byte, which gives 88 C0. HEVC has a previous-id-valid bit after the
  // present flag, so the same scene becomes 84 60. The trailing 05 00 is the empty user-data
  // message that the codec adds; payloads written directly lack it.
  const Case cases[] = {
      {"scene 7, H.264", SEI_STANDARD_H264, R"({"scene":7})", {}, {0x09, 0x02, 0x88, 0xC0, 0x05, 0x00, 0x80}},
      {"scene 7, HEVC", SEI_STANDARD_HEVC, R"({"scene":7})", {}, {0x09, 0x02, 0x84, 0x60, 0x05, 0x00, 0x80}},
      {"scene 0, H.264", SEI_STANDARD_H264, R"({"scene":0})", {}, {0x09, 0x01, 0xF0, 0x05, 0x00, 0x80}},
      {"scene 0, HEVC", SEI_STANDARD_HEVC, R"({"scene":0})", {}, {0x09, 0x01, 0xB8, 0x05, 0x00, 0x80}},
      {"nothing registered", SEI_STANDARD_H264, R"({"other":1})", {}, {0x05, 0x00, 0x80}},
      {"transition 3, no second id", SEI_STANDARD_H264, nullptr, {1, 0, 0, 3, 9}, {0x09, 0x01, 0xC9, 0x80}},
      {"transition 4 adds the second id", SEI_STANDARD_H264, nullptr, {1, 0, 0, 4, 2}, {0x09, 0x02, 0xCA, 0xE0, 0x80}},
      {"present flag 0 alone", SEI_STANDARD_HEVC, nullptr, {0, 1, 5, 0, 0}, {0x09, 0x01, 0x40, 0x80}},
      {"HEVC previous id valid", SEI_STANDARD_HEVC, nullptr, {1, 1, 1, 0, 0}, {0x09, 0x01, 0xD6, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dictionary cases run through the codec in both directions; the others use the message writer
    // directly, since they need field values that a plain scene number does not set.
    if (c.dict) {
      Codec enc(true, c.standard);
      Bytes rbsp = unescape(enc.encode(c.dict));
      EXPECT_EQ(rbsp, c.rbsp);
      Codec dec(false, c.standard);
      Var back(dec.decode(rbsp));
      Var want(zv_json_to_variant(c.dict));
      // An unregistered key such as "other" is not written at all, so that case must decode to an
      // empty dictionary.
      if (zv_variant_dict_has(want.v, "scene")) {
        EXPECT_EQ(dump(back.v), c.dict);
        Var scene(zv_variant_dict_get(back.v, "scene"));
        // The JSON number comes back as an unsigned variant, whatever type the parser gave it; the
        // text comparison alone would not show that.
        EXPECT_EQ(scene.v->type, ZV_VARIANT_UINT32);
      } else {
        EXPECT_EQ(zv_variant_dict_count(back.v), 0u);
      }
      continue;
    }
    sei_serializer* w = nullptr;
    ASSERT_EQ(sei_writer_alloc(&w, c.standard), ZV_OK);
    sei_message* m = sei_message_alloc(SEI_TYPE_SCENE_INFO);
    *static_cast<sei_scene_info*>(sei_message_payload(m)) = c.info;
    ASSERT_EQ(sei_message_write(w, m), ZV_OK);
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(sei_writer_finish(w, &data, &size), ZV_OK);
    EXPECT_EQ(Bytes(data, data + size), c.rbsp);
    sei_message_free(m);
    sei_writer_free(&w);

    // Read back: the fields that were coded, nothing more.
    sei_serializer* r = nullptr;
    ASSERT_EQ(sei_reader_alloc(&r, c.rbsp.data(), c.rbsp.size(), c.standard), ZV_OK);
    sei_message* back = nullptr;
    ASSERT_EQ(sei_message_read(r, &back), ZV_OK);
    auto* info = static_cast<sei_scene_info*>(sei_message_payload(back));
    EXPECT_EQ(info->scene_info_present_flag, c.info.scene_info_present_flag);
    if (c.info.scene_info_present_flag) {
      // The H.264 syntax has no such bit, so the reader must leave 0 there even if the writer was
      // given 1.
      EXPECT_EQ(info->prev_scene_id_valid_flag, c.standard == SEI_STANDARD_HEVC ? c.info.prev_scene_id_valid_flag : 0);
      EXPECT_EQ(info->scene_id, c.info.scene_id);
      EXPECT_EQ(info->scene_transition_type, c.info.scene_transition_type);
      // The second id is coded only for transition types above 3. The type 3 case sets it to 9 and
      // must read back 0.
      EXPECT_EQ(info->second_scene_id, c.info.scene_transition_type > 3 ? c.info.second_scene_id : 0u);
    } else {
      // With the present flag 0 nothing follows it: the case sets scene id 5, writes the single
      // payload byte 40, and reads back 0.
      EXPECT_EQ(info->scene_id, 0u);
    }
    sei_message_free(back);
    sei_writer_free(&r);
  }
}

TEST(SeiCodecBytes, EmulationPreventionIsInserted) {
  // ue(2^29 - 1) is 29 zero bits and a 1: the payload holds 00 00 02.
  Codec enc(true, SEI_STANDARD_H264);
  // The whole payload is 80 00 00 02 00 00 00 0C. Both places where two zero bytes meet a byte
  // below 4 need an inserted 03, so the escaped form is 80 00 00 03 02 00 00 03 00 0C.
  Bytes nal = enc.encode(R"({"scene":536870911})");
  Bytes rbsp = unescape(nal);
  EXPECT_GT(nal.size(), rbsp.size());
  // No 00 00 may be followed by 00, 01 or 02, because a start code could then appear inside the
  // unit. A following 03 is allowed, as that is the inserted byte itself.
  for (size_t i = 2; i < nal.size(); ++i) EXPECT_FALSE(nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] < 3) << i;
  Codec dec(false, SEI_STANDARD_H264);
  Var back(dec.decode(rbsp));
  EXPECT_EQ(zv_variant_dict_get_uint32(back.v, "scene", 0), 536870911u);
}

// ---------------------------------------------------------------------------------------
// Dictionaries through encode and decode

namespace {

// Builds an object with keys k0, k1 and so on, each holding 40 letters, until the text reaches the
// wanted size; it may overshoot by one entry. The generator has a fixed seed, so the text is the
// same on every run.
std::string keyvalues_of_size(size_t approx, bool compressible) {
  std::string s = "{";
  uint32_t x = 12345;
  for (int i = 0; s.size() < approx; ++i) {
    std::string value;
    for (int k = 0; k < 40; ++k) {
      x = x * 1103515245u + 12345u;
      // The letters come from the higher bits because the low bits of such a generator repeat
      // after short periods.
      value += compressible ? 'a' : static_cast<char>('a' + (x >> 16) % 26);
    }
    if (i) s += ",";
    s += "\"k" + std::to_string(i) + "\":\"" + value + "\"";
  }
  return s + "}";
}

}  // namespace

TEST(SeiCodecDictionary, KeyvaluesAndScenesComeBackAtTheTopLevel) {
  struct Case {
    const char* name;
    std::string keyvalues;  // JSON object, or empty
    bool compressible_scene;
    std::vector<int> types;  // of the RBSP: -9 scene message, then TLV types
  };
  const Case cases[] = {
      {"a few bytes", R"({"a":1,"b":"x"})", false, {-9, SEI_TLV_JSON}},
      {"50 KB past the inflate area", keyvalues_of_size(50 * 1024, false), false, {-9, SEI_TLV_JSON}},
      {"compressible entries make a zip group", keyvalues_of_size(20 * 1024, true), true, {-9, SEI_TLV_ZIP_GROUP}},
  };
  // Each case runs for both standards with a freshly parsed dictionary, since encoding takes
  // entries out of it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "{\"scene\":" + std::string(c.compressible_scene ? "0" : "3");
    // Here the scene under "compressible" differs from the top-level one, 3 against 0. Both are
    // written as messages, and the decoded value must be 3.
    if (c.compressible_scene) text += R"(,"compressible":{"scene":3})";
    text += ",\"keyvalues\":" + c.keyvalues + "}";
    for (uint32_t standard : {SEI_STANDARD_H264, SEI_STANDARD_HEVC}) {
      Codec enc(true, standard);
      Var dict(zv_json_to_variant(text.c_str()));
      ASSERT_NE(dict.v, nullptr);
      Bytes rbsp = unescape(enc.encode(dict.v));
      // Both taken out of the dictionary.
      EXPECT_FALSE(zv_variant_dict_has(dict.v, "keyvalues"));
      EXPECT_FALSE(zv_variant_dict_has(dict.v, "compressible"));
      std::vector<int> types = tlv_types(rbsp, standard);
      std::vector<int> want = c.types;
      if (c.compressible_scene) want.insert(want.begin(), -9);  // the top-level scene as well
      EXPECT_EQ(types, want);
      if (c.keyvalues.size() > 8 * 1024) {
        // Holds for the random text as well: 26 letters carry under 5 bits each, so deflate still
        // shortens them even without repeats.
        EXPECT_LT(rbsp.size(), c.keyvalues.size());
      }

      Codec dec(false, standard);
      Var back(dec.decode(rbsp));
      Var kv(zv_json_to_variant(c.keyvalues.c_str()));
      // The expected result is the key-value object with the scene added beside it, because
      // decoding puts its entries at the top level and not under "keyvalues".
      Var expect(zv_variant_copy(nullptr, kv.v));
      zv_variant_dict_set_uint32(expect.v, "scene", 3);
      EXPECT_EQ(zv_variant_dict_count(back.v), zv_variant_dict_count(expect.v));
      EXPECT_EQ(zv_variant_dict_get_uint32(back.v, "scene", 99), 3u);
      Var k0(zv_variant_dict_get(back.v, "k0"));
      Var w0(zv_variant_dict_get(expect.v, "k0"));
      // The small case has the keys a and b but no k0, so the string comparisons apply to the
      // generated objects only.
      if (w0.v) {
        ASSERT_NE(k0.v, nullptr);
        EXPECT_STREQ(zv_variant_dict_get_string(back.v, "k0", ""), zv_variant_dict_get_string(expect.v, "k0", ""));
        // The last key too: nothing cut at the area's size.
        std::string last = "k" + std::to_string(zv_variant_dict_count(kv.v) - 1);
        EXPECT_STREQ(zv_variant_dict_get_string(back.v, last.c_str(), "missing"),
                     zv_variant_dict_get_string(kv.v, last.c_str(), ""));
      }
    }
  }
}

TEST(SeiCodecDictionary, SingleCompressibleEntryMakesNoZipGroup) {
  Codec enc(true, SEI_STANDARD_H264);
  // The same "compressible" entry together with "keyvalues" makes a group in the test above; alone
  // it must not. The byte 97 is present flag 1, ue(4) = 00101, transition 1 and the stop bit.
  Bytes rbsp = unescape(enc.encode(R"({"compressible":{"scene":4}})"));
  // "scene" writes its own message; no group, so the user-data message stays empty.
  EXPECT_EQ(rbsp, (Bytes{0x09, 0x01, 0x97, 0x05, 0x00, 0x80}));
}

// The message dictionary takes the keys that have an SEI form and leaves the rest, here
// "frame-type" and "other". If nothing is left the result is null, not an empty dictionary.
TEST(SeiCodecDictionary, BuildMessageRoutesRegisteredKeysOnly) {
  Var meta(zv_json_to_variant(R"({"scene":5,"frame-type":2,"other":"x"})"));
  Var msg(sei_codec_build_message(meta.v));
  ASSERT_NE(msg.v, nullptr);
  EXPECT_EQ(dump(msg.v), R"({"scene":5})");
  Var none(zv_json_to_variant(R"({"other":"x"})"));
  EXPECT_EQ(sei_codec_build_message(none.v), nullptr);
  EXPECT_EQ(sei_codec_build_message(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Damaged and foreign input

TEST(SeiCodecDecode, DamagedTlvsAreSkippedAndTheRestDecoded) {
  BaseLogCapture log;
  struct Case {
    const char* name;
    Bytes rbsp;
    const char* result;  // JSON of the result
    const char* line;    // a line that must have been logged, or null
  };
  // A good TLV that most cases place after the damaged one; "late" in the result proves that
  // reading went on past the damage.
  const Bytes kv = deflate_text(R"({"late":1})");
  // Damage inside a TLV skips that TLV, but a message that cannot be read ends the decode: with
  // the recovery point in front, the good user data behind it is not reached and the result is {}.
  // The expected log texts must match the codec's own spelling, "invald" included.
  const Case cases[] = {
      {"length 4 then a good TLV", user_data_rbsp({tlv(1, {}), tlv(SEI_TLV_JSON, kv)}), R"({"late":1})", "invald tlv len 4"},
      {"plain JSON at the top level is taken raw", user_data_rbsp({tlv(SEI_TLV_JSON, {'{', '"', 'r', '"', ':', '2', '}'})}),
       R"({"r":2})", nullptr},
      {"neither deflated nor JSON", user_data_rbsp({tlv(SEI_TLV_JSON, {'x', 'y'}), tlv(SEI_TLV_JSON, kv)}),
       R"({"late":1})", "try raw convert failed"},
      {"JSON that is not an object adds nothing", user_data_rbsp({tlv(SEI_TLV_JSON, deflate_text("[1,2]"))}), "{}", nullptr},
      {"recovery point in front", user_data_rbsp({tlv(SEI_TLV_JSON, kv)}, {0x06, 0x01, 0x84}), "{}",
       "sei message read 3 log_count"},
      {"a zip group that does not inflate", user_data_rbsp({tlv(SEI_TLV_ZIP_GROUP, {1, 2, 3}), tlv(SEI_TLV_JSON, kv)}),
       R"({"late":1})", nullptr},
      {"a zip group of plain JSON and a bad inner length",
       user_data_rbsp({tlv(SEI_TLV_ZIP_GROUP, [] {
         // A header with length 4 and no value, placed inside the group. It shows that the inner
         // list has the same length check as the outer one and that the JSON after it is still
         // read.
         Bytes inner = tlv(2, {}, 4);
         Bytes js = tlv(SEI_TLV_JSON, {'{', '"', 'z', '"', ':', '7', '}'});
         inner.insert(inner.end(), js.begin(), js.end());
         return deflate_bytes(inner);
       }())}),
       R"({"z":7})", "invald tlv len 4"},
      {"JSON nested far past the depth bound", user_data_rbsp({tlv(SEI_TLV_JSON, deflate_text(std::string(200000, '['))),
                                                               tlv(SEI_TLV_JSON, kv)}),
       R"({"late":1})", nullptr},
      {"unregistered TLV type", user_data_rbsp({tlv(4, {9, 9}), tlv(SEI_TLV_JSON, kv)}), R"({"late":1})", nullptr},
      {"user data that is no TLV list", {0x05, 0x03, 0x01, 0x02, 0x03, 0x80}, "{}", "sei message read 3 log_count"},
      {"scene message then user data", user_data_rbsp({tlv(SEI_TLV_JSON, kv)}, {0x09, 0x01, 0xF0}),
       R"({"scene":0,"late":1})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy a later one.
    log.clear();
    // A new codec for each case matters for the read-failure line, which is logged once per 2000
    // failures; two of the cases expect it.
    Codec dec(false, SEI_STANDARD_H264);
    Var back(dec.decode(c.rbsp));
    Var want(zv_json_to_variant(c.result));
    ASSERT_NE(back.v, nullptr);
    // Equal counts, together with finding each wanted key below, mean that the result has no extra
    // entries.
    EXPECT_EQ(zv_variant_dict_count(back.v), zv_variant_dict_count(want.v)) << dump(back.v);
    zv_variant_dict_foreach(
        want.v,
        [](zv_string* key, zv_variant* value, void* user) {
          Var got(zv_variant_dict_get(static_cast<zv_variant*>(user), key->data));
          // A failed ASSERT returns from the lambda only, so the remaining keys are still checked.
          ASSERT_NE(got.v, nullptr) << key->data;
          EXPECT_EQ(zv_variant_dict_get_int32(static_cast<zv_variant*>(user), key->data, -1),
                    static_cast<int32_t>(value->value.bits));
        },
        back.v);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

TEST(SeiCodecDecode, ReadFailuresAreLoggedOncePer2000) {
  BaseLogCapture log;
  Codec dec(false, SEI_STANDARD_H264);
  // A message of type 6 with one payload byte and the trailing bits. It fails to read, yet each
  // decode still returns ZV_OK.
  Bytes recovery = {0x06, 0x01, 0x84, 0x80};
  for (int i = 0; i < 2001; ++i) {
    Var r(dec.decode(recovery));
  }
  int lines = 0;
  for (const std::string& l : log.lines()) lines += l.find("sei message read 3 log_count") != std::string::npos;
  // The first and the 2001st failure are logged, and the second of these lines carries the count
  // 2000. Stopping at 2000 calls would give one line.
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(log.contains("sei message read 3 log_count 2000"));
}

TEST(SeiCodecDecode, ResultDictionaryIsAddedToAndArgumentsChecked) {
  Codec dec(false, SEI_STANDARD_H264);
  Bytes rbsp = {0x09, 0x02, 0x88, 0xC0, 0x05, 0x00, 0x80};
  Var r(zv_json_to_variant(R"({"mine":1})"));
  // A second pointer to the dictionary that r owns. The codec must add to it and leave the pointer
  // alone; a replaced dictionary would have no owner here.
  zv_variant* p = r.v;
  EXPECT_EQ(sei_codec_decode(dec.c, rbsp.data(), rbsp.size(), &p), ZV_OK);
  EXPECT_EQ(p, r.v);
  EXPECT_EQ(zv_variant_dict_count(r.v), 2u);
  EXPECT_EQ(zv_variant_dict_get_int32(r.v, "mine", 0), 1);
  EXPECT_EQ(zv_variant_dict_get_uint32(r.v, "scene", 0), 7u);
  zv_variant* none = nullptr;
  EXPECT_EQ(sei_codec_decode(nullptr, rbsp.data(), rbsp.size(), &none), ZV_EINVAL);
  EXPECT_EQ(sei_codec_decode(dec.c, nullptr, 4, &none), ZV_EINVAL);
  EXPECT_EQ(sei_codec_decode(dec.c, rbsp.data(), 0, &none), ZV_EINVAL);
  // The refused calls must not leave a dictionary behind, as nobody would release it.
  EXPECT_EQ(none, nullptr);
  // An encoder codec decodes too and still encodes afterwards.
  Codec enc(true, SEI_STANDARD_H264);
  zv_variant* out = nullptr;
  EXPECT_EQ(sei_codec_decode(enc.c, rbsp.data(), rbsp.size(), &out), ZV_OK);
  Var owned(out);
  // Encoding scene 7 must give the very bytes decoded above, so the decode left no trace in the
  // encoder's state.
  EXPECT_EQ(unescape(enc.encode(R"({"scene":7})")), rbsp);
}

// ---------------------------------------------------------------------------------------
// The codec object

TEST(SeiCodecObject, NamesCallbackAndParameters) {
  EXPECT_EQ(sei_codec_create(nullptr, nullptr, nullptr, nullptr), ZV_EINVAL);
  Codec a(true, SEI_STANDARD_H264);
  Codec b(false, SEI_STANDARD_H264);
  Codec named(false, SEI_STANDARD_H264, "mine");
  unsigned na = 0, nb = 0;
  ASSERT_EQ(std::sscanf(a.c->name, "sei-codec-%u", &na), 1);
  ASSERT_EQ(std::sscanf(b.c->name, "sei-codec-%u", &nb), 1);
  // Unnamed codecs take their number from a shared counter, so the test compares two neighbours
  // and not fixed values, which would depend on the tests run before.
  EXPECT_EQ(nb, na + 1);
  EXPECT_STREQ(named.c->name, "mine");
  EXPECT_TRUE(a.c->encoder);
  EXPECT_FALSE(b.c->encoder);
  EXPECT_STREQ(a.c->processor_names[3], "scene");

  // Static because the callback is a plain function pointer: its lambda can capture nothing and so
  // cannot reach ordinary locals.
  static int seen_code;
  static void* seen_owner;
  sei_codec_notify(a.c, 5);  // no callback yet: nothing happens
  sei_codec_set_callback(a.c, [](void* owner, int code) {
    seen_owner = owner;
    seen_code = code;
  });
  sei_codec_notify(a.c, -8);
  EXPECT_EQ(seen_code, -8);
  EXPECT_EQ(seen_owner, &a);

  Var frame(zv_json_to_variant(R"({"frame-type":1,"temporal-id":0,"frame-index":3})"));
  EXPECT_EQ(sei_codec_set_params(a.c, frame.v), ZV_OK);
  EXPECT_EQ(sei_codec_set_params(a.c, nullptr), ZV_EINVAL);
  EXPECT_EQ(sei_codec_set_params(nullptr, frame.v), ZV_EINVAL);
  h2645_buffer* out = nullptr;
  EXPECT_EQ(sei_codec_encode(nullptr, frame.v, &out), ZV_EINVAL);
}

// ---------------------------------------------------------------------------------------
// Round trips through coded streams

namespace {

// What a round trip needs to know of a source stream: the fourcc picks the parser and the NAL
// rules, the standard picks the codec's syntax, and the extension is reused for the rewritten
// file.
struct Stream {
  uint32_t fourcc;
  uint32_t standard;
  std::string path;
  std::string ext;
};

// Coded slices are types 1 to 5 in H.264 and 0 to 31 in HEVC. SEI units fall outside both ranges:
// type 6 in H.264, 39 for a prefix SEI in HEVC.
bool is_vcl(uint32_t fourcc, uint8_t type) { return fourcc == MEDIA_FOURCC_H264 ? (type >= 1 && type <= 5) : type < 32; }

// Offset of the first VCL unit of an access unit: parameter sets and other SEI precede it.
size_t first_vcl(uint32_t fourcc, const Bytes& au) {
  zv_nalu_finder f;
  if (fourcc == MEDIA_FOURCC_H264)
    zv_nalu_finder_init_h264(&f);
  else
    zv_nalu_finder_init_hevc(&f);
  zv_nalu_finder_reset(&f, au.data(), au.size());
  // If no VCL unit is found the offset stays at the end, and the caller appends its unit there.
  size_t at = au.size();
  for (int i = zv_nalu_find_next(&f, -1, 0); i >= 0; i = zv_nalu_find_next(&f, i, 0)) {
    if (is_vcl(fourcc, zv_nalu_type(&f, i))) {
      // Turned into an offset at once, because the pointer goes into the caller's buffer, which
      // the insertion will change.
      at = static_cast<size_t>(zv_nalu_get(&f, i)->start - au.data());
      break;
    }
  }
  zv_nalu_finder_release(&f);
  return at;
}

using carvo_test::access_units;

// One line per decoded frame from ffmpeg's framemd5 output, without its # header lines. Error
// output is merged in, so a decoding error adds a line and breaks the comparison.
std::vector<std::string> frame_hashes(const std::string& path) {
  carvo_test::CmdResult r = carvo_test::run_cmd("ffmpeg -nostdin -v error -i " + carvo_test::shell_quote(path) +
                                                " -f framemd5 - 2>&1");
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// A four-byte start code and the NAL header. H.264 needs one byte, type 6. HEVC needs two: 4E 01
// is type 39, a prefix SEI (0x4E >> 1 = 39), with temporal id 0.
Bytes sei_prefix(uint32_t fourcc) {
  return fourcc == MEDIA_FOURCC_H264 ? Bytes{0, 0, 0, 1, 0x06} : Bytes{0, 0, 0, 1, 0x4E, 0x01};
}

// The scene changes every ten frames while the other values change with each one. Frame 23 gives
// scene 2, frame 23 and note "f23".
std::string frame_metadata(size_t i) {
  return "{\"scene\":" + std::to_string(i / 10) + ",\"keyvalues\":{\"frame\":" + std::to_string(i) +
         ",\"note\":\"f" + std::to_string(i) + "\"}}";
}

// The stream with one metadata SEI unit in every access unit, written beside it.
std::string with_metadata(const Stream& s, const carvo_test::TempDir& dir, const char* name, size_t* count) {
  std::vector<Bytes> aus = access_units(s.path);
  // More than ten access units are needed for the scene number to change at least once.
  EXPECT_GT(aus.size(), 10u);
  Codec enc(true, s.standard);
  Bytes out;
  for (size_t i = 0; i < aus.size(); ++i) {
    Bytes nal = sei_prefix(s.fourcc);
    Bytes body = enc.encode(frame_metadata(i).c_str());
    nal.insert(nal.end(), body.begin(), body.end());
    size_t at = first_vcl(s.fourcc, aus[i]);
    Bytes& au = aus[i];
    // The SEI goes in front of the first slice, since a prefix SEI belongs to the picture that
    // follows it; behind the slice it could be taken as part of the next access unit.
    au.insert(au.begin() + static_cast<std::ptrdiff_t>(at), nal.begin(), nal.end());
    out.insert(out.end(), au.begin(), au.end());
  }
  *count = aus.size();
  std::string path = dir.file(std::string(name) + s.ext);
  carvo_test::write_file(path, std::string(out.begin(), out.end()));
  return path;
}

class SeiRoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  Stream stream() const {
    if (std::string(GetParam()) == "h264")
      return {MEDIA_FOURCC_H264, SEI_STANDARD_H264, carvo_test::h264_annexb(), ".h264"};
    return {MEDIA_FOURCC_HEVC, SEI_STANDARD_HEVC, carvo_test::hevc_annexb(), ".hevc"};
  }
};

}  // namespace

// Runs for both codecs. ffmpeg shows that the added units do not disturb decoding; then the
// project's own parser must find the units and the codec must read back what frame_metadata wrote
// for that index.
TEST_P(SeiRoundTrip, FramesDecodeUnchangedAndTheParserSlotsGiveTheMetadataBack) {
  Stream s = stream();
  carvo_test::TempDir dir;
  size_t count = 0;
  std::string path = with_metadata(s, dir, "meta", &count);

  std::vector<std::string> before = frame_hashes(s.path);
  std::vector<std::string> after = frame_hashes(path);
  // One hash line per access unit, so a frame lost from both outputs would still be noticed.
  ASSERT_EQ(before.size(), count);
  EXPECT_EQ(after, before);

  media_stream_parser* p = media_stream_parser_create("sei", s.fourcc);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(media_stream_parser_open(p, nullptr), 0);
  Codec dec(false, s.standard);
  std::vector<Bytes> aus = access_units(path);
  // The added units must not create new access unit borders, or the index i would no longer match
  // the metadata.
  ASSERT_EQ(aus.size(), count);
  for (size_t i = 0; i < aus.size(); ++i) {
    SCOPED_TRACE(i);
    media_stream_frame f;
    std::memset(&f, 0, sizeof f);
    f.data = aus[i].data();
    f.size = aus[i].size();
    EXPECT_EQ(media_stream_parser_parse(p, &f), 0);
    auto* st = static_cast<media_stream_parser_state*>(media_stream_parser_get_priv(p));
    ASSERT_GE(st->sei_count, 1);
    Var result(zv_variant_new_dict());
    for (int k = 0; k < st->sei_count; ++k) {
      // The source stream may have SEI units of its own, so all slots are decoded into one
      // dictionary, and the metadata is found whichever slot holds it.
      zv_variant* r = result.v;
      EXPECT_EQ(sei_codec_decode(dec.c, st->sei[k].data, st->sei[k].length, &r), ZV_OK);
    }
    // The fallback values 999, -1 and the empty string differ from what was written, so a missing
    // key cannot pass as a match.
    EXPECT_EQ(zv_variant_dict_get_uint32(result.v, "scene", 999), i / 10);
    EXPECT_EQ(zv_variant_dict_get_int32(result.v, "frame", -1), static_cast<int32_t>(i));
    EXPECT_STREQ(zv_variant_dict_get_string(result.v, "note", ""), ("f" + std::to_string(i)).c_str());
  }
  media_stream_parser_free(p);
}

TEST_P(SeiRoundTrip, TraceHeadersReadsTheUnitWithTheUuid) {
  Stream s = stream();
  carvo_test::TempDir dir;
  size_t count = 0;
  std::string path;
  {
    // The setting is needed only while the file is written, so the inner scope ends before ffmpeg
    // runs.
    UuidSwitch on(true);
    path = with_metadata(s, dir, "uuid", &count);
  }
  // The trace_headers filter parses the header units, SEI included, while the stream is copied, so
  // this checks the written syntax against an independent reader. Its trace goes to the error
  // output, hence the redirection.
  carvo_test::CmdResult r = carvo_test::run_cmd("ffmpeg -nostdin -hide_banner -i " + carvo_test::shell_quote(path) +
                                                " -c copy -bsf:v trace_headers -f null - 2>&1");
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  EXPECT_EQ(r.output.find("Failed to read unit"), std::string::npos);
  EXPECT_EQ(r.output.find("Invalid SEI"), std::string::npos);
  // Every access unit shows our uuid: 16 lines of uuid_iso_iec_11578 values in a row.
  std::istringstream in(r.output);
  std::string line;
  std::vector<int> uuid;
  size_t ours = 0;
  while (std::getline(in, line)) {
    if (line.find("uuid_iso_iec_11578") == std::string::npos) continue;
    // The value is the number after the last equals sign of the trace line.
    uuid.push_back(std::atoi(line.c_str() + line.rfind('=') + 1));
    if (uuid.size() == SEI_UUID_SIZE) {
      // Values are taken in groups of one uuid. Another encoder's user-data message has a full
      // uuid as well, so it fills a group of its own, fails the comparison and leaves the next
      // group aligned.
      ours += std::equal(uuid.begin(), uuid.end(), sei_metadata_uuid);
      uuid.clear();
    }
  }
  EXPECT_EQ(ours, count);
}

// The names are compared in stream(), where anything but "h264" selects HEVC; a further value here
// would need its own branch there.
INSTANTIATE_TEST_SUITE_P(Streams, SeiRoundTrip, ::testing::Values("h264", "hevc"));
