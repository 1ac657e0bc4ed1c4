/*
 * Tests the raw index reader, the raw content reader and the index writer on small files built
 * byte by byte, then feeds such index files to the file input to see the codes a host gets. An
 * index is a header followed by records, each giving the size, offset and time of one payload in
 * the content file, so the header must be read before the records. Finished files are opened with
 * complete set to 1 and report their end at once; growing files with 0, where bad or missing data
 * is waited for and retried. Log lines are checked where the return code alone does not show what
 * happened.
 */
#include "modules/libcarvo_util/media_raw_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/zv_logger.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "mux/media_raw_file_support.h"
#include "support/counting_allocator.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

using carvo_test::raw_block_bytes;
using carvo_test::raw_header_bytes;
using carvo_test::TempDir;
using namespace raw_test;

// ---------------------------------------------------------------------------------------
// Index reader

TEST(RawIndexOpen, ArgumentsAndAbsentFile) {
  Lines log;
  TempDir dir;
  // A pointer that is plainly not a reader, so the test can see the output being cleared when open
  // fails. It is set again before the later calls for the same reason.
  media_raw_index_file* r = reinterpret_cast<media_raw_index_file*>(0x1);
  EXPECT_EQ(media_raw_index_file_open(nullptr, log.logger(), "x", 1), -6);
  EXPECT_EQ(media_raw_index_file_open(&r, log.logger(), "", 1), -6);
  EXPECT_EQ(r, nullptr);
  r = reinterpret_cast<media_raw_index_file*>(0x1);
  EXPECT_EQ(media_raw_index_file_open(&r, log.logger(), nullptr, 1), -6);
  // Absent is not an error: the caller then works without an index.
  for (int complete : {0, 1}) {
    r = reinterpret_cast<media_raw_index_file*>(0x1);
    // The same result for finished and growing files: code 0 with a null reader, so callers have
    // to look at the pointer as well as the code.
    EXPECT_EQ(media_raw_index_file_open(&r, log.logger(), dir.file("none.index").c_str(), complete), 0);
    EXPECT_EQ(r, nullptr);
  }
  // Null readers are tolerated everywhere.
  media_raw_block b{};
  media_raw_header h{};
  EXPECT_EQ(media_raw_index_file_read_header(nullptr, &h), -6);
  EXPECT_EQ(media_raw_index_file_read_block(nullptr, &b), -6);
  // The null result differs by call: -6 for reads, -2 for a seek, 0 for tell and complete.
  EXPECT_EQ(media_raw_index_file_seek(nullptr, 0, SEEK_SET), -2);
  EXPECT_EQ(media_raw_index_file_tell(nullptr), 0);
  EXPECT_EQ(media_raw_index_file_get_file(nullptr), nullptr);
  EXPECT_EQ(media_raw_index_file_complete(nullptr, 10), 0);
  media_raw_index_file_cancel(nullptr);
  media_raw_index_file_close(nullptr);
  // r is null after the loop above, so this covers a valid address holding no reader, the other
  // form of null.
  media_raw_index_file_close(&r);
}

