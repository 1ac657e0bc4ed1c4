/*
 * Checks options that are described by table rows: a name, a type, limits, a default, flags and
 * the place of the value inside an owner structure or at a fixed address. A map joins the
 * context's own rows, which write into the parameter block, with an entry's private rows, which
 * write into its private state, and fills in the defaults as they are added. Setters look up the
 * row, test that it may be written, convert the value to the row's type, check it and store it.
 * The last part goes through a codec context, where a key without a row is passed on to the
 * entry's slots or, for a remote context, kept in a pending dictionary. Map and context must be
 * released before the structures their rows point into.
 */
#include "codec/media_codec_option.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "base/zv_log.h"
#include "codec/media_codec.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_option_map.h"
#include "media/zv_pixel_format.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

// An entry's private state with one field per option type.
struct Priv {
  // These fields are reached by offset from the table built below. Their C types must match the
  // row types there in width, or a write would spill into the next field.
  uint32_t u32;
  int32_t i32;
  uint32_t u32r;
  int32_t i12;
  int64_t i64;
  double dbl;
  float flt;
  char* text;
  uint64_t u64;
  uint8_t flag;
  // Holds the caller's address as given: a binary row copies no bytes, so the caller's block must
  // outlive its use here.
  void* bin;
  // Read-only for option setters, yet still an allocated copy of the default that is released
  // along with the map.
  char* ro_text;
  const char* const_text;
  int32_t const_int;
  int32_t bad;
};

// Target of the one row that stores by address and not by offset. It lies outside the private
// state, so rebuilding that state does not reset it; writing the defaults does.
int32_t g_fixed = 0;

// Gives a field's byte offset in the signed 32-bit form that a row stores.
#define OFF(m) static_cast<int32_t>(offsetof(Priv, m))

// Fills the limits and the default as integers. A minimum of 0 switches the range check off, so a
// row declared 0 to 50 such as p_int still takes -7; rows that test refusals therefore use another
// minimum.
media_codec_option_desc row(const char* name, uint32_t type, int32_t offset, int64_t min,
                            int64_t max, int64_t def, uint32_t flags = MEDIA_CODEC_OPT_WRITABLE) {
  media_codec_option_desc r{};
  r.name = name;
  r.storage.offset = offset;
  r.storage_kind = MEDIA_CODEC_OPT_FIELD;
  r.type = type;
  r.min.i = min;
  r.max.i = max;
  r.def.i = def;
  r.flags = flags;
  return r;
}

// Starts from an integer row and replaces its limits with doubles. The limits stay doubles for a
// float row too; only the default is kept in the row's own type.
media_codec_option_desc real_row(const char* name, uint32_t type, int32_t offset, double min,
                                 double max, double def) {
  media_codec_option_desc r = row(name, type, offset, 0, 0, 0);
  r.min.d = min;
  r.max.d = max;
  if (type == MEDIA_CODEC_OPT_FLOAT) {
    // A float fills just part of the default's storage, so the whole of it is cleared first and no
    // old bits remain beside the float.
    r.def.bits = 0;
    r.def.f = static_cast<float>(def);
  } else {
    r.def.d = def;
  }
  return r;
}

// The default is kept as a pointer, so it has to outlive the table. The string literals passed
// here do.
media_codec_option_desc text_row(const char* name, int32_t offset, const char* def,
                                 uint32_t flags = MEDIA_CODEC_OPT_WRITABLE) {
  media_codec_option_desc r = row(name, MEDIA_CODEC_OPT_STRING, offset, 0, 0, 0, flags);
  r.def.str = def;
  return r;
}

// The lines after the table patch rows by position: 10 is p_bin, 14 is p_bad_kind and 16 is
// p_fixed. Adding or moving a row above them means changing those numbers too.
std::vector<media_codec_option_desc> private_rows() {
  std::vector<media_codec_option_desc> rows = {
      row("p_u32", MEDIA_CODEC_OPT_UINT32, OFF(u32), 1, 100, 7),
      row("p_i32", MEDIA_CODEC_OPT_INT32, OFF(i32), -10, 10, -3),
      row("p_u32r", MEDIA_CODEC_OPT_UINT32_R64, OFF(u32r), 1, 0xFFFFFFF0ll, 5),
      row("p_int", MEDIA_CODEC_OPT_INT, OFF(i12), 0, 50, 3),
      row("p_i64", MEDIA_CODEC_OPT_INT64, OFF(i64), -5000000000ll, 5000000000ll, 1ll << 32),
      real_row("p_double", MEDIA_CODEC_OPT_DOUBLE, OFF(dbl), 0.5, 99.5, 1.5),
      real_row("p_float", MEDIA_CODEC_OPT_FLOAT, OFF(flt), 0.25, 8, 2.5),
      text_row("p_text", OFF(text), "hello"),
      row("p_u64", MEDIA_CODEC_OPT_UINT64, OFF(u64), 1, 1ll << 62, 9),
      row("p_bool", MEDIA_CODEC_OPT_BOOL, OFF(flag), 0, 1, 1),
      row("p_bin", MEDIA_CODEC_OPT_BINARY, OFF(bin), 0, 0, 0),
      text_row("p_ro_text", OFF(ro_text), "fixed", MEDIA_CODEC_OPT_READONLY),
      text_row("p_const_text", OFF(const_text), "const", MEDIA_CODEC_OPT_CONST),
      row("p_const_int", MEDIA_CODEC_OPT_INT, OFF(const_int), 0, 0, 42, MEDIA_CODEC_OPT_CONST),
      row("p_bad_kind", MEDIA_CODEC_OPT_INT, OFF(bad), 0, 0, 1),
      row(nullptr, MEDIA_CODEC_OPT_INT, 0, 0, 0, 0),  // unnamed rows are skipped
      row("p_fixed", MEDIA_CODEC_OPT_INT, 0, 0, 0, 11),
  };
  // A binary row carries the size of its block itself, because the setter is given a bare pointer.
  // 16 bytes match the four ints that a later test stores.
  rows[10].size = 16;
  // No storage kind has this number, so every access to the row has to answer -114 and leave its
  // field alone.
  rows[14].storage_kind = 5;
  rows[16].storage_kind = MEDIA_CODEC_OPT_ADDRESS;
  rows[16].storage.address = &g_fixed;
  // The size of the int32_t behind the address.
  rows[16].size = 4;
  return rows;
}

