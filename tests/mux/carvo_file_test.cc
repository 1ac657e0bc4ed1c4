// Growing-file reader: complete files, growing files that are completed, cancelled or
// written to while a read waits.
#include "modules/libcarvo_util/carvo_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "support/counting_allocator.h"
#include "support/test_util.h"

namespace {

using carvo_test::TempDir;
using carvo_test::write_file;

// Repeats 26 consecutive characters from base, so a read from the wrong offset shows up as
// different content unless the shift is a multiple of 26. With the default base, index 27 gives
// 'b'.
std::string bytes(size_t n, char base = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(base + i % 26);
  return s;
}

// Writes through a handle of its own, separate from the reader's. The fclose pushes the buffered
// bytes out to the file, so they are there for the reader once this returns.
void append(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Closes the handle on every way out of a test, including a failed ASSERT. The pointer inside may
// be null by then, because the open failed or the test closed the file itself.
struct FileCloser {
  carvo_file* f = nullptr;
  ~FileCloser() { carvo_file_close(&f); }
};

TEST(CarvoFileOpen, MissingFileFailsAndLeavesNothing) {
  TempDir dir;
  carvo_test::CountingAllocator counter;
  // A non-null start value proves that a failed open overwrites the caller's pointer; with nullptr
  // the next check would pass even if open left it alone.
  carvo_file* f = reinterpret_cast<carvo_file*>(0x1);
  EXPECT_EQ(carvo_file_open(&f, nullptr, dir.file("absent").c_str(), "rb", 1), -2);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(carvo_file_open(&f, nullptr, dir.file("absent").c_str(), "rb", 0), -2);
  // Taken after both failed opens, complete and growing, so neither may leave an allocation
  // behind.
  EXPECT_EQ(counter.live(), 0);
}

TEST(CarvoFileOpen, NullArgumentsAreSafe) {
  // The answer for a null handle depends on the call: size gives -1, tell, seek, skip and write
  // give -6, while read, at_eof and complete give a plain 0.
  EXPECT_EQ(carvo_file_size(nullptr), -1);
  EXPECT_EQ(carvo_file_tell(nullptr), -6);
  EXPECT_EQ(carvo_file_at_eof(nullptr), 0);
  EXPECT_EQ(carvo_file_read(nullptr, nullptr, 4), 0);
  EXPECT_EQ(carvo_file_seek(nullptr, 0, SEEK_SET), -6);
  EXPECT_EQ(carvo_file_skip(nullptr, 4), -6);
  EXPECT_EQ(carvo_file_write(nullptr, "x", 1), -6);
  EXPECT_EQ(carvo_file_complete(nullptr, 5), 0);
  EXPECT_EQ(carvo_file_path(nullptr), nullptr);
  carvo_file_cancel(nullptr);
  carvo_file_close(nullptr);
}

TEST(CarvoFileComplete, ReadsToTheEndThenReportsEndOfData) {
  TempDir dir;
  std::string data = bytes(100);
  write_file(dir.file("c"), data);
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("c").c_str(), "rb", 1), 0);
  EXPECT_EQ(carvo_file_size(fc.f), 100);
  EXPECT_EQ(carvo_file_is_complete(fc.f), 1);
  EXPECT_STREQ(carvo_file_path(fc.f), dir.file("c").c_str());
  char buf[128];
  EXPECT_EQ(carvo_file_read(fc.f, buf, 64), 64);
  EXPECT_EQ(carvo_file_at_eof(fc.f), 0);
  // Only 100 - 64 = 36 bytes remain. The call goes to buf + 64, so both parts together can be
  // compared with the source.
  EXPECT_EQ(carvo_file_read(fc.f, buf + 64, 64), 36);  // a short read is returned as it is
  EXPECT_EQ(std::string(buf, 100), data);
  EXPECT_EQ(carvo_file_at_eof(fc.f), 1);
  // At the end, asking for bytes gives -9, but asking for none still gives 0. The seek that
  // follows shows that having reached the end does not block later positioning.
  EXPECT_EQ(carvo_file_read(fc.f, buf, 10), -9);
  EXPECT_EQ(carvo_file_read(fc.f, buf, 0), 0);
  EXPECT_EQ(carvo_file_seek(fc.f, 10, SEEK_SET), 0);
  EXPECT_EQ(carvo_file_tell(fc.f), 10);
  // Completing an already complete file changes nothing.
  EXPECT_EQ(carvo_file_complete(fc.f, 5), 0);
  EXPECT_EQ(carvo_file_size(fc.f), 100);
}