// One index header and what reading it must give. log may be null, and log_level is then not used.
struct HeaderCase {
  const char* name;
  std::string bytes;
  int rc;
  const char* log;  // a line that must be there
  // In the table below 2 goes with the rejected headers and 4 with the notice about another
  // version, which is accepted.
  int log_level;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// The fixture has no state of its own; each case builds its file, reader and logger inside the
// test body.
class RawIndexHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RawIndexHeader, CodeTable) {
  const HeaderCase& c = GetParam();
  Lines log;
  TempDir dir;
  // One block follows a good header, so a header that was skipped wrongly shows in it.
  carvo_test::write_file(dir.file("v.index"), c.bytes + (c.rc == 0 ? raw_block_bytes(1234, 56, 789) : ""));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, log.logger(), dir.file("v.index").c_str(), 1), 0);
  ASSERT_NE(ir.r, nullptr);
  media_raw_header h{};
  EXPECT_EQ(media_raw_index_file_read_header(ir.r, &h), c.rc);
  if (c.log) {
    EXPECT_TRUE(log.has(c.log)) << c.log;
    EXPECT_EQ(log.level_of(c.log), c.log_level) << c.log;
  }
  // Rejected headers stop here, since no record was written after them.
  if (c.rc != 0) return;
  EXPECT_EQ(h.record_type, 2);
  EXPECT_EQ(h.creation_ms, 1700000000000ull);
  media_raw_block b{};
  ASSERT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  // These values match the record written only if the reader started at the right byte. With the
  // 24-byte header that means skipping 6 bytes beyond the fixed 18.
  EXPECT_EQ(b.block_size, 18);
  EXPECT_EQ(b.data_size, 1234u);
  EXPECT_EQ(b.data_offset, 56u);
  EXPECT_EQ(b.timestamp_ms, 789u);
  // The header is read once and then served from the cache.
  media_raw_header again{};
  EXPECT_EQ(media_raw_index_file_read_header(ir.r, &again), 0);
  // The second header read must not move the file either: the read that follows still finds the
  // end of the index.
  EXPECT_EQ(again.header_size, h.header_size);
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), -9);  // the index ended
}

// The rejected headers cover each check: wrong magic, fewer than 18 bytes, and a stated size of
// 17, below the fixed part. A different version is logged and accepted, and a stated size of 24 is
// accepted with the extra bytes skipped.
INSTANTIATE_TEST_SUITE_P(
    Raw, RawIndexHeader,
    ::testing::Values(
        HeaderCase{"good", video_header(), 0, nullptr, 0},
        HeaderCase{"bad_magic", raw_header_bytes(2, 18, 1237, "zmrg"), -7, "magic invalid", 2},
        HeaderCase{"short_header", video_header().substr(0, 10), -7, "Read header failed", 2},
        HeaderCase{"empty_file", "", -7, "Read header failed", 2},
        HeaderCase{"header_size_below_18", raw_header_bytes(2, 17), -7, "format invalid", 2},
        HeaderCase{"other_version", raw_header_bytes(2, 18, 1236), 0,
                   "Current version 1237, read version 1236", 4},
        HeaderCase{"longer_header_skipped", video_header(24), 0, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Works on finished indexes, where a cut record ends the data with -9 instead of a wait. The table
// checks the codes and the log; the part after it checks the fields and the position.
TEST(RawIndexBlock, CodeTable) {
  struct Case {
    const char* name;
    std::string blocks;
    // Ends with -9 where the end of the index is checked as well.
    std::vector<int> rcs;  // result of each read in turn
    const char* log;
  };
  // A record is 2 bytes of block_size and 16 bytes of fields, and a larger block_size adds bytes
  // to skip. The 30-byte record has 12 of them; cut to 25 bytes it keeps 7, so the skip fails. Cut
  // to 10 bytes, the fields have 8 of their 16, and cut to 1 byte not even block_size is complete.
  // The last rows test the size limit on both sides of its edge.
  const Case cases[] = {
      {"longer block skipped",
       raw_block_bytes(10, 0, 0, 30) + raw_block_bytes(20, 10, 33),
       {0, 0, -9},
       nullptr},
      {"short block", raw_block_bytes(10, 0, 0).substr(0, 10), {-9}, "read 16 but"},
      {"only block_size", raw_block_bytes(10, 0, 0).substr(0, 1), {-9}, "read 2 but"},
      {"longer block cut short", raw_block_bytes(10, 0, 0, 30).substr(0, 25), {-9}, "skip 12 but"},
      // A complete index hands out an unfilled record; the caller rejects it.
      {"zero data_size returned as it is", raw_block_bytes(0, 0, 0), {0, -9}, nullptr},
      {"oversized data_size", raw_block_bytes(MEDIA_RAW_MAX_DATA_SIZE + 1, 0, 0), {-12},
       "above the limit"},
      {"largest allowed data_size", raw_block_bytes(MEDIA_RAW_MAX_DATA_SIZE, 0, 0), {0}, nullptr},
      {"4 GiB data_size", raw_block_bytes(0xFFFFFFFFu, 0, 0), {-12}, "above the limit"},
  };
  for (const auto& c : cases) {
    Lines log;
    TempDir dir;
    carvo_test::write_file(dir.file("v.index"), video_header() + c.blocks);
    IndexReader ir;
    ASSERT_EQ(media_raw_index_file_open(&ir.r, log.logger(), dir.file("v.index").c_str(), 1), 0);
    // The header output may be null when the caller just needs to get past it.
    ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0) << c.name;
    for (size_t i = 0; i < c.rcs.size(); ++i) {
      // A fresh block for each read, so no value can be left over from the read before.
      media_raw_block b{};
      EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), c.rcs[i]) << c.name << " read " << i;
    }
    if (c.log) {
      EXPECT_TRUE(log.has(c.log)) << c.name;
    }
  }
  {
    // Fields of a skipped longer block, and the reader position after it.
    TempDir dir;
    carvo_test::write_file(dir.file("v.index"),
                           video_header() + raw_block_bytes(10, 0, 0, 30) + raw_block_bytes(20, 10, 33));
    IndexReader ir;
    ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, dir.file("v.index").c_str(), 1), 0);
    ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
    media_raw_block b{};
    ASSERT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
    // The position is behind the whole 30-byte record, not behind the 18 bytes that are
    // understood.
    EXPECT_EQ(media_raw_index_file_tell(ir.r), 18 + 30);
    ASSERT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
    EXPECT_EQ(b.data_size, 20u);
    EXPECT_EQ(b.data_offset, 10u);
    EXPECT_EQ(b.timestamp_ms, 33u);
    EXPECT_EQ(media_raw_index_file_read_block(ir.r, nullptr), -6);
    // Byte 18 is the first record. After a seek there the reader goes on with records and does not
    // expect a header again.
    EXPECT_EQ(media_raw_index_file_seek(ir.r, 18, SEEK_SET), 0);
    ASSERT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
    EXPECT_EQ(b.data_size, 10u);
    EXPECT_NE(media_raw_index_file_get_file(ir.r), nullptr);
  }
}