// A context's option owners: the parameter block and an entry's private state.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level = zv_log_get_level();
    zv_log_set_level(ZV_LOG_DEBUG);  // the refusal lines are debug lines
    build(MEDIA_CODEC_KIND_VIDEO);
  }
  void TearDown() override {
    // Passing true also releases the text copies that the rows own inside the private state, so
    // this must run while that state still exists.
    media_codec_option_map_free(map, true);
    zv_log_set_level(saved_level);
  }
  void build(uint32_t kind) {
    // The old map goes first because freeing it follows the text pointers in the private state;
    // clearing the structures before would lose those copies. On the first call the map is null,
    // which is accepted.
    media_codec_option_map_free(map, true);
    params = {};
    priv = {};
    rows = private_rows();
    // Context rows write into the parameter block and private rows into the private state. Both
    // calls also store the defaults, so a test can read values straight after this.
    map = media_codec_option_map_create(kind, &params);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(media_codec_option_map_add_private(map, rows.data(),
                                                 static_cast<uint32_t>(rows.size()), &priv),
              0);
  }
  const media_codec_option_desc* find(const char* name) {
    return media_codec_option_map_find(map, name);
  }
  int64_t get_int(const char* name) {
    // A value that no test expects, so a getter that reports success without writing shows up.
    int64_t v = -12345;
    EXPECT_EQ(media_codec_option_map_get_int(map, name, &v), 0) << name;
    return v;
  }
  // Takes over the caller's reference and drops it after the call, so tests can pass a freshly
  // made variant in place.
  int set_variant(const char* name, zv_variant* v) {
    const media_codec_option_desc* r = find(name);
    EXPECT_NE(r, nullptr) << name;
    // The row knows its owner, so the same helper serves context rows such as crf and private rows
    // such as p_u32.
    const int result = media_codec_option_set_variant(r->owner, r, v);
    zv_variant_unref(v);
    return result;
  }

  media_codec_params params{};
  Priv priv{};
  std::vector<media_codec_option_desc> rows;
  // Null until the first build, which frees whatever is here before making a new map.
  media_codec_option_map* map = nullptr;
  uint32_t saved_level = 0;
};

// Nothing is set here, so each value read is the default from its row. The one for p_i64 is 1
// shifted left by 32, which would read as 0 if it passed through 32 bits.
TEST_F(Options, DefaultsAreWrittenIntoTheirOwners) {
  const std::pair<const char*, int64_t> video[] = {
      {"width", 0},           {"pixel_format", -1},  {"rc_method", 3},     {"gop", 2147483647},
      {"profile", -1},        {"level", -1},         {"threads", -1},      {"crf", -1},
      {"color_range", 0},     {"color_matrix", 2},   {"color_primaries", 2}, {"color_transfer", 2},
      {"timebase_den", 1000}, {"timebase_num", 1},   {"stream_decode_enabled", 1},
      {"dynamic-input", 0},   {"vfr", 0},            {"p_u32", 7},         {"p_i32", -3},
      {"p_i64", 1ll << 32},   {"p_u64", 9},          {"p_bool", 1},        {"p_const_int", 42},
      {"p_fixed", 11},
  };
  for (const auto& [name, value] : video) EXPECT_EQ(get_int(name), value) << name;
  // Read directly from the structures and not through the map, since a getter and setter sharing
  // the same wrong offset would still agree with each other.
  EXPECT_EQ(params.video.gop, 2147483647);
  EXPECT_EQ(params.video.timebase_den, 1000);
  EXPECT_EQ(g_fixed, 11);
  EXPECT_DOUBLE_EQ(priv.dbl, 1.5);
  EXPECT_FLOAT_EQ(priv.flt, 2.5f);
  ASSERT_NE(priv.text, nullptr);
  EXPECT_STREQ(priv.text, "hello");
  EXPECT_STREQ(priv.const_text, "const");
  int64_t v = 0;
  EXPECT_EQ(media_codec_option_map_get_int(map, "sample_rate", &v), -106);  // audio only

  // Rebuilding for audio swaps the context rows: the same name can have another default, as
  // profile goes from -1 to 0, and video names such as width are no longer found.
  build(MEDIA_CODEC_KIND_AUDIO);
  const std::pair<const char*, int64_t> audio[] = {
      {"sample_format", 1}, {"profile", 0}, {"channels", 0}, {"timebase_den", 1000},
  };
  for (const auto& [name, value] : audio) EXPECT_EQ(get_int(name), value) << name;
  EXPECT_EQ(params.audio.sample_format, 1);
  EXPECT_EQ(media_codec_option_map_get_int(map, "width", &v), -106);
}