// One skip on a complete file of 100 bytes: start is the position before it, n the distance asked
// for, result the return value and end the position afterwards.
struct SkipCase {
  int64_t start, n, result, end;
};

class CarvoFileSkipComplete : public ::testing::TestWithParam<SkipCase> {};

TEST_P(CarvoFileSkipComplete, MovesOnlyWhenEnoughRemains) {
  const SkipCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("c"), bytes(100));
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("c").c_str(), "rb", 1), 0);
  ASSERT_EQ(carvo_file_seek(fc.f, c.start, SEEK_SET), 0);
  EXPECT_EQ(carvo_file_skip(fc.f, c.n), c.result);
  EXPECT_EQ(carvo_file_tell(fc.f), c.end);
}

// A skip is all or nothing here. From 95 only 5 bytes remain, so skipping 10 returns 0 and stays
// at 95; from 90 it lands exactly on 100, which is still allowed. Skipping 101 from the start
// fails by one byte.
INSTANTIATE_TEST_SUITE_P(Cases, CarvoFileSkipComplete,
                         ::testing::Values(SkipCase{95, 10, 0, 95}, SkipCase{50, 10, 10, 60},
                                           SkipCase{90, 10, 10, 100}, SkipCase{0, 100, 100, 100},
                                           SkipCase{0, 101, 0, 0}));

TEST(CarvoFileGrowing, SizeIsUnknownUntilCompletedAndZeroIsRefused) {
  TempDir dir;
  write_file(dir.file("g"), bytes(60));
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
  EXPECT_EQ(carvo_file_size(fc.f), -1);
  EXPECT_EQ(carvo_file_is_complete(fc.f), 0);
  EXPECT_EQ(carvo_file_at_eof(fc.f), 0);
  // A refused size must leave the file growing: the size stays -1 and the later call with 60 is
  // still accepted.
  EXPECT_EQ(carvo_file_complete(fc.f, 0), -6);
  EXPECT_EQ(carvo_file_size(fc.f), -1);
  EXPECT_EQ(carvo_file_complete(fc.f, 60), 0);
  EXPECT_EQ(carvo_file_size(fc.f), 60);
  EXPECT_EQ(carvo_file_complete_size(fc.f), 60);
  EXPECT_EQ(carvo_file_complete(fc.f, 70), 0);  // the first final size stays
  EXPECT_EQ(carvo_file_size(fc.f), 60);
}