// The same skip as in the header table, but on a growing file, which is opened with complete set
// to 0.
TEST(RawIndexGrowing, LongerHeaderSkipped) {
  TempDir dir;
  carvo_test::write_file(dir.file("v.index"), video_header(24) + raw_block_bytes(7, 8, 9));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, dir.file("v.index").c_str(), 0), 0);
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
  media_raw_block b{};
  ASSERT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  EXPECT_EQ(b.data_size, 7u);
  EXPECT_EQ(b.data_offset, 8u);
}

// The zero record stands for one whose place exists but which the recorder has not filled. The
// reader goes back to its start at byte 18 and looks again; when the retries run out it returns 0
// with the empty record, so a caller has to check data_size itself.
TEST(RawIndexGrowing, UnfilledRecordIsRetriedThreeTimesThenReturned) {
  Lines log;
  TempDir dir;
  carvo_test::write_file(dir.file("v.index"), video_header() + std::string(18, '\0'));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, log.logger(), dir.file("v.index").c_str(), 0), 0);
  media_raw_index_file_set_retry_wait(ir.r, 20);
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
  // Set to ones so that the zeros checked below must have come from the read.
  media_raw_block b{1, 1, 1, 1};
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  EXPECT_EQ(b.block_size, 0);
  EXPECT_EQ(b.data_size, 0u);
  EXPECT_EQ(log.count("block may be invalid block_size 0 data_size 0"), 3);
  EXPECT_TRUE(log.has("retry 3 last_read_pos 18"));
  EXPECT_TRUE(log.has("retry max count 3"));
  // 18 + 18: the empty record counts as read, and the next read would go on after it.
  EXPECT_EQ(media_raw_index_file_tell(ir.r), 36);
}