// Three refusals are told apart: -104 for a value outside the range, -3 for a row that may not be
// written and -106 for a name with no row.
TEST_F(Options, RangesReadOnlyRowsAndTheirCodes) {
  carvo_test::BaseLogCapture log;
  struct Case {
    const char* name;
    int64_t value;
    int expected;
    const char* line;
  };
  // The cases run in order on one map, and the values they leave are checked after the loop. The
  // number at the end of a not writable line is the row's flag, 4 for read-only and 8 for
  // constant.
  const Case cases[] = {
      {"width", -5, 0, nullptr},  // minimum 0: no range is checked
      {"pixel_format", 48, -104, "option 'pixel_format' set value 48 out of range -1 47"},
      {"pixel_format", 47, 0, nullptr},
      {"crf", -2, -104, "option 'crf' set value -2 out of range -1 2147483647"},
      {"crf", -1, 0, nullptr},
      {"p_u32", 101, -104, "option 'p_u32' set value 101 out of range 1 100"},
      {"p_i32", -11, -104, nullptr},
      {"p_u32r", 0xFFFFFFFFll, -104, nullptr},  // unsigned compare: not -1
      {"p_i64", 6000000000ll, -104, nullptr},
      {"p_u64", 0, -104, nullptr},
      {"format", 1, -3, "format not writable 4"},
      {"p_const_int", 1, -3, "p_const_int not writable 8"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a line logged by an earlier one can't satisfy this check.
    log.clear();
    EXPECT_EQ(media_codec_option_map_set_int(map, c.name, c.value), c.expected) << c.name;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  EXPECT_EQ(params.video.width, -5);
  EXPECT_EQ(params.video.pixel_format, 47);
  EXPECT_EQ(get_int("p_u32"), 7);  // refused values leave the old one
  EXPECT_EQ(media_codec_option_map_set_int(map, "no-such-key", 1), -106);

  build(MEDIA_CODEC_KIND_AUDIO);
  log.clear();
  EXPECT_EQ(media_codec_option_map_set_int(map, "uncoded_samples", 3), -3);
  EXPECT_TRUE(log.contains("uncoded_samples not writable 4"));
  EXPECT_EQ(params.audio.uncoded_samples, 0);
}

// The format value is computed from five options and fills 32 bits: 12 for the pixel format, then
// 2 for range and 6 each for matrix, transfer and primaries. With the values set here it comes to
// 0x25005006.
TEST_F(Options, FormatPacksThePixelFormatAndColour) {
  ASSERT_EQ(media_codec_option_map_set_int(map, "pixel_format", 6), 0);
  ASSERT_EQ(media_codec_option_map_set_int(map, "color_range", 1), 0);
  ASSERT_EQ(media_codec_option_map_set_int(map, "color_matrix", 1), 0);
  ASSERT_EQ(media_codec_option_map_set_int(map, "color_transfer", 16), 0);
  ASSERT_EQ(media_codec_option_map_set_int(map, "color_primaries", 9), 0);
  const uint32_t f = static_cast<uint32_t>(get_int("format"));
  EXPECT_EQ(f & 0xfff, 6u);
  EXPECT_EQ((f >> 12) & 0x3, 1u);
  EXPECT_EQ((f >> 14) & 0x3f, 1u);
  EXPECT_EQ((f >> 20) & 0x3f, 16u);
  EXPECT_EQ((f >> 26) & 0x3f, 9u);
  void* at = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(media_codec_option_map_get_ptr(map, "format", &at, &size), -114);  // computed
  // Unset values (-1) keep to their own fields.
  ASSERT_EQ(media_codec_option_map_set_int(map, "pixel_format", -1), 0);
  ASSERT_EQ(media_codec_option_map_set_int(map, "color_range", -1), 0);
  const uint32_t unset = static_cast<uint32_t>(get_int("format"));
  // The value -1 has all its bits set and is cut to the width of its field: 0xfff in 12 bits and 3
  // in 2 bits. Without that cut it would run over the matrix, transfer and primaries, which still
  // read 1, 16 and 9.
  EXPECT_EQ(zv_pixel_format_get_base(unset), 0xfffu);
  EXPECT_EQ(zv_pixel_format_get_color_range(unset), 3u);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(unset), 1u);
  EXPECT_EQ(zv_pixel_format_get_color_transfer(unset), 16u);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(unset), 9u);
}

