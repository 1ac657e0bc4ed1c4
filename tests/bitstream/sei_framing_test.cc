// SEI message framing: payload type and size coding, the read walk and its end, the
// user-data payload with and without the uuid, TLV checks and the TLV primitives.
#include "bitstream/sei.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/sei_scene_info.h"
#include "support/base_log_capture.h"

using carvo_test::BaseLogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Sets the global log level for one scope and puts the old one back, so that a test ended early by
// a failed ASSERT still leaves the level as it found it.
class LogLevel {
 public:
  explicit LogLevel(uint32_t level) : saved_(zv_log_get_level()) { zv_log_set_level(level); }
  ~LogLevel() { zv_log_set_level(saved_); }

 private:
  uint32_t saved_;
};

// Owns a serializer for writing. The checks here are EXPECT, since gtest's ASSERT macros return
// from the function and so cannot stand in a constructor or in a method that returns a value.
struct Writer {
  sei_serializer* w = nullptr;
  explicit Writer(uint32_t standard = SEI_STANDARD_H264) { EXPECT_EQ(sei_writer_alloc(&w, standard), ZV_OK); }
  ~Writer() { sei_writer_free(&w); }
  // Ends the stream and copies it out, because the pointer from sei_writer_finish belongs to the
  // writer and the tests compare bytes after a later reset. The result includes the closing 0x80
  // byte.
  Bytes finish() {
    const uint8_t* d = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(sei_writer_finish(w, &d, &n), ZV_OK);
    return Bytes(d, d + n);
  }
};

// Keeps the input bytes next to the serializer that reads them, so they live at least as long as
// the reader even when the caller passed a temporary.
struct Reader {
  sei_serializer* r = nullptr;
  Bytes data;
  explicit Reader(Bytes b, uint32_t standard = SEI_STANDARD_H264) : data(std::move(b)) {
    EXPECT_EQ(sei_reader_alloc(&r, data.data(), data.size(), standard), ZV_OK);
  }
  // Readers and writers are the same sei_serializer type, and both are released through
  // sei_writer_free.
  ~Reader() { sei_writer_free(&r); }
  int next(sei_message** m) { return sei_message_read(r, m); }
};

// Owns one message from sei_message_alloc or a read. Two Msg objects on the same pointer would
// free it twice, so each pointer gets a single owner. The pointer may be null after a failed read.
struct Msg {
  sei_message* m;
  explicit Msg(sei_message* p) : m(p) {}
  ~Msg() { sei_message_free(m); }
  // The cast is unchecked: call it only on messages of type 5, as a scene-info payload has another
  // layout.
  sei_unregistered_data* ud() const { return static_cast<sei_unregistered_data*>(sei_message_payload(m)); }
};

// Turns the global uuid switch on or off for one scope. It goes back to off, not to the earlier
// value, so scopes of it must not be nested.
class UuidSwitch {
 public:
  explicit UuidSwitch(bool on) { set_sei_writer_use_uuid(on); }
  ~UuidSwitch() { set_sei_writer_use_uuid(0); }
};