// A growing file may have been opened before its header was written, so a bad header is read again
// from byte 0. It gives up after two retries with the same -7 that a finished file gets.
TEST(RawIndexGrowing, BadHeaderIsRetriedTwice) {
  Lines log;
  TempDir dir;
  carvo_test::write_file(dir.file("v.index"), raw_header_bytes(2, 18, 1237, "xxxx"));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, log.logger(), dir.file("v.index").c_str(), 0), 0);
  media_raw_index_file_set_retry_wait(ir.r, 10);
  EXPECT_EQ(media_raw_index_file_read_header(ir.r, nullptr), -7);
  // The first attempt and two retries each log the line.
  EXPECT_EQ(log.count("magic invalid"), 3);
  EXPECT_TRUE(log.has("read raw index file failed retry 2 last_read_pos 0"));
  EXPECT_TRUE(log.has("retry max count 2"));
}

TEST(RawIndexGrowing, CompletedIndexEndsWithMinus9) {
  TempDir dir;
  const std::string blocks = raw_block_bytes(5, 0, 0) + raw_block_bytes(6, 5, 33);
  carvo_test::write_file(dir.file("v.index"), video_header() + blocks);
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, dir.file("v.index").c_str(), 0), 0);
  EXPECT_EQ(media_raw_index_file_complete(ir.r, 0), 0);  // refused underneath, no change
  // -1 is the size of a file still growing, so completing it with 0 changed nothing although the
  // call returned 0.
  EXPECT_EQ(carvo_file_size(media_raw_index_file_get_file(ir.r)), -1);
  // The header and two records of 18 bytes, 54 in all. With the size known, the third read below
  // returns -9 instead of waiting for more.
  EXPECT_EQ(media_raw_index_file_complete(ir.r, 18 + 36), 0);
  media_raw_block b{};
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), -9);
}

// ---------------------------------------------------------------------------------------
// Content reader


TEST(RawContent, OpenArguments) {
  TempDir dir;
  carvo_test::write_file(dir.file("c"), "abc");
  // As for the index reader, a non-null start value shows that a failed open clears the output.
  media_raw_content_file* r = reinterpret_cast<media_raw_content_file*>(0x1);
  // A content reader works on a file opened by its caller, so there is nothing to open without
  // one.
  EXPECT_EQ(media_raw_content_file_open(&r, nullptr, nullptr), -6);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(media_raw_content_file_open(nullptr, nullptr, nullptr), -6);
  uint8_t buf[4];
  EXPECT_EQ(media_raw_content_file_read(nullptr, 0, buf, 1), -6);
  EXPECT_EQ(media_raw_content_file_size(nullptr), 0);
  EXPECT_EQ(media_raw_content_file_complete(nullptr, 3), 0);
  Content c(dir.file("c"), 1, nullptr, 2);
  EXPECT_EQ(media_raw_content_file_read(c.r, 0, nullptr, 1), -6);
  EXPECT_EQ(media_raw_content_file_size(c.r), 3);
  media_raw_content_file_close(nullptr);
}