// Every numeric tag into every kind of row: converted by value, never by raw bits.
TEST_F(Options, DictionaryValuesConvertByTheirOwnTag) {
  // The last member is the row's content after the call, so for a refused value it is what an
  // earlier case left there.
  struct Case {
    const char* row;
    std::function<zv_variant*()> value;
    int expected;
    double read;  // what the row holds afterwards
  };
  // Order matters: p_u32 is set to 42 from text, and the refused values after it expect to find
  // that 42. Fractions are cut, so 20.5 becomes 20. The unsigned 4000000000 reads back as
  // 4000000000 - 4294967296 = -294967296. A value of the right kind that doesn't fit gives -104,
  // while a variant that has no number in it gives -106.
  const Case cases[] = {
      {"p_u32", [] { return zv_variant_new_int32(9); }, 0, 9},
      {"p_u32", [] { return zv_variant_new_double(20.5); }, 0, 20},
      {"p_u32", [] { return zv_variant_new_bool(true); }, 0, 1},
      {"p_u32", [] { return zv_variant_new_uint8(55); }, 0, 55},
      {"p_u32", [] { return zv_variant_new_string("42"); }, 0, 42},
      {"p_u32", [] { return zv_variant_new_int64(-1); }, -104, 42},
      {"p_u32", [] { return zv_variant_new_int32(200); }, -104, 42},
      {"p_int", [] { return zv_variant_new_float(20.5f); }, 0, 20},
      {"p_int", [] { return zv_variant_new_int16(-7); }, 0, -7},
      {"p_int", [] { return zv_variant_new_uint64(1ull << 40); }, -104, -7},
      {"crf", [] { return zv_variant_new_double(20.5); }, 0, 20},
      {"p_i32", [] { return zv_variant_new_int8(-9); }, 0, -9},
      // Stored unsigned; its integer getter reads it back signed, as for type 12.
      {"p_u32r", [] { return zv_variant_new_uint32(4000000000u); }, 0, -294967296.0},
      {"p_i64", [] { return zv_variant_new_double(3e9); }, 0, 3e9},
      {"p_i64", [] { return zv_variant_new_uint16(65535); }, 0, 65535},
      {"p_u64", [] { return zv_variant_new_int8(5); }, 0, 5},
      {"p_u64", [] { return zv_variant_new_int32(-1); }, -104, 5},
      {"p_double", [] { return zv_variant_new_int32(3); }, 0, 3},
      {"p_double", [] { return zv_variant_new_float(2.5f); }, 0, 2.5},
      {"p_double", [] { return zv_variant_new_double(100); }, -104, 2.5},
      {"p_double", [] { return zv_variant_new_double(NAN); }, -104, 2.5},
      {"p_float", [] { return zv_variant_new_int32(4); }, 0, 4},
      {"p_float", [] { return zv_variant_new_double(0.5); }, 0, 0.5},
      {"p_float", [] { return zv_variant_new_double(1e40); }, -104, 0.5},
      {"p_bool", [] { return zv_variant_new_int32(0); }, 0, 0},
      {"p_bool", [] { return zv_variant_new_double(2.0); }, 0, 1},
      {"vfr", [] { return zv_variant_new_bool(true); }, 0, 1},
      {"p_u32", [] { return zv_variant_new_array(); }, -106, 42},
      {"p_u32", [] { return zv_variant_new_ptr(nullptr); }, -106, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " expecting " + std::to_string(c.expected));
    EXPECT_EQ(set_variant(c.row, c.value()), c.expected);
    const media_codec_option_desc* r = find(c.row);
    // Real rows are read as doubles because the integer getter would cut 2.5 to 2 and hide a lost
    // fraction. The integers in the table are small enough for a double to hold exactly.
    if (r->type == MEDIA_CODEC_OPT_DOUBLE || r->type == MEDIA_CODEC_OPT_FLOAT) {
      double d = 0;
      ASSERT_EQ(media_codec_option_get_double(r->owner, r, &d), 0);
      EXPECT_DOUBLE_EQ(d, c.read);
    } else {
      EXPECT_EQ(static_cast<double>(get_int(c.row)), c.read);
    }
  }
}

TEST_F(Options, TextAndBinaryRowsRefuseNumbers) {
  carvo_test::BaseLogCapture log;
  // A number read as a pointer would be followed: refused instead.
  EXPECT_EQ(set_variant("p_text", zv_variant_new_int32(1)), -104);
  EXPECT_EQ(set_variant("p_text", zv_variant_new_double(0x41)), -104);
  EXPECT_EQ(set_variant("p_bin", zv_variant_new_int64(0x41)), -104);
  // 105 is the character code of 'i', the tag of an int32 variant. The log is not cleared between
  // these calls, so the line from the first one is still there.
  EXPECT_TRUE(log.contains("option 'p_text' takes no value of type 105"));
  EXPECT_STREQ(priv.text, "hello");
  EXPECT_EQ(priv.bin, nullptr);
  EXPECT_EQ(set_variant("p_text", zv_variant_new_string("abc")), 0);
  EXPECT_STREQ(priv.text, "abc");
  // A string for a binary row has no conversion.
  EXPECT_EQ(set_variant("p_bin", zv_variant_new_string("abc")), -114);
}

TEST_F(Options, TextsAreOwnedZeroTerminatedCopies) {
  carvo_test::CountingAllocator counting;
  // The fixture has already allocated its map and default texts, so this test compares against a
  // baseline and does not expect zero.
  const long before = counting.live();
  char buf[8] = {'x', 'y', 'z', 'w', 'q', 'q', 'q', 'q'};  // no terminator after 3 bytes
  const media_codec_option_desc* text = find("p_text");
  // The length, not a terminator, ends the copy: three bytes are taken and a zero is added behind
  // them. Changing the buffer afterwards must leave the stored text alone.
  ASSERT_EQ(media_codec_option_set(&priv, text, buf, 3), 0);
  buf[0] = 'A';
  EXPECT_STREQ(priv.text, "xyz");
  EXPECT_EQ(media_codec_option_map_set_str(map, "p_text", "second"), 0);
  EXPECT_EQ(counting.live(), before);  // the old copy was freed
  void* at = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(media_codec_option_map_get_ptr(map, "p_text", &at, &size), 0);
  // For a text row this is the address of the field that holds the pointer, so a caller follows it
  // once more to reach the characters. The size is the text's length without its terminator, 6 for
  // second.
  EXPECT_EQ(at, &priv.text);
  EXPECT_EQ(size, 6u);
  zv_variant* v = media_codec_option_to_variant(&priv, text);
  EXPECT_EQ(zv_variant_string_compare(v, "second"), 0);
  zv_variant_unref(v);
  // Unsetting frees the copy and stores null; it does not bring the default back. That leaves one
  // allocation fewer than at the baseline.
  EXPECT_EQ(media_codec_option_unset(&priv, text), 0);
  EXPECT_EQ(priv.text, nullptr);
  EXPECT_EQ(media_codec_option_to_variant(&priv, text), nullptr);
  EXPECT_EQ(counting.live(), before - 1);
  EXPECT_EQ(media_codec_option_set(&priv, text, nullptr, 0), 0);  // null stores null
  EXPECT_EQ(priv.text, nullptr);
}