// Frames a payload by hand with a one-byte size, which holds only for payloads under 255 bytes;
// from 255 on the size needs an FF run. A 21-byte payload gives 05 15 and then the bytes. The
// caller adds the trailing 0x80.
Bytes user_data_message(const Bytes& payload) {
  Bytes b = {SEI_TYPE_USER_DATA_UNREGISTERED, static_cast<uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace

TEST(SeiFraming, TypeAndSizeUseFfRuns) {
  // A user-data message whose size is 255 bytes: one TLV of 251 value bytes.
  Writer w;
  Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
  // 251 value bytes plus the 4-byte TLV header make 255, the smallest size that needs a second
  // size byte.
  Bytes value(251, 0x5A);
  ASSERT_EQ(sei_unregistered_data_tlv_append(m.ud(), 1, value.data(), value.size()), ZV_OK);
  ASSERT_EQ(sei_message_write(w.w, m.m), ZV_OK);
  Bytes out = w.finish();
  // One type byte, two size bytes, the 255-byte payload and the trailing byte: 259 in all.
  ASSERT_EQ(out.size(), 1u + 2u + 255u + 1u);
  EXPECT_EQ(out[0], 0x05);
  EXPECT_EQ(out[1], 0xFF);
  // FF means 255 and more to come, so the run needs a closing byte even when nothing is left to
  // add: 255 + 0.
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out.back(), 0x80);

  Reader r(out);
  sei_message* back = nullptr;
  ASSERT_EQ(r.next(&back), ZV_OK);
  // The owner keeps its own copy of the pointer, so back can be passed to the next read without
  // losing the first message.
  Msg owned(back);
  EXPECT_EQ(back->payloadSize, 255u);
  EXPECT_EQ(r.next(&back), ZV_EEND);
}

TEST(SeiFraming, LargePayloadTypeIsReadAsItsSum) {
  // payloadType 300 = FF 2D; it has no row, so the walk stops there with -3.
  Reader r({0xFF, 0x2D, 0x00, 0x80});
  sei_message* m = nullptr;
  EXPECT_EQ(r.next(&m), ZV_EDATA);
  EXPECT_EQ(m, nullptr);
  // The cursor passed both runs: the type was read as 300, not as 255 or 45.
  EXPECT_EQ(bit_reader_position(&r.r->cursor), 24);
}

// Separates a normal end (ZV_EEND) from broken or unsupported data (ZV_EDATA). No bytes at all, or
// just the trailing bits, count as a normal end; a type or size run that stops midway does not.
TEST(SeiFraming, WalkEndsAtTrailingBitsAndOnForeignTypes) {
  BaseLogCapture log;
  // Lowers the threshold to debug so that debug lines reach the capture too. It is declared after
  // the capture and is therefore undone before it.
  LogLevel level(ZV_LOG_DEBUG);
  struct Case {
    const char* name;
    Bytes rbsp;
    int first;    // result of the first read
    int second;   // of the second, when the first gave a message
    const char* line;
  };
  // In the size case the header claims 9 bytes, 72 bits, while the 3 bytes left hold 24, which is
  // where the two numbers in the log line come from. A null line means that no log text is
  // checked.
  const Case cases[] = {
      {"user data then trailing bits", {0x05, 0x05, 0x01, 0x00, 0x00, 0x05, 0xAA, 0x80}, ZV_OK, ZV_EEND, "sei message read end"},
      {"recovery point first", {0x06, 0x01, 0x84, 0x05, 0x00, 0x80}, ZV_EDATA, 0, nullptr},
      {"size past the end", {0x05, 0x09, 0x01, 0x00, 0x80}, ZV_EDATA, 0, "SEI type 5 size 72 truncated at 24"},
      {"type run cut", {0xFF}, ZV_EDATA, 0, "sei message read payload_type eof"},
      {"size run cut", {0x05}, ZV_EDATA, 0, "sei message read payload_size eof"},
      {"empty", {}, ZV_EEND, 0, "sei message read end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Reader r(c.rbsp);
    sei_message* m = nullptr;
    ASSERT_EQ(r.next(&m), c.first);
    // Takes ownership before the branches so that both paths release it; after a failed read m is
    // null and the destructor passes that on to sei_message_free.
    Msg owned(m);
    if (c.first == ZV_OK) {
      sei_message* m2 = nullptr;
      EXPECT_EQ(r.next(&m2), c.second);
      EXPECT_EQ(m2, nullptr);
    } else {
      EXPECT_EQ(m, nullptr);
    }
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

// A user-data payload may start with the known uuid. The reader then moves it out of the data, and
// what remains has to pass as TLV records; without a match the whole payload is held to that
// check.
TEST(SeiFraming, UuidIsSkippedOnlyWhenItIsOurs) {
  Bytes tlv = {0x01, 0x00, 0x00, 0x05, 0x7E};
  Bytes with_uuid(sei_metadata_uuid, sei_metadata_uuid + SEI_UUID_SIZE);
  with_uuid.insert(with_uuid.end(), tlv.begin(), tlv.end());
  Bytes rbsp = user_data_message(with_uuid);
  rbsp.push_back(0x80);
  Reader r(rbsp);
  sei_message* m = nullptr;
  ASSERT_EQ(r.next(&m), ZV_OK);
  Msg owned(m);
  EXPECT_EQ(std::memcmp(owned.ud()->uuid, sei_metadata_uuid, SEI_UUID_SIZE), 0);
  // The payload was 16 + 5 = 21 bytes on the wire, but data and size cover the 5 TLV bytes alone.
  ASSERT_EQ(owned.ud()->size, tlv.size());
  EXPECT_EQ(Bytes(owned.ud()->data, owned.ud()->data + owned.ud()->size), tlv);

  // Another uuid is payload: 16 foreign bytes that are no TLVs fail the check.
  Bytes foreign = with_uuid;
  // Changing one byte is enough to break the match, so the uuid bytes are now parsed as the head
  // of a TLV record.
  foreign[0] ^= 0xFF;
  Bytes rbsp2 = user_data_message(foreign);
  rbsp2.push_back(0x80);
  Reader r2(rbsp2);
  EXPECT_EQ(r2.next(&m), ZV_EDATA);

  // Leading TLV bytes that are not a uuid stay data.
  Bytes plain = {0x02, 0x00, 0x00, 0x14};
  // The length field 0x14 is 20 and counts its own header, so 4 header bytes and 16 filler bytes
  // form one complete record. The payload is longer than a uuid, so its size alone does not rule
  // one out.
  plain.resize(20, 0x11);
  Bytes rbsp3 = user_data_message(plain);
  rbsp3.push_back(0x80);
  Reader r3(rbsp3);
  ASSERT_EQ(r3.next(&m), ZV_OK);
  Msg owned3(m);
  EXPECT_EQ(owned3.ud()->size, 20u);
  EXPECT_EQ(owned3.ud()->data[0], 0x02);
}

TEST(SeiFraming, WriterAddsTheUuidOnlyWhileTheSwitchIsOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // Must come before the Writer: a writer built first would have taken the old setting.
    UuidSwitch sw(on);
    Writer w;  // takes the switch at its reset
    Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
    ASSERT_EQ(sei_message_write(w.w, m.m), ZV_OK);
    Bytes out = w.finish();
    // The message has no TLV data, so the size is the uuid's 16 bytes or nothing: 05 00 80 with
    // the switch off, 05 10, uuid, 80 with it on. A fresh message has payloadSize 16 in both
    // cases, so the size byte does not simply repeat that field.
    Bytes expect = {0x05, static_cast<uint8_t>(on ? 16 : 0)};
    if (on) expect.insert(expect.end(), sei_metadata_uuid, sei_metadata_uuid + SEI_UUID_SIZE);
    expect.push_back(0x80);
    EXPECT_EQ(out, expect);
  }
}

// check_tlv is given a byte count apart from the reader's own end, and the records have to add up
// to just that count.
TEST(SeiFraming, CheckTlvNeedsRecordsToFillThePayloadExactly) {
  BaseLogCapture log;
  LogLevel level(ZV_LOG_DEBUG);
  // Lengths 5 and 7 (12 bytes), then trailing bits.
  Bytes tlvs = {0x01, 0x00, 0x00, 0x05, 0xAA, 0x02, 0x00, 0x00, 0x07, 0xBB, 0xCC, 0xDD, 0x80};
  struct Case {
    uint64_t n;
    bool ok;
    const char* line;
  };
  // 12 is 5 + 7 and 5 ends after the first record. With 11 the second record wants 7 bytes of the
  // 6 left. With 13 the trailing 0x80 is taken for the type of a third record, 128. A count of 0
  // holds no records and passes.
  const Case cases[] = {
      {12, true, nullptr},
      {0, true, nullptr},
      {11, false, "check tlv read out of size"},
      {5, true, nullptr},
      {13, false, "check tlv type 128 fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    log.clear();
    bit_reader br;
    bit_reader_init(&br, tlvs.data(), tlvs.size());
    EXPECT_EQ(check_tlv(br, c.n), c.ok);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
  bit_reader br;
  // A length counts the 4 header bytes, so 3 is impossible; subtracting the header from it would
  // go below zero.
  Bytes short_len = {0x01, 0x00, 0x00, 0x03, 0x80};
  bit_reader_init(&br, short_len.data(), short_len.size());
  log.clear();
  EXPECT_FALSE(check_tlv(br, 4));
  EXPECT_TRUE(log.contains("check tlv length skip fail 3"));
  // One type byte leaves two bytes for a three-byte length.
  Bytes cut_length = {0x01, 0x00, 0x80};
  bit_reader_init(&br, cut_length.data(), cut_length.size());
  log.clear();
  EXPECT_FALSE(check_tlv(br, 3));
  EXPECT_TRUE(log.contains("check tlv length fail"));
  // A header that ends the data is whole: an empty value passes.
  Bytes empty_value = {0x01, 0x00, 0x00, 0x04};
  bit_reader_init(&br, empty_value.data(), empty_value.size());
  EXPECT_TRUE(check_tlv(br, 4));
}

TEST(SeiFraming, SceneInfoPayloadGetsAlignmentBitsAndReadsBackQuietly) {
  BaseLogCapture log;
  Writer w;
  Msg m(sei_message_alloc(SEI_TYPE_SCENE_INFO));
  auto* info = static_cast<sei_scene_info*>(sei_message_payload(m.m));
  // In H.264 the fields are the present flag, scene_id 0 and transition type 0, and Exp-Golomb
  // codes a 0 as the single bit 1. The 5 bits left in the byte are filled with 1 0000, so 111
  // 10000 becomes F0.
  info->scene_id = 0;  // 3 bits: 1 1 1
  ASSERT_EQ(sei_message_write(w.w, m.m), ZV_OK);
  Bytes out = w.finish();
  EXPECT_EQ(out, (Bytes{0x09, 0x01, 0xF0, 0x80}));
  Reader r(out);
  sei_message* back = nullptr;
  ASSERT_EQ(r.next(&back), ZV_OK);
  Msg owned(back);
  // The writer's own alignment has to satisfy the reader's check; a warning here would mean that
  // the two disagree.
  EXPECT_FALSE(log.contains("aligned bit_sei"));
  EXPECT_EQ(r.next(&back), ZV_EEND);
}

TEST(SeiFraming, BadAlignmentBitsAreLoggedButTheMessageKept) {
  BaseLogCapture log;
  // Scene info 1 1 1, then alignment 0 1 0 1 0 instead of 1 0 0 0 0.
  Reader r({0x09, 0x01, 0xEA, 0x80});
  sei_message* m = nullptr;
  ASSERT_EQ(r.next(&m), ZV_OK);
  Msg owned(m);
  EXPECT_TRUE(log.contains("SEI payload aligned bit_sei should be 1"));
  EXPECT_TRUE(log.contains("SEI payload aligned bit_sei should be 0"));
}

TEST(SeiFraming, PayloadBytesPastTheFieldsAreSkipped) {
  // A scene-information payload of 3 bytes whose fields take one: the next message is
  // still found.
  Reader r({0x09, 0x03, 0xF0, 0x00, 0x00, 0x05, 0x00, 0x80});
  sei_message* m = nullptr;
  ASSERT_EQ(r.next(&m), ZV_OK);
  Msg a(m);
  ASSERT_EQ(r.next(&m), ZV_OK);
  Msg b(m);
  EXPECT_EQ(m->payloadType, 5u);
  EXPECT_EQ(r.next(&m), ZV_EEND);
}

// Puts each tail behind one good record, so that the fault is met in the middle of a walk and not
// at the start.
TEST(SeiTlv, ReadRawWalksRecordsAndReportsEachFault) {
  BaseLogCapture log;
  struct Case {
    const char* name;
    Bytes bytes;
    int second;  // result after one good TLV
    const char* line;
  };
  const Bytes good = {0x03, 0x00, 0x00, 0x06, 0x01, 0x02};
  // A cut value asks for 9 - 4 = 5 bytes where 2 are left. A length of 2 is less than the header
  // and is reported through the same message.
  const Case cases[] = {
      {"end", {}, ZV_EEND, nullptr},
      {"type only", {0x04}, ZV_EDATA, "sei tlv read type eof"},
      {"length cut", {0x04, 0x00, 0x09}, ZV_EDATA, "sei tlv read length eof type:4"},
      {"empty value at the very end", {0x04, 0x00, 0x00, 0x04}, ZV_OK, nullptr},
      {"value cut", {0x04, 0x00, 0x00, 0x09, 0x01, 0x02}, ZV_EDATA, "sei tlv read val eof length:9"},
      {"length below header", {0x04, 0x00, 0x00, 0x02, 0x01}, ZV_EDATA, "sei tlv read val eof length:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Bytes b = good;
    b.insert(b.end(), c.bytes.begin(), c.bytes.end());
    bit_reader br;
    bit_reader_init(&br, b.data(), b.size());
    sei_tlv* t = nullptr;
    ASSERT_EQ(sei_unregistered_data_tlv_read_raw(&br, &t), ZV_OK);
    EXPECT_EQ(t->type, 3);
    EXPECT_EQ(t->length, 6u);
    EXPECT_EQ(t->value[0], 1);
    EXPECT_EQ(t->value[1], 2);
    sei_tlv_free(&t);
    // The free clears the caller's pointer, which lets the check below tell a new record from a
    // stale one.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(sei_unregistered_data_tlv_read_raw(&br, &t), c.second);
    EXPECT_EQ(t != nullptr, c.second == ZV_OK);
    if (t) {
      EXPECT_EQ(t->length, 4u);
      sei_tlv_free(&t);
      // A record of length 4 has no value and may end exactly with the data; the read after it is
      // a normal end, not a cut record.
      EXPECT_EQ(sei_unregistered_data_tlv_read_raw(&br, &t), ZV_EEND);
    }
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST(SeiTlv, AppendBuildsRecordsAndRefusesWhatTheLengthFieldCannotHold) {
  BaseLogCapture log;
  Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
  const uint8_t a[] = {0xA1};
  const uint8_t bc[] = {0xB2, 0xC3};
  EXPECT_EQ(sei_unregistered_data_tlv_append(nullptr, 1, a, 1), ZV_EINVAL);
  EXPECT_EQ(sei_unregistered_data_tlv_append(m.ud(), 1, nullptr, 1), ZV_EINVAL);
  // An append without value bytes is refused, although the readers accept an empty record.
  EXPECT_EQ(sei_unregistered_data_tlv_append(m.ud(), 1, a, 0), ZV_EINVAL);
  ASSERT_EQ(sei_unregistered_data_tlv_append(m.ud(), 1, a, 1), ZV_OK);
  // The largest value that fits, then one byte more: refused and logged, the payload kept.
  Bytes big(SEI_TLV_MAX_LENGTH - SEI_TLV_HEADER_SIZE + 1, 0);
  EXPECT_EQ(sei_unregistered_data_tlv_append(m.ud(), 2, big.data(), big.size()), ZV_EINVAL);
  EXPECT_TRUE(log.contains("over the 24-bit field"));
  EXPECT_EQ(m.ud()->size, 5u);
  ASSERT_EQ(sei_unregistered_data_tlv_append(m.ud(), 2, big.data(), big.size() - 1), ZV_OK);
  EXPECT_EQ(m.ud()->size, 5u + SEI_TLV_MAX_LENGTH);
  // Skips the first record's 5 bytes: type 2, then the length with all 24 bits set.
  EXPECT_EQ(Bytes(m.ud()->data + 5, m.ud()->data + 9), (Bytes{0x02, 0xFF, 0xFF, 0xFF}));

  // The second argument is the whole record's length, so 6 leaves room for the 2 value bytes
  // copied in below.
  sei_tlv* t = sei_tlv_new(7, 6);
  ASSERT_NE(t, nullptr);
  std::memcpy(t->value, bc, 2);
  ASSERT_EQ(sei_unregistered_data_tlv_write(m.ud(), t), ZV_OK);
  // The length now claims far more than was allocated, so the write has to refuse it before it
  // copies from value.
  t->length = SEI_TLV_MAX_LENGTH + 1;
  EXPECT_EQ(sei_unregistered_data_tlv_write(m.ud(), t), ZV_EINVAL);
  sei_tlv_free(&t);

  // Read back through the message: the three records in order.
  std::vector<std::pair<int, uint32_t>> seen;
  sei_tlv* r = nullptr;
  // The read position is kept between calls through the message. The loop stops on errors as well
  // as at the end, so the comparison below is what proves that all three records were reached.
  while (sei_unregistered_data_tlv_read(m.m, &r) == ZV_OK) {
    seen.emplace_back(r->type, r->length);
    sei_tlv_free(&r);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{1, 5}, {2, SEI_TLV_MAX_LENGTH}, {7, 6}}));
  EXPECT_EQ(sei_tlv_free(nullptr), ZV_EINVAL);
}

TEST(SeiTlv, BorrowedDataIsNeitherFreedNorReallocated) {
  // A stack buffer handed to the payload: freeing the message must leave it alone (the
  // sanitizer build catches a free of it), and appending first takes a copy.
  uint8_t stack_bytes[] = {0x01, 0x00, 0x00, 0x05, 0x42};
  {
    Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
    EXPECT_EQ(sei_unregistered_data_set(m.ud(), nullptr, 5), ZV_EINVAL);
    EXPECT_EQ(sei_unregistered_data_set(m.ud(), stack_bytes, 0), ZV_EINVAL);
    ASSERT_EQ(sei_unregistered_data_set(m.ud(), stack_bytes, sizeof stack_bytes), ZV_OK);
    sei_tlv* t = nullptr;
    ASSERT_EQ(sei_unregistered_data_tlv_read(m.m, &t), ZV_OK);
    EXPECT_EQ(t->value[0], 0x42);
    sei_tlv_free(&t);
  }
  {
    Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
    ASSERT_EQ(sei_unregistered_data_set(m.ud(), stack_bytes, sizeof stack_bytes), ZV_OK);
    const uint8_t more[] = {0x43};
    ASSERT_EQ(sei_unregistered_data_tlv_append(m.ud(), 2, more, 1), ZV_OK);
    // A changed pointer shows that the append moved the payload to memory of its own: the 5
    // borrowed bytes and a new 5-byte record.
    EXPECT_NE(m.ud()->data, stack_bytes);
    EXPECT_EQ(m.ud()->size, 10u);
  }
  EXPECT_EQ(stack_bytes[4], 0x42);
}

TEST(SeiMessage, AllocFreeAndTheTypeTable) {
  BaseLogCapture log;
  EXPECT_EQ(sei_message_alloc(6), nullptr);   // recovery point: no row
  EXPECT_EQ(sei_message_alloc(57), nullptr);  // past the table
  sei_message* ud = sei_message_alloc(5);
  ASSERT_NE(ud, nullptr);
  EXPECT_EQ(ud->payloadSize, 16u);
  sei_message_free(ud);
  sei_message* scene = sei_message_alloc(9);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->payloadSize, 1u);
  EXPECT_EQ(static_cast<sei_scene_info*>(sei_message_payload(scene))->scene_info_present_flag, 1);
  // 40 has no usable row, so the free cannot look up the type's handling and logs the number
  // instead.
  scene->payloadType = 40;  // a damaged record still frees
  sei_message_free(scene);
  EXPECT_TRUE(log.contains("sei messge type 40 unknow"));
  EXPECT_EQ(sei_message_payload(nullptr), nullptr);

  Writer w;
  // Lives on the stack, so it must not go to sei_message_free. Type 6 has no row and the write
  // answers ZV_ETYPE; with a null writer the argument error comes first.
  sei_message fake = {6, 0};
  EXPECT_EQ(sei_message_write(w.w, &fake), ZV_ETYPE);
  EXPECT_EQ(sei_message_write(nullptr, &fake), ZV_EINVAL);
  EXPECT_EQ(sei_writer_free(nullptr), ZV_EINVAL);
  EXPECT_EQ(sei_reader_alloc(nullptr, nullptr, 0, 1), ZV_EINVAL);
}

TEST(SeiWriter, GrowsKeepingWhatWasWritten) {
  Writer w;
  Msg m(sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED));
  Bytes value(3000);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes lost
  // or shifted while the buffer grows show up in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(sei_unregistered_data_tlv_append(m.ud(), 1, value.data(), value.size()), ZV_OK);
  Msg scene(sei_message_alloc(SEI_TYPE_SCENE_INFO));
  ASSERT_EQ(sei_message_write(w.w, scene.m), ZV_OK);
  ASSERT_EQ(sei_message_write(w.w, m.m), ZV_OK);  // past the first 1024 bytes
  Bytes out = w.finish();
  // 09 01 F0 | 05 FF*11 219 (size 3004 = 11*255 + 199) | TLV | 80
  ASSERT_EQ(out.size(), 3u + 1u + 12u + 3004u + 1u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0x09, 0x01, 0xF0}));
  // Index 3 is the type and 4 to 14 are the eleven FF bytes, so index 15 closes the run with 3004
  // - 2805 = 199.
  EXPECT_EQ(out[4 + 11], 3004 - 11 * 255);
  EXPECT_EQ(Bytes(out.end() - 1 - 3000, out.end() - 1), value);
  EXPECT_EQ(out.back(), 0x80);
  // A reset writes from the start again.
  sei_writer_reset(w.w);
  EXPECT_EQ(w.finish(), Bytes{0x80});
}