// Type 2 payloads must begin with a start code and type 1 payloads with the 0xFF sync byte; type 7
// is not looked at. Validation applies to growing files and exists to wait for bytes not yet
// written, so a payload that stays wrong is retried three times and then returned as it is.
TEST(RawContent, PayloadValidationTable) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string payload;
    int complete;
    int retries;  // "invalid data found" lines expected
  };
  // Lengths are given because some of these literals contain zero bytes, which would cut the
  // strings short.
  const std::string sc3("\x00\x00\x01\x65", 4), sc4("\x00\x00\x00\x01\x65", 5),
      zeros(4, '\0'), adts("\xFF\xF1\x50\x80", 4);
  const Case cases[] = {
      {"video 3-byte start code", 2, sc3, 0, 0},
      {"video 4-byte start code", 2, sc4, 0, 0},
      {"growing video of zeros is retried, then taken", 2, zeros, 0, 3},
      {"complete video of zeros is never validated", 2, zeros, 1, 0},
      {"audio sync byte", 1, adts, 0, 0},
      {"growing audio without sync is retried", 1, sc3, 0, 3},
      {"other record types are not validated", 7, zeros, 0, 0},
      {"short 00 00 01 video is not valid", 2, std::string("\x00\x00", 2), 0, 3},
  };
  for (const auto& c : cases) {
    Lines log;
    TempDir dir;
    // The payload sits at offset 2 between other bytes, so a read from the wrong place would bring
    // in some of them.
    carvo_test::write_file(dir.file("c"), "XY" + c.payload + "tail");
    Content ct(dir.file("c"), c.complete, log.logger(), c.type);
    std::vector<uint8_t> buf(c.payload.size());
    // The full length is expected in each row, also where the payload never became valid.
    EXPECT_EQ(media_raw_content_file_read(ct.r, 2, buf.data(), static_cast<uint32_t>(buf.size())),
              static_cast<int64_t>(c.payload.size()))
        << c.name;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.payload) << c.name;
    EXPECT_EQ(log.count("invalid data found"), c.retries) << c.name;
    // The line about exhausted retries must appear in the rows with three retries and in no other.
    EXPECT_EQ(log.has("retry max count 3"), c.retries == 3) << c.name;
  }
  {
    Lines log;
    TempDir dir;
    carvo_test::write_file(dir.file("c"), "XY" + zeros);
    Content ct(dir.file("c"), 0, log.logger(), 2);
    uint8_t buf[4];
    media_raw_content_file_read(ct.r, 2, buf, 4);
    // The line names the type, size, retry and offset and shows the payload bytes in hex, enough
    // to find the spot in a recording.
    EXPECT_TRUE(log.has("invalid data found type 2 size 4 retry 1 last_pos 2 content:00000000"));
  }
}

// A record comes from the index and may not fit the content file, so it is checked before its
// payload is read. In a finished file it must lie within the 100 bytes; in a growing one just the
// size can be judged.
TEST(RawContent, BlockCheckBoundsThePayload) {
  Lines log;
  TempDir dir;
  carvo_test::write_file(dir.file("c"), std::string(100, 'x'));
  struct Case {
    uint32_t size;
    uint64_t offset;
    int complete_rc;
    int growing_rc;  // the end of a growing file is not known yet
  };
  // The edges are tested from both sides: one byte at offset 99 is the last that fits, and at 100
  // it is outside. In the wrapping row offset + size comes to 4, which would look like a place
  // inside the file if the sum were trusted. A size of 0 and one above the limit are refused in
  // growing files too.
  const Case cases[] = {
      {10, 0, 0, 0},
      {100, 0, 0, 0},
      {1, 99, 0, 0},
      {0, 0, -12, -12},
      {101, 0, -12, 0},
      {1, 100, -12, 0},
      {10, ~0ull - 5, -12, 0},  // offset + size wraps
      {MEDIA_RAW_MAX_DATA_SIZE + 1, 0, -12, -12},
  };
  for (int complete : {1, 0}) {
    Content ct(dir.file("c"), complete, log.logger(), 2);
    for (const auto& c : cases) {
      media_raw_block b{18, c.size, c.offset, 0};
      EXPECT_EQ(media_raw_content_file_check_block(ct.r, &b), complete ? c.complete_rc : c.growing_rc)
          << "size " << c.size << " offset " << c.offset << " complete " << complete;
    }
    EXPECT_EQ(media_raw_content_file_check_block(ct.r, nullptr), -6);
  }
  {
    // Once a growing content file is completed its size bounds the payloads too.
    Content ct(dir.file("c"), 0, log.logger(), 2);
    EXPECT_EQ(media_raw_content_file_complete(ct.r, 100), 0);
    EXPECT_EQ(media_raw_content_file_size(ct.r), 100);
    // One byte more than the completed size. While the file was growing, the same record would
    // have been accepted, as in the table above.
    media_raw_block b{18, 101, 0, 0};
    EXPECT_EQ(media_raw_content_file_check_block(ct.r, &b), -12);
  }
}