TEST_F(Options, ConstantReadOnlyAndBinaryRows) {
  carvo_test::BaseLogCapture log;
  const media_codec_option_desc* ct = find("p_const_text");
  zv_variant* v = media_codec_option_to_variant(&priv, ct);
  EXPECT_EQ(zv_variant_string_compare(v, "const"), 0);
  zv_variant_unref(v);
  // Unsetting a row that may not be written gives -114, while setting one gives -3. In both cases
  // the stored text stays.
  EXPECT_EQ(media_codec_option_unset(&priv, ct), -114);  // not writable
  EXPECT_STREQ(priv.const_text, "const");
  const media_codec_option_desc* ro = find("p_ro_text");
  EXPECT_EQ(media_codec_option_unset(&priv, ro), -114);
  EXPECT_TRUE(log.contains("p_ro_text not writable 4"));
  EXPECT_EQ(media_codec_option_set_str(&priv, ro, "x"), -3);
  EXPECT_STREQ(priv.ro_text, "fixed");

  int payload[4] = {1, 2, 3, 4};
  // Stores the address itself. The size read back below comes from the row, since this call passes
  // none.
  EXPECT_EQ(media_codec_option_map_set_ptr(map, "p_bin", payload), 0);
  EXPECT_EQ(priv.bin, payload);
  void* value = nullptr;
  uint32_t size = 0;
  media_codec_option_get_bin(&priv, find("p_bin"), &value, &size);
  EXPECT_EQ(value, payload);
  EXPECT_EQ(size, 16u);
  // An address block has no dictionary form, so the conversion gives null and there is nothing to
  // release.
  EXPECT_EQ(media_codec_option_to_variant(&priv, find("p_bin")), nullptr);
  int64_t i = 0;
  EXPECT_EQ(media_codec_option_get_int(&priv, find("p_bin"), &i), -106);
}

TEST_F(Options, GettersByTypeAndTheirRefusals) {
  double d = 0;
  // The double getter covers only some of the integer types: p_i32 and p_u32r are refused, p_u32
  // and p_const_int are read.
  EXPECT_EQ(media_codec_option_get_double(&priv, find("p_i32"), &d), -106);
  EXPECT_EQ(media_codec_option_get_double(&priv, find("p_u32r"), &d), -106);
  EXPECT_EQ(media_codec_option_get_double(&priv, find("p_u32"), &d), 0);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(media_codec_option_get_double(&priv, find("p_const_int"), &d), 0);
  EXPECT_EQ(d, 42);
  float f = 0;
  media_codec_option_get_float(&priv, find("p_double"), &f);
  EXPECT_FLOAT_EQ(f, 1.5f);
  media_codec_option_get_float(&priv, find("p_i32"), &f);
  EXPECT_EQ(f, 0);  // the refused read gives 0
  int64_t i = 0;
  EXPECT_EQ(media_codec_option_get_int(&priv, find("p_double"), &i), 0);
  EXPECT_EQ(i, 1);  // truncated

  const media_codec_option_desc* bad = find("p_bad_kind");
  // The unknown storage kind is found before the field is touched, for writing, for the default
  // and for reading alike.
  EXPECT_EQ(media_codec_option_set(&priv, bad, &i, 8), -114);
  EXPECT_EQ(media_codec_option_set_default(&priv, bad), -114);
  EXPECT_EQ(media_codec_option_get_int(&priv, bad, &i), -114);
  // A missing owner or row is reported as -3 even though this row would fail with -114, so the
  // null check comes first.
  EXPECT_EQ(media_codec_option_set(nullptr, bad, &i, 8), -3);
  EXPECT_EQ(media_codec_option_set(&priv, nullptr, &i, 8), -3);

  struct VariantForm {
    const char* row;
    uint8_t tag;
  };
  // The tag shows which variant type a row turns into. An unsigned 64-bit row comes out as 't'
  // just like the signed one, so it has no tag of its own here.
  const VariantForm forms[] = {
      {"p_u32", 'u'}, {"p_i32", 'i'}, {"p_u32r", 'u'}, {"p_int", 'i'},  {"p_i64", 't'},
      {"p_double", 'd'}, {"p_float", 'f'}, {"p_text", 'c'}, {"p_u64", 't'}, {"p_bool", 'b'},
  };
  for (const VariantForm& form : forms) {
    zv_variant* v = media_codec_option_to_variant(find(form.row)->owner, find(form.row));
    ASSERT_NE(v, nullptr) << form.row;
    EXPECT_EQ(v->type, form.tag) << form.row;
    zv_variant_unref(v);
  }
}

