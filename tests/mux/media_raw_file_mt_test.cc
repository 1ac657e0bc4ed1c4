// Raw index and content readers while a recorder writes the files, or a stop cancels a
// waiting read, from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"
#include "mux/media_raw_file_support.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

using carvo_test::raw_block_bytes;
using carvo_test::raw_header_bytes;
using carvo_test::TempDir;
using namespace raw_test;

// The file starts as a header and a record of 18 zero bytes, which the reader takes for a record
// not yet filled in. The recorder fills it after 50 ms, inside the first wait of 300 ms, so one
// retry is enough.
TEST(RawIndexGrowing, ConcurrentRecorderFillsTheRecordDuringTheRetry) {
  Lines log;
  TempDir dir;
  const std::string path = dir.file("v.index");
  carvo_test::write_file(path, video_header() + std::string(18, '\0'));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, log.logger(), path.c_str(), 0), 0);
  media_raw_index_file_set_retry_wait(ir.r, 300);
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
  std::thread recorder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // "r+b" writes into the existing bytes. "wb" would empty the file and take the header away
    // from under the reader.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The first record starts right after the 18-byte header.
    std::fseek(f, 18, SEEK_SET);
    std::string blk = raw_block_bytes(500, 1000, 66);
    std::fwrite(blk.data(), 1, blk.size(), f);
    std::fclose(f);
  });
  media_raw_block b{};
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), 0);
  recorder.join();
  EXPECT_EQ(b.data_size, 500u);
  EXPECT_EQ(b.data_offset, 1000u);
  EXPECT_EQ(b.timestamp_ms, 66u);
  // One warning and no exhausted retries: the second look at the same record found it filled.
  EXPECT_EQ(log.count("block may be invalid"), 1);
  EXPECT_FALSE(log.has("retry max count"));
}

TEST(RawIndexGrowing, ConcurrentCancelEndsAWaitingRead) {
  TempDir dir;
  // Only 7 of the record's 18 bytes are there and the file is open as growing, so the read waits
  // for the rest until the cancel ends it with -9.
  carvo_test::write_file(dir.file("v.index"), video_header() + raw_block_bytes(5, 0, 0).substr(0, 7));
  IndexReader ir;
  ASSERT_EQ(media_raw_index_file_open(&ir.r, nullptr, dir.file("v.index").c_str(), 0), 0);
  ASSERT_EQ(media_raw_index_file_read_header(ir.r, nullptr), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    media_raw_index_file_cancel(ir.r);
  });
  media_raw_block b{};
  EXPECT_EQ(media_raw_index_file_read_block(ir.r, &b), -9);
  stopper.join();
}

TEST(RawContent, ConcurrentRecorderWritesThePayloadDuringTheRetry) {
  Lines log;
  TempDir dir;
  const std::string path = dir.file("c");
  carvo_test::write_file(path, std::string(8, '\0'));
  Content ct(path, 0, log.logger(), 2);
  // Replaces the 10 ms that Content sets. Three retries of 10 ms would be used up before the
  // recorder writes at 50 ms.
  media_raw_content_file_set_retry_wait(ct.r, 300);
  std::thread recorder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The length is given because the literal begins with zero bytes, which would otherwise end
    // the string at once.
    carvo_test::write_file(path, std::string("\x00\x00\x00\x01\x65\x88\x84\x21", 8));
  });
  uint8_t buf[8];
  EXPECT_EQ(media_raw_content_file_read(ct.r, 0, buf, 8), 8);
  recorder.join();
  EXPECT_EQ(buf[3], 1);
  EXPECT_EQ(log.count("invalid data found"), 1);
}

TEST(RawContent, ConcurrentCancelAndSeekFailures) {
  Lines log;
  TempDir dir;
  carvo_test::write_file(dir.file("c"), std::string("\x00\x00\x01\x65", 4));
  {
    // A cancel is the end of the data, also while a payload read waits.
    Content ct(dir.file("c"), 0, log.logger(), 2);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      carvo_file_cancel(ct.file);
    });
    uint8_t buf[16];
    // The file holds 4 bytes and 16 are asked for, so this read has to wait until the stopper
    // cancels the file underneath.
    EXPECT_EQ(media_raw_content_file_read(ct.r, 0, buf, 16), -9);
    stopper.join();
    // The cancel lasts: even the 4 bytes that are on the file are no longer handed out.
    EXPECT_EQ(media_raw_content_file_read(ct.r, 0, buf, 4), -9);
  }
  {
    Content ct(dir.file("c"), 1, log.logger(), 2);
    uint8_t buf[4];
    EXPECT_EQ(media_raw_content_file_read(ct.r, -5, buf, 4), -2);
    EXPECT_TRUE(log.has("file seek failed"));
    // Reads carry their own offset, so the failed seek before has no effect on this one.
    EXPECT_EQ(media_raw_content_file_read(ct.r, 0, buf, 4), 4);
    EXPECT_EQ(media_raw_content_file_read(ct.r, 4, buf, 4), -9);  // at the end of the data
  }
}