// ---------------------------------------------------------------------------------------
// Index writer

TEST(RawIndexWriter, WritesTheDocumentedLayout) {
  // Declared first so that it counts whatever the writer allocates below.
  carvo_test::CountingAllocator alloc;
  TempDir dir;
  const std::string path = dir.file("w.index");
  {
    media_raw_index_file* w = nullptr;
    ASSERT_EQ(media_raw_index_file_open_write(&w, nullptr, path.c_str()), 0);
    ASSERT_EQ(media_raw_index_file_write_header(w, MEDIA_RAW_RECORD_AUDIO), 0);
    // The second record starts where the first payload ends, at 371, the way a recorder lays
    // payloads one after another.
    media_raw_block a{18, 371, 0, 0}, b{18, 402, 371, 21};
    ASSERT_EQ(media_raw_index_file_write_block(w, &a), 0);
    // Every record is on the file as soon as the call returns.
    EXPECT_EQ(carvo_test::read_file(path).size(), 36u);
    ASSERT_EQ(media_raw_index_file_write_block(w, &b), 0);
    media_raw_index_file_close(&w);
    EXPECT_EQ(w, nullptr);
  }
  std::string bytes = carvo_test::read_file(path);
  ASSERT_EQ(bytes.size(), 54u);
  // Everything but creation_ms is fixed; creation_ms is the wall clock in ms.
  std::string want = raw_header_bytes(1);
  // Bytes 0 to 7 hold the magic, header size and version, and bytes 16 and 17 the record type. The
  // creation time between them changes with each run and is checked on its own.
  EXPECT_EQ(bytes.substr(0, 8), want.substr(0, 8));
  EXPECT_EQ(bytes.substr(16, 2), want.substr(16, 2));
  uint64_t ms = 0;
  // The time is stored with its lowest byte first, so it is put together from byte 15 down to byte
  // 8. The cast keeps a byte above 0x7F from being extended with its sign.
  for (int i = 7; i >= 0; --i) ms = ms << 8 | static_cast<uint8_t>(bytes[8 + i]);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(ms, now);
  // No later than now and less than a minute old, which leaves room for a slow machine.
  EXPECT_GT(ms + 60000, now);
  EXPECT_EQ(bytes.substr(18), raw_block_bytes(371, 0, 0) + raw_block_bytes(402, 371, 21));
  // Checked after the writer is closed and before the reader below is opened, so the count
  // concerns the writer alone.
  EXPECT_EQ(alloc.live(), 0);

  // And the reader takes it back.
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, path.c_str(), 1), 0);
  media_raw_header h{};
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, &h), 0);
  EXPECT_EQ(h.record_type, 1);
  EXPECT_EQ(h.creation_ms, ms);
  media_raw_block r{};
  ASSERT_EQ(media_raw_index_file_read_block(ir.r, &r), 0);
  // Reads into the same block again, so the values checked are those of the second record.
  ASSERT_EQ(media_raw_index_file_read_block(ir.r, &r), 0);
  EXPECT_EQ(r.data_offset, 371u);
  EXPECT_EQ(r.timestamp_ms, 21u);
}