TEST_F(Options, ApplyingADictionary) {
  carvo_test::BaseLogCapture log;
  std::vector<std::string> fallback_keys;
  // Captures nothing, so it can be passed as a plain function pointer; the vector arrives through
  // the user argument.
  auto fallback = [](void* user, const char* key, zv_variant*) {
    static_cast<std::vector<std::string>*>(user)->push_back(key);
    return 0;
  };
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_string(d, "bitrate", "1000");
  zv_variant_dict_set_double(d, "crf", 23.7);
  zv_variant_dict_set_int32(d, "p_text", 1);
  zv_variant_dict_set_int32(d, "unknown-key", 5);
  zv_variant* arr = zv_variant_new_array();
  zv_variant_dict_set(d, "gop", arr);
  // The dictionary holds its own reference, so the local one can be dropped before the dictionary
  // is applied.
  zv_variant_unref(arr);
  // Returns 0 although p_text and gop are refused: one bad key neither stops the rest nor changes
  // the result, it only leaves that option as it was and logs a line.
  EXPECT_EQ(media_codec_option_map_apply(map, d, "codec-1", fallback, &fallback_keys), 0);
  EXPECT_EQ(params.video.bitrate, 1000);
  EXPECT_TRUE(log.contains("opt convert str to type '12'"));
  EXPECT_EQ(params.video.crf, 23);
  EXPECT_STREQ(priv.text, "hello");  // refused, and the other keys still applied
  EXPECT_EQ(params.video.gop, 2147483647);
  EXPECT_TRUE(log.contains("'codec-1' unsupported key 'gop' value type 91"));
  // The key gop is not passed on, because it has a row and failed on its value. The fallback sees
  // just the name that has no row.
  EXPECT_EQ(fallback_keys, (std::vector<std::string>{"unknown-key"}));
  // Without a fallback an unknown key changes nothing.
  EXPECT_EQ(media_codec_option_map_apply(map, d, "codec-1", nullptr, nullptr), 0);
  zv_variant_unref(d);
  zv_variant* not_dict = zv_variant_new_int32(1);
  EXPECT_EQ(media_codec_option_map_apply(map, not_dict, "codec-1", nullptr, nullptr), -104);
  EXPECT_EQ(media_codec_option_map_apply(map, nullptr, "codec-1", nullptr, nullptr), -104);
  zv_variant_unref(not_dict);
}

// The integer setter stores the low 32 bits without a fit test: 0x100000005 is 2^32 + 5 and leaves
// 5. The variant path is stricter and refuses such a number with -104.
TEST_F(Options, SetIntWritesTheLowBytesOfThirtyTwoBitRows) {
  EXPECT_EQ(media_codec_option_map_set_int(map, "height", 0x100000005ll), 0);
  EXPECT_EQ(params.video.height, 5);
  EXPECT_EQ(media_codec_option_map_set_str(map, "threads", "8"), 0);
  // The text parses as a double, but the largest float is about 3.4e38, so it is refused and not
  // stored as infinity.
  EXPECT_EQ(media_codec_option_map_set_str(map, "p_float", "1e300"), -104);  // no float holds it
  EXPECT_EQ(params.video.threads, 8);
}

// Only rows added as private are written out, and those with no variant form, such as the binary
// one, are left out.
TEST_F(Options, PrivateRowsAsADictionary) {
  zv_variant* d = media_codec_option_map_private_to_variant(map);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(zv_variant_dict_get_uint32(d, "p_u32", 0), 7u);
  EXPECT_STREQ(zv_variant_dict_get_string(d, "p_text", nullptr), "hello");
  EXPECT_STREQ(zv_variant_dict_get_string(d, "p_const_text", nullptr), "const");
  EXPECT_FALSE(zv_variant_dict_has(d, "width"));  // a context row
  EXPECT_FALSE(zv_variant_dict_has(d, "p_bin"));
  zv_variant_unref(d);
  media_codec_params p{};
  media_codec_option_map* plain = media_codec_option_map_create(MEDIA_CODEC_KIND_VIDEO, &p);
  // A map without private rows gives null and not an empty dictionary, so callers have to check
  // before using the result.
  EXPECT_EQ(media_codec_option_map_private_to_variant(plain), nullptr);
  media_codec_option_map_free(plain, true);
}

// ---- the context's setters and getters: rows first, then the entry's slots ----

// What an entry's slot was handed, and the answer its get_option gives.
struct SlotCall {
  std::string slot, key, text;
  uint8_t type = 0;
  void* ptr = nullptr;
  int64_t bits = 0;
};
// Slots are plain functions of the entry, so they report to the tests through these globals. Each
// case has to clear them before it starts.
SlotCall g_call;
zv_variant* g_answer = nullptr;  // the test keeps its own reference
bool g_answer_fresh = false;     // the slot makes a new variant for each call
// The entry hands out a pointer into this vector, so it must not be changed while a context made
// from the entry is alive.
std::vector<media_codec_option_desc> g_entry_rows;

// Takes the raw value both as a pointer and as bits, and the test compares the one that fits the
// type. The characters are read only for a string, since the bits of other types are not an
// address to follow.
void record(const char* slot, const char* key, const zv_variant* v) {
  g_call.slot = slot;
  g_call.key = key;
  g_call.type = v->type;
  g_call.ptr = v->value.ptr;
  g_call.bits = static_cast<int64_t>(v->value.bits);
  g_call.text = v->type == ZV_VARIANT_STRING ? v->value.str : "";
}
int slot_set_option(media_codec_context*, const char* key, zv_variant* v) {
  record("set_option", key, v);
  return 0;
}
int slot_set_params(media_codec_context*, zv_variant* dict) {
  // Writes one record per key, each over the last. That is enough here because a setter without a
  // row passes a dictionary with a single key.
  zv_variant_dict_foreach(dict, [](zv_string* k, zv_variant* v, void*) { record("set_params", k->data, v); },
                          nullptr);
  return 0;
}
zv_variant* slot_get_option(media_codec_context*, const char** key, int) {
  // Null means no answer. The slot replies to one key alone, and only while a test has put an
  // answer in place.
  if (!g_answer || std::string(*key) != "remote-only") return nullptr;
  // The two ways to answer differ in who keeps the bytes: a clone dies with the reference the
  // caller drops, while a shared one lives on through the test's own reference.
  if (g_answer_fresh) return zv_variant_clone(g_answer);
  return zv_variant_ref(g_answer);
}
const media_codec_option_desc* entry_rows(void*, uint32_t* count) {
  *count = static_cast<uint32_t>(g_entry_rows.size());
  return g_entry_rows.data();
}