TEST(CarvoFileGrowing, WaitingReadReturnsWhatIsThereOnceCompleted) {
  TempDir dir;
  std::string data = bytes(60);
  write_file(dir.file("g"), data);
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
  char buf[100];
  // The async policy forces a separate thread. A deferred task would run only inside get(), and
  // the check that the read is waiting could not work.
  auto reader = std::async(std::launch::async, [&] { return carvo_file_read(fc.f, buf, 100); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The zero timeout only polls. After 200 ms the read has 60 of its 100 bytes at most, so it must
  // still be pending.
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "a growing read must wait for the rest";
  EXPECT_EQ(carvo_file_complete(fc.f, 60), 0);
  EXPECT_EQ(reader.get(), 60);
  EXPECT_EQ(std::string(buf, 60), data);
  EXPECT_EQ(carvo_file_at_eof(fc.f), 1);
  // At the final size nothing more comes.
  EXPECT_LE(carvo_file_read(fc.f, buf, 10), 0);
}

TEST(CarvoFileGrowing, CancelEndsAWaitingReadAndEveryLaterCall) {
  TempDir dir;
  write_file(dir.file("g"), bytes(10));
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
  char buf[100];
  auto reader = std::async(std::launch::async, [&] { return carvo_file_read(fc.f, buf, 100); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  carvo_file_cancel(fc.f);
  // The ten bytes already in the file are not handed over as a short read: cancelling wins and
  // gives -9.
  EXPECT_EQ(reader.get(), -9);
  EXPECT_EQ(carvo_file_read(fc.f, buf, 1), -9);
  EXPECT_EQ(carvo_file_seek(fc.f, 0, SEEK_SET), -9);
  EXPECT_EQ(carvo_file_skip(fc.f, 1), -9);
  // Write reports -2 here, unlike read, seek and skip, which all give -9 after the cancel.
  EXPECT_EQ(carvo_file_write(fc.f, "x", 1), -2);
}

TEST(CarvoFileGrowing, ReadFollowsAWriterWithoutLosingBytes) {
  TempDir dir;
  std::string path = dir.file("g");
  std::string data = bytes(5000, 'A');
  write_file(path, data.substr(0, 1000));
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, path.c_str(), "rb", 0), 0);
  // Four appends, 300 ms apart, take the file from 1000 to 5000 bytes. The final size is announced
  // only after the last of them, so the reader is never told of an end before the data is there.
  std::thread writer([&] {
    for (size_t off = 1000; off < data.size(); off += 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      append(path, data.substr(off, 1000));
    }
    carvo_file_complete(fc.f, static_cast<int64_t>(data.size()));
  });
  std::string got;
  // 700 does not divide 1000, so reads straddle the borders between appends. If each read is
  // filled, seven give 4900 bytes and the last one returns the remaining 100.
  char buf[700];
  for (;;) {
    int64_t n = carvo_file_read(fc.f, buf, sizeof(buf));
    // Both zero and a negative code end the loop, so the comparison below is what proves that it
    // did not stop early.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(CarvoFileGrowing, FileLongerThanItsFinalSizeGetsOneMoreCycle) {
  TempDir dir;
  write_file(dir.file("g"), bytes(80));
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
  ASSERT_EQ(carvo_file_complete(fc.f, 50), 0);
  char buf[100];
  // The final size does not cap a single read: with 50 announced and 80 bytes present, asking for
  // 100 returns all 80.
  EXPECT_EQ(carvo_file_read(fc.f, buf, 100), 80);
}

TEST(CarvoFileGrowing, SeeksAndSkips) {
  TempDir dir;
  std::string data = bytes(3000);
  write_file(dir.file("g"), data);
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
  // Without a final size only absolute positions work: seeking from the end or from the current
  // position gives -9, while a negative absolute offset gives -6.
  EXPECT_EQ(carvo_file_seek(fc.f, 0, SEEK_END), -9);  // no final size yet
  EXPECT_EQ(carvo_file_seek(fc.f, 0, SEEK_CUR), -9);
  EXPECT_EQ(carvo_file_seek(fc.f, -1, SEEK_SET), -6);
  EXPECT_EQ(carvo_file_seek(fc.f, 100, SEEK_SET), 0);
  EXPECT_EQ(carvo_file_tell(fc.f), 100);
  EXPECT_EQ(carvo_file_skip(fc.f, 2500), 2500);  // several 1024-byte chunks
  char c;
  // The skip went from 100 to 2600, so this byte must be data[2600]. It also moves the position to
  // 2601, which the next skip depends on.
  ASSERT_EQ(carvo_file_read(fc.f, &c, 1), 1);
  EXPECT_EQ(c, data[2600]);
  ASSERT_EQ(carvo_file_complete(fc.f, 3000), 0);
  // 3000 - 2601 = 399. A file opened as growing skips as far as it can and returns that distance,
  // where one opened as complete would return 0 and stay put.
  EXPECT_EQ(carvo_file_skip(fc.f, 1000), 399);  // ends at the final size
  EXPECT_EQ(carvo_file_seek(fc.f, 0, SEEK_END), 0);
  EXPECT_EQ(carvo_file_tell(fc.f), 3000);
}

TEST(CarvoFileWrite, WritesAndRefusesEmptyWrites) {
  TempDir dir;
  FileCloser fc;
  ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("w").c_str(), "wb", 1), 0);
  EXPECT_EQ(carvo_file_write(fc.f, nullptr, 3), -6);
  EXPECT_EQ(carvo_file_write(fc.f, "abc", 0), -6);
  EXPECT_EQ(carvo_file_write(fc.f, "abc", 3), 3);
  // Closing before the content is read back gets buffered bytes into the file. It also sets the
  // pointer to null, and FileCloser's later close has to accept that.
  carvo_file_close(&fc.f);
  EXPECT_EQ(fc.f, nullptr);
  EXPECT_EQ(carvo_test::read_file(dir.file("w")), "abc");
}

}  // namespace