TEST(RawIndexWriter, HeaderChecksAndCodes) {
  Lines log;
  TempDir dir;
  media_raw_index_file* w = nullptr;
  EXPECT_EQ(media_raw_index_file_open_write(nullptr, log.logger(), "x"), -6);
  EXPECT_EQ(media_raw_index_file_open_write(&w, log.logger(), ""), -6);
  // A missing directory is reported as -2, and w stays null and can be used for the real open.
  EXPECT_EQ(media_raw_index_file_open_write(&w, log.logger(), dir.file("no/such/dir/i").c_str()), -2);
  EXPECT_EQ(w, nullptr);
  ASSERT_EQ(media_raw_index_file_open_write(&w, log.logger(), dir.file("w.index").c_str()), 0);

  struct Case {
    const char* name;
    media_raw_header h;
    int rc;
    const char* log;
  };
  // The header fields are magic, header size, version, creation time and record type. The three
  // refused headers go first, and the comparison of the file at the end shows that they left no
  // bytes behind.
  const Case cases[] = {
      {"bad magic", {{'z', 'm', 'r', 'x'}, 18, 1237, 1, 2}, -6, "magic is incorrect"},
      {"record type 0", {{'z', 'm', 'r', 'f'}, 18, 1237, 1, 0}, -6, "record type 0 is incorrect"},
      {"header_size 0", {{'z', 'm', 'r', 'f'}, 0, 1237, 1, 2}, -6, "header_size 0 is incorrect"},
      {"written as given", {{'z', 'm', 'r', 'f'}, 18, 1236, 42, 2}, 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_raw_index_file_write_header_ex(w, &c.h), c.rc) << c.name;
    if (c.log) {
      EXPECT_EQ(log.level_of(c.log), 2) << c.name;
    }
  }
  EXPECT_EQ(media_raw_index_file_write_header_ex(w, nullptr), -6);
  // cases[3] is the valid header, so the missing writer is the one thing that can be wrong here.
  EXPECT_EQ(media_raw_index_file_write_header_ex(nullptr, &cases[3].h), -6);
  EXPECT_EQ(media_raw_index_file_write_header(nullptr, 2), -6);
  EXPECT_EQ(media_raw_index_file_write_block(nullptr, nullptr), -6);
  EXPECT_EQ(media_raw_index_file_write_block(w, nullptr), -6);
  media_raw_index_file_close(&w);
  // The version 1236 and time 42 are written as they were given: 42 is 0x2A, stored in 8 bytes
  // with the lowest first, then the record type 2 in two bytes.
  EXPECT_EQ(carvo_test::read_file(dir.file("w.index")), raw_header_bytes(2, 18, 1236).substr(0, 8) +
                                                           std::string("\x2A\0\0\0\0\0\0\0\x02\0", 10));

  // A reader is not a writer.
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, dir.file("w.index").c_str(), 1), 0);
  media_raw_block b{18, 1, 2, 3};
  // Readers and writers share one type, so the write calls have to tell them apart; a reader gives
  // -8 even when the other arguments are valid.
  EXPECT_EQ(media_raw_index_file_write_header(ir.r, 2), -8);
  EXPECT_EQ(media_raw_index_file_write_header_ex(ir.r, &cases[3].h), -8);
  EXPECT_EQ(media_raw_index_file_write_block(ir.r, &b), -8);
}

// Writes the header a second time between two records. The writer has to go back to the start for
// it and then return to the end, or the second record would land on top of the first.
TEST(RawIndexWriter, HeaderRewriteKeepsTheBlocks) {
  TempDir dir;
  const std::string path = dir.file("w.index");
  media_raw_index_file* w = nullptr;
  ASSERT_EQ(media_raw_index_file_open_write(&w, nullptr, path.c_str()), 0);
  media_raw_header h{{'z', 'm', 'r', 'f'}, 18, 1237, 5, 2};
  ASSERT_EQ(media_raw_index_file_write_header_ex(w, &h), 0);
  media_raw_block a{18, 10, 0, 0}, b{18, 11, 10, 33};
  ASSERT_EQ(media_raw_index_file_write_block(w, &a), 0);
  h.creation_ms = 6;
  ASSERT_EQ(media_raw_index_file_write_header_ex(w, &h), 0);
  ASSERT_EQ(media_raw_index_file_write_block(w, &b), 0);
  media_raw_index_file_close(&w);
  std::string bytes = carvo_test::read_file(path);
  // 18 + 2 * 18: the second header replaced the first and was not added to the end.
  ASSERT_EQ(bytes.size(), 54u);
  // The lowest byte of the creation time, now 6 instead of 5.
  EXPECT_EQ(bytes[8], 6);
  EXPECT_EQ(bytes.substr(18), raw_block_bytes(10, 0, 0) + raw_block_bytes(11, 10, 33));
}