// Single bits, so a case can combine slots with the or operator.
enum Slots { kNone = 0, kSetOption = 1, kSetParams = 2, kGetOption = 4 };

media_codec_entry slot_entry(int slots) {
  media_codec_entry e{};
  e.name = "option-entry";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_H264;
  e.provider = 905;
  // The rows address fields of Priv by offset, so each context needs a private block at least that
  // large.
  e.private_size = sizeof(Priv);
  e.send_frame = [](media_codec_context*, zv_media_frame*, media_codec_attach_data*) { return 0; };
  e.get_private_options = entry_rows;
  // Slots not asked for stay null from the initialisation above, and that absence is what the
  // setters decide on.
  if (slots & kSetOption) e.set_option = slot_set_option;
  if (slots & kSetParams) e.set_params = slot_set_params;
  if (slots & kGetOption) e.get_option = slot_get_option;
  return e;
}

TEST(ContextOptions, SettersAndGettersByRowSlotAndRemoteContext) {
  g_entry_rows = private_rows();
  int marker = 0;
  void* const ptr = &marker;
  enum Op { kSetInt, kSetPtr, kSetStr };
  struct Case {
    const char* name;
    int slots;
    bool remote;
    Op op;
    const char* key;
    int rc;
    const char* slot;  // the slot that must have been called, "" for none
    uint8_t type;      // the variant type it was handed
  } cases[] = {
      // A row takes the value whatever slots the entry has.
      {"int row", kSetOption | kSetParams, false, kSetInt, "bitrate", 0, "", 0},
      {"ptr row", kSetOption | kSetParams, false, kSetPtr, "p_bin", 0, "", 0},
      {"str row", kSetOption | kSetParams, false, kSetStr, "p_text", 0, "", 0},
      {"str numeric row", kNone, false, kSetStr, "threads", 0, "", 0},
      // Without a row: set_option first, else a one-key dictionary for set_params.
      {"int set_option", kSetOption | kSetParams, false, kSetInt, "x", 0, "set_option", ZV_VARIANT_INT64},
      {"int set_params", kSetParams, false, kSetInt, "x", 0, "set_params", ZV_VARIANT_INT64},
      {"int set_option only", kSetOption, false, kSetInt, "x", 0, "set_option", ZV_VARIANT_INT64},
      {"int no slot", kNone, false, kSetInt, "x", -106, "", 0},
      {"ptr set_option", kSetOption | kSetParams, false, kSetPtr, "x", 0, "set_option", ZV_VARIANT_PTR},
      {"ptr set_params", kSetParams, false, kSetPtr, "x", 0, "set_params", ZV_VARIANT_PTR},
      // Pointers and texts reach the entry only when it has a set_params slot.
      {"ptr set_option only", kSetOption, false, kSetPtr, "x", -106, "", 0},
      {"ptr no slot", kNone, false, kSetPtr, "x", -106, "", 0},
      {"str set_option", kSetOption | kSetParams, false, kSetStr, "x", 0, "set_option", ZV_VARIANT_STRING},
      {"str set_params", kSetParams, false, kSetStr, "x", 0, "set_params", ZV_VARIANT_STRING},
      {"str set_option only", kSetOption, false, kSetStr, "x", -106, "", 0},
      {"str no slot", kNone, false, kSetStr, "x", -106, "", 0},
      // A remote context keeps numbers and texts for the host and refuses addresses.
      {"remote int", kSetOption | kSetParams, true, kSetInt, "x", 0, "", 0},
      {"remote int row", kSetOption | kSetParams, true, kSetInt, "bitrate", 0, "", 0},
      {"remote str", kSetOption | kSetParams, true, kSetStr, "x", 0, "", 0},
      {"remote ptr", kSetOption | kSetParams, true, kSetPtr, "x", -114, "", 0},
      {"remote ptr row", kSetOption | kSetParams, true, kSetPtr, "p_bin", -114, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty slot name then means that no slot was called in this case, and not that an earlier
    // one left nothing.
    g_call = {};
    // Declared before the context and freed after it in each round, since the context is made from
    // this entry's address.
    media_codec_entry e = slot_entry(c.slots);
    media_codec_context* ctx = media_codec_context_alloc("opts", &e, c.remote);
    ASSERT_NE(ctx, nullptr);
    int rc = 0;
    switch (c.op) {
      case kSetInt: rc = media_codec_set_option_int(ctx, c.key, 1234); break;
      case kSetPtr: rc = media_codec_set_option_ptr(ctx, c.key, ptr); break;
      case kSetStr: rc = media_codec_set_option_str(ctx, c.key, "56"); break;
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(g_call.slot, c.slot);
    if (*c.slot) {
      EXPECT_EQ(g_call.key, c.key);
      EXPECT_EQ(g_call.type, c.type);
      if (c.op == kSetInt) {
        EXPECT_EQ(g_call.bits, 1234);
      } else if (c.op == kSetPtr) {
        EXPECT_EQ(g_call.ptr, ptr);
      } else {
        EXPECT_EQ(g_call.text, "56");
      }
    }
    // The name x stands for every key without a row; the others in the table all have one.
    bool row = std::string(c.key) != "x";
    if (rc == 0 && row) {
      uint32_t size = 0;
      void* at = media_codec_get_option_ptr(ctx, c.key, &size);
      if (c.remote) {
        // The value of a remote context belongs to the host process, so a local address would say
        // nothing about it; the size is set to 0 along with the null.
        EXPECT_EQ(at, nullptr);  // no addresses of a remote context
        EXPECT_EQ(size, 0u);
      } else if (c.op == kSetInt) {
        EXPECT_EQ(media_codec_get_option_int(ctx, c.key), 1234);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(*static_cast<int32_t*>(at), 1234);
      } else if (c.op == kSetPtr) {
        ASSERT_NE(at, nullptr);
        // As with texts, the result is the address of the field, and the stored pointer is one
        // step further.
        EXPECT_EQ(*static_cast<void**>(at), ptr);
        EXPECT_EQ(size, 16u);  // the binary row's own size
      } else if (std::string(c.key) == "p_text") {
        ASSERT_NE(at, nullptr);
        EXPECT_STREQ(*static_cast<char**>(at), "56");
        EXPECT_EQ(size, 2u);
      } else {
        EXPECT_EQ(media_codec_get_option_int(ctx, c.key), 56);
      }
    }
    // Also holds for a key that has a row, such as bitrate: on a remote context the value is kept
    // in the pending dictionary under its name, with integers as 64 bits and texts as strings.
    if (c.remote && rc == 0) {
      ASSERT_NE(ctx->pending, nullptr);
      if (c.op == kSetInt) {
        EXPECT_EQ(zv_variant_dict_get_int64(ctx->pending, c.key, 0), 1234);
      } else {
        EXPECT_STREQ(zv_variant_dict_get_string(ctx->pending, c.key, ""), "56");
      }
      // A key without a row reads back from what is kept for the host.
      if (c.op == kSetInt) {
        EXPECT_EQ(media_codec_get_option_int(ctx, c.key), 1234);
      }
    }
    if (c.remote && rc != 0) {
      // The refusal comes before the pending dictionary is made, so a rejected pointer leaves no
      // trace for the host.
      EXPECT_EQ(ctx->pending, nullptr);
    }
    media_codec_context_free(ctx);
  }
}

TEST(ContextOptions, GetOptionPtrAsksTheEntryForKeysWithoutARow) {
  g_entry_rows = private_rows();
  media_codec_entry e = slot_entry(kGetOption);
  media_codec_context* ctx = media_codec_context_alloc("opts", &e, false);
  ASSERT_NE(ctx, nullptr);
  // Starts nonzero, so the 0 expected below has to be written by the call.
  uint32_t size = 99;
  EXPECT_EQ(media_codec_get_option_ptr(ctx, "remote-only", &size), nullptr);  // no answer
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(media_codec_get_option_ptr(nullptr, "width", &size), nullptr);
  EXPECT_EQ(media_codec_get_option_ptr(ctx, nullptr, &size), nullptr);

  g_answer = zv_variant_new_memory("abcd", 4);
  g_answer_fresh = false;
  void* at = media_codec_get_option_ptr(ctx, "remote-only", &size);
  // The call drops its reference on the answer before returning, but the test still holds one, so
  // the bytes stay where they are and the pointer can be handed out.
  EXPECT_EQ(at, g_answer->value.ptr);  // the entry keeps the bytes alive
  EXPECT_EQ(size, 4u);
  // For an answer that is not a number the integer getter returns the value's raw bits, here those
  // of the address.
  EXPECT_EQ(media_codec_get_option_int(ctx, "remote-only"), static_cast<int64_t>(g_answer->value.bits));
  {
    // A fresh answer would be freed before the caller reads it: nothing is handed out.
    carvo_test::BaseLogCapture log;
    g_answer_fresh = true;
    EXPECT_EQ(media_codec_get_option_ptr(ctx, "remote-only", &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.contains("'opts' option 'remote-only' value is not kept by the codec"));
  }
  zv_variant_unref(g_answer);
  int marker = 0;
  // Points at a local variable with its size and owns nothing, so the address stays valid whatever
  // happens to the variant.
  g_answer = zv_variant_new_sized_ptr(&marker, 4);
  g_answer_fresh = false;
  EXPECT_EQ(media_codec_get_option_ptr(ctx, "remote-only", &size), &marker);  // not owned by it
  EXPECT_EQ(size, 4u);
  zv_variant_unref(g_answer);
  // The globals outlive this test, and a leftover answer would be a pointer to a freed variant for
  // the next one.
  g_answer = nullptr;
  g_answer_fresh = false;
  media_codec_context_free(ctx);
}

// Takes one text option through its default, a dictionary value and a direct set, so each step has
// an old copy to free before the map frees the last.
TEST(OptionsLifetime, NothingLeaksAcrossAWholeMapLife) {
  // Set up before anything else is allocated, so at the end the count can be compared with zero
  // and needs no baseline.
  carvo_test::CountingAllocator counting;
  {
    media_codec_params params{};
    Priv priv{};
    std::vector<media_codec_option_desc> rows = private_rows();
    media_codec_option_map* map = media_codec_option_map_create(MEDIA_CODEC_KIND_VIDEO, &params);
    ASSERT_NE(map, nullptr);
    media_codec_option_map_add_private(map, rows.data(), static_cast<uint32_t>(rows.size()), &priv);
    zv_variant* d = zv_variant_new_dict();
    zv_variant_dict_set_string(d, "p_text", "a longer text than before");
    zv_variant_dict_set_string(d, "width", "640");
    media_codec_option_map_apply(map, d, "leak", nullptr, nullptr);
    zv_variant_unref(d);
    media_codec_option_map_set_str(map, "p_text", "again");
    // The read-only text's copy is freed with the map as well.
    media_codec_option_map_free(map, true);
    // Freeing with true also sets the fields to null, so the private state is left with no pointer
    // to a freed text. The read-only flag stops setters but not this.
    EXPECT_EQ(priv.text, nullptr);
    EXPECT_EQ(priv.ro_text, nullptr);
  }
  EXPECT_EQ(counting.live(), 0);
}

}  // namespace