TEST(RawIndexWriter, LongerHeaderIsPaddedForReaders) {
  TempDir dir;
  const std::string path = dir.file("w.index");
  media_raw_index_file* w = nullptr;
  ASSERT_EQ(media_raw_index_file_open_write(&w, nullptr, path.c_str()), 0);
  // A header of 24 bytes has 6 more than the known fields. They are filled with padding so that
  // the first record starts at byte 24, where a reader that trusts header_size looks for it.
  media_raw_header h{{'z', 'm', 'r', 'f'}, 24, 1237, 1700000000000ull, 2};
  ASSERT_EQ(media_raw_index_file_write_header_ex(w, &h), 0);
  media_raw_block a{18, 10, 0, 0};
  ASSERT_EQ(media_raw_index_file_write_block(w, &a), 0);
  media_raw_index_file_close(&w);
  EXPECT_EQ(carvo_test::read_file(path), video_header(24) + raw_block_bytes(10, 0, 0));
}

TEST(RawIndexWriter, FullDiskGivesMinus16) {
  // /dev/full is a Linux device that opens normally and fails each write as if the disk were full;
  // the test is skipped where it does not exist.
  if (!carvo_test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Lines log;
  media_raw_index_file* w = nullptr;
  ASSERT_EQ(media_raw_index_file_open_write(&w, log.logger(), "/dev/full"), 0);
  // The error comes from the call itself. If the bytes stayed in a buffer, the failure would
  // appear only later, perhaps at close, where no code is returned.
  EXPECT_EQ(media_raw_index_file_write_header(w, 2), -16);
  media_raw_block a{18, 10, 0, 0};
  EXPECT_EQ(media_raw_index_file_write_block(w, &a), -16);
  EXPECT_TRUE(log.has("Write block failed 18"));
  media_raw_index_file_close(&w);
}

// ---------------------------------------------------------------------------------------
// Through the file input: the codes a host sees for a bad index

TEST(RawIndexThroughFileInput, CodeTable) {
  const std::string h264 = carvo_test::h264_annexb();
  const std::string aac = carvo_test::aac_adts();
  struct Case {
    const char* name;
    // Points at one of the two paths above, which outlive the table.
    const std::string* content;
    std::string index;
    int rc;
  };
  // -7 means the header cannot be read as one, and -13 that it is sound but its record type does
  // not fit the kind of content. Another version and a longer header are accepted, as in the
  // reader's own tests.
  const Case cases[] = {
      {"bad magic", &h264, raw_header_bytes(2, 18, 1237, "abcd"), -7},
      {"short header", &h264, raw_header_bytes(2).substr(0, 9), -7},
      {"audio index over video content", &h264, raw_header_bytes(1), -13},
      {"video index over audio content", &aac, raw_header_bytes(2), -13},
      {"other version accepted", &h264, raw_header_bytes(2, 18, 1236), 0},
      {"longer header accepted", &h264, raw_header_bytes(2, 40), 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Headers that can be read are followed by one record for the first 1000 bytes of the content,
    // so the input has something to open with.
    carvo_test::write_file(dir.file("x.index"), c.index + (c.rc == -7 ? "" : raw_block_bytes(1000, 0, 0)));
    carvo_input* in = nullptr;
    // Creating the input succeeds even with a bad index; the fault shows when the input is opened
    // below.
    ASSERT_EQ(carvo_file_input_open(&in, c.content->c_str(), dir.file("x.index").c_str(), 1), 0)
        << c.name;
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(carvo_input_open(in), c.rc) << c.name;
    // Ended and closed in this order also when the open failed, since the input object exists
    // either way.
    carvo_input_end(in);
    carvo_input_close(&in);
  }
}
