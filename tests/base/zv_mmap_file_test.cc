/*
 * These tests drive the memory-mapped file through its open, write, read, truncate and destroy
 * calls on files in a temporary folder, then check what is really on disk. A writer reserves the
 * file in whole windows, so the size on disk runs ahead of the logical size until the handle is
 * destroyed. Content is therefore compared after zv_mmap_file_destroy. The helpers give the window
 * size, the number of window extensions taken from the stats text, and repeatable test bytes.
 */
#include "base/zv_mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "base/zv_alloc.h"
#include "support/test_util.h"

using carvo_test::read_file;
using carvo_test::TempDir;
using carvo_test::write_file;

namespace {

// Returns -1 when stat fails, so a missing file is told apart from an empty one, which gives 0.
int64_t disk_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The window size the tests expect: 0x20000 bytes rounded up to a whole number of pages. With
// 4096-byte pages that is 131072, already a multiple; a page of 0x40000 bytes would give 0x40000.
int64_t granule() {
  const int64_t page = sysconf(_SC_PAGESIZE);
  return (0x20000 + page - 1) / page * page;
}

// Reads the extension count out of the stats text and checks the text's whole format on the way.
// The string belongs to the caller, hence the zv_free.
uint32_t extend_count(zv_mmap_file* f) {
  char* s = zv_mmap_file_stats(f);
  unsigned n = 0;
  unsigned long long cost, avg, map, unmap, avg_unmap;
  int used = -1;
  // The closing %n stores how many characters were consumed and is not part of sscanf's result, so
  // a full match returns 6. Comparing used with the string length catches extra text after the
  // last field.
  const int got = sscanf(s, "extend count %u cost %lluns avg %lluns map_cost %llu unmap cost %llu "
                         "avg_unmap_cost %lluns%n",
                         &n, &cost, &avg, &map, &unmap, &avg_unmap, &used);
  EXPECT_EQ(got, 6) << s;
  EXPECT_EQ(used, (int)strlen(s)) << s;
  // The average is a whole-number division and must be 0 when no window was extended, rather than
  // a division by zero.
  EXPECT_EQ(avg, n ? cost / n : 0) << s;
  zv_free(s);
  return n;
}

// Bytes that differ at every offset, so a misplaced copy shows.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // Each byte steps by 131 modulo 256, and i >> 9 adds one more per 512 bytes: with seed 1, offset
  // 0 gives 7, offset 1 gives 138 and offset 512 gives 8.
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

}  // namespace

TEST(MmapFile, AppendCutsTheGrownFileBackAtClose) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  const std::string old = pattern(1000);
  write_file(path, old);

  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "a"), 0);
  EXPECT_EQ(zv_mmap_file_size(f), 1000);
  EXPECT_EQ(zv_mmap_file_tell(f), 1000);
  EXPECT_EQ(zv_mmap_file_write(f, "0123456789", 10), 10);
  // The window has made the file one whole window long meanwhile.
  EXPECT_EQ(disk_size(path), granule());
  EXPECT_EQ(zv_mmap_file_size(f), 1010);
  // Destroying the handle cuts the file from the full window back to the 1010 bytes that were
  // written.
  zv_mmap_file_destroy(f);

  EXPECT_EQ(disk_size(path), 1010);
  EXPECT_EQ(read_file(path), old + "0123456789");
}

// Spaces, 't' and 'b' are accepted around a single 'r', 'w' or 'a'. A '+', an unknown letter or an
// empty mode gives -104, while a valid mode on a file that cannot be opened gives -1.
TEST(MmapFile, ModeParsing) {
  TempDir dir;
  write_file(dir.file("exists"), "x");
  struct Case {
    const char* mode;
    const char* file;
    int rc;
  } cases[] = {
      {"w", "new1", 0},     {"wb", "new2", 0},    {"  a", "new3", 0},   {"a t b", "new4", 0},
      {"r", "exists", 0},   {"rb", "exists", 0},  {"w+", "new5", -104}, {"a+", "new6", -104},
      {"r+", "exists", -104}, {"x", "new7", -104}, {"", "new8", -104},   {"ab+", "new9", -104},
      {"wx", "new10", -104}, {"r", "missing", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "' on " + c.file);
    // A non-null start value shows that a failed open clears the handle itself. It also matters
    // for the destroy below, which would otherwise be handed this bogus pointer.
    zv_mmap_file* f = reinterpret_cast<zv_mmap_file*>(1);
    EXPECT_EQ(zv_mmap_file_open(&f, dir.file(c.file).c_str(), c.mode), c.rc);
    if (c.rc == 0) {
      EXPECT_NE(f, nullptr);
    } else {
      EXPECT_EQ(f, nullptr);
      // A refused mode creates nothing.
      if (c.rc == -104 && std::string(c.file) != "exists") {
        EXPECT_FALSE(carvo_test::file_exists(dir.file(c.file)));
      }
    }
    zv_mmap_file_destroy(f);
  }
  zv_mmap_file* f = nullptr;
  EXPECT_EQ(zv_mmap_file_open(&f, nullptr, "w"), -104);
  EXPECT_EQ(zv_mmap_file_open(&f, dir.file("n").c_str(), nullptr), -104);
  EXPECT_EQ(zv_mmap_file_open(nullptr, dir.file("n").c_str(), "w"), -104);
}

TEST(MmapFile, LargeWriteExtendsOnceAndLandsIntact) {
  TempDir dir;
  const std::string path = dir.file("big.bin");
  const std::string data = pattern(300 * 1024);
  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "w"), 0);
  EXPECT_EQ(zv_mmap_file_write(f, data.data(), (int64_t)data.size()), (int64_t)data.size());
  // 300 KiB is 307200 bytes, more than two 131072-byte windows, yet a single extension has to
  // cover the whole request.
  EXPECT_EQ(extend_count(f), 1u);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(read_file(path), data);
}

TEST(MmapFile, ManySmallWritesAcrossWindows) {
  TempDir dir;
  const std::string path = dir.file("lines.txt");
  std::string expect;
  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "w"), 0);
  for (int i = 0; expect.size() < 1024 * 1024; i++) {
    // The run of x grows from 0 to 96 and starts over, so line lengths vary and window edges fall
    // at different places inside a line.
    std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
    ASSERT_EQ(zv_mmap_file_write(f, line.data(), (int64_t)line.size()), (int64_t)line.size());
    expect += line;
  }
  // A window per 128 KiB of output, not per write.
  const uint32_t n = extend_count(f);
  // With 128 KiB windows, just over 1 MiB of output divides to 8, so 8 or 9 extensions pass. The
  // ninth is for the bytes beyond the eighth window.
  EXPECT_GE(n, (uint32_t)(expect.size() / granule()));
  EXPECT_LE(n, (uint32_t)(expect.size() / granule()) + 1);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(read_file(path), expect);

  // Reopened for appending: the old bytes stay, the new ones follow.
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), " a"), 0);
  EXPECT_EQ(zv_mmap_file_write(f, "tail\n", 5), 5);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(read_file(path), expect + "tail\n");
}

TEST(MmapFile, ReadPathReturnsEveryByteUpToTheEnd) {
  TempDir dir;
  const std::string path = dir.file("in.bin");
  const int64_t g = granule();
  // Two full windows and a partial third, so the last view is shorter than a window.
  const std::string data = pattern((size_t)(2 * g + 12345), 3);
  write_file(path, data);

  // Chunk sizes that end views exactly at, just before and past window edges.
  for (int64_t chunk : {(int64_t)1, (int64_t)777, g - 1, g, g + 1, 3 * g}) {
    SCOPED_TRACE(chunk);
    zv_mmap_file* f = nullptr;
    ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "r"), 0);
    EXPECT_EQ(zv_mmap_file_size(f), (int64_t)data.size());
    std::string got;
    std::string buf((size_t)chunk, '\0');
    for (;;) {
      // The expected count is the chunk or whatever is left. With chunk g the reads give g, g and
      // 12345 bytes; with 3 * g the first read already returns the whole file.
      int64_t want = std::min<int64_t>(chunk, (int64_t)data.size() - (int64_t)got.size());
      int64_t n = zv_mmap_file_read(f, buf.data(), chunk);
      if (n == 0) break;
      // Only the end of the file may give a short read.
      ASSERT_EQ(n, want);
      got.append(buf.data(), (size_t)n);
    }
    // The loop also stops on a 0 that comes too early, so the total length has to be checked
    // separately.
    EXPECT_EQ(got.size(), data.size());
    // Comparing to a bool keeps a mismatch from printing both strings, some 268 KiB each with 128
    // KiB windows.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(zv_mmap_file_read(f, buf.data(), chunk), 0);
    // Writes are refused without write access.
    EXPECT_EQ(zv_mmap_file_write(f, "x", 1), 0);
    zv_mmap_file_destroy(f);
  }
  EXPECT_EQ(read_file(path), data);  // reading never changes the file
}

TEST(MmapFile, NullAndEmptyArguments) {
  EXPECT_EQ(zv_mmap_file_write(nullptr, "x", 1), 0);
  EXPECT_EQ(zv_mmap_file_read(nullptr, nullptr, 1), 0);
  // Position 0 is a valid answer for an open file, so a null handle reports a negative code here,
  // unlike size, which gives 0.
  EXPECT_EQ(zv_mmap_file_tell(nullptr), -3);
  EXPECT_EQ(zv_mmap_file_size(nullptr), 0);
  EXPECT_EQ(zv_mmap_file_last_error(nullptr), 0u);
  EXPECT_EQ(zv_mmap_file_stats(nullptr), nullptr);
  EXPECT_EQ(zv_mmap_file_truncate(nullptr, 0), -1);
  zv_mmap_file_close(nullptr);
  zv_mmap_file_destroy(nullptr);

  TempDir dir;
  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, dir.file("e").c_str(), "w"), 0);
  EXPECT_EQ(zv_mmap_file_write(f, nullptr, 5), 0);
  EXPECT_EQ(zv_mmap_file_write(f, "x", 0), 0);
  // Writes with no data or no length must return before a window is mapped, so the count stays 0
  // and the file ends up empty.
  EXPECT_EQ(extend_count(f), 0u);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(disk_size(dir.file("e")), 0);
}

TEST(MmapFile, TruncateSetsTheEndAndThePosition) {
  TempDir dir;
  const std::string path = dir.file("t.bin");
  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "w"), 0);
  ASSERT_EQ(zv_mmap_file_write(f, "abcdefghij", 10), 10);
  EXPECT_EQ(zv_mmap_file_truncate(f, 4), 0);
  // The size on disk changes at once, without waiting for the handle to be destroyed.
  EXPECT_EQ(disk_size(path), 4);
  EXPECT_EQ(zv_mmap_file_tell(f), 4);
  // The position moved from 10 back to 4 with the cut, so these bytes follow "abcd" and leave no
  // gap.
  ASSERT_EQ(zv_mmap_file_write(f, "XY", 2), 2);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(read_file(path), "abcdXY");
}

TEST(MmapFile, SecondAppenderIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.file("shared.log");
  zv_mmap_file* a = nullptr;
  zv_mmap_file* b = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&a, path.c_str(), "a"), 0);
  // Both handles belong to this process, so the exclusion has to work between two opens of one
  // process, not just between processes.
  EXPECT_EQ(zv_mmap_file_open(&b, path.c_str(), "a"), -1);
  EXPECT_EQ(b, nullptr);
  // Readers are still welcome.
  ASSERT_EQ(zv_mmap_file_open(&b, path.c_str(), "r"), 0);
  zv_mmap_file_destroy(b);
  zv_mmap_file_write(a, "one\n", 4);
  zv_mmap_file_destroy(a);
  ASSERT_EQ(zv_mmap_file_open(&b, path.c_str(), "a"), 0);
  zv_mmap_file_write(b, "two\n", 4);
  zv_mmap_file_destroy(b);
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

// A file that may not grow (here: past the file-size limit; on a full disk the same path
// gives ENOSPC) makes a short write and an error code, not a fatal signal.
TEST(MmapFile, WindowThatCannotGrowGivesAShortWrite) {
  TempDir dir;
  const std::string path = dir.file("limited.bin");
  const std::string data = pattern((size_t)(3 * granule()));
  // The file-size limit and the ignored signal apply to a whole process, so they are set in a
  // child. It reports through exit codes, as a failed gtest check there would not reach the
  // parent; each code names one step.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Passing the limit raises SIGXFSZ, which kills the process by default. When it is ignored,
    // the system call fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {(rlim_t)(2 * granule()), (rlim_t)(2 * granule())};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
    zv_mmap_file* f = nullptr;
    if (zv_mmap_file_open(&f, path.c_str(), "w") != 0) _exit(11);
    const int64_t g = granule();
    // The first window fits; the one after the limit cannot be reserved.
    if (zv_mmap_file_write(f, data.data(), g / 2) != g / 2) _exit(12);
    // The file may grow to 2 g, but this request ends at 3 g. Only the g / 2 bytes left in the
    // current window can be stored: with g = 131072, 65536 of the 327680 requested.
    int64_t n = zv_mmap_file_write(f, data.data() + g / 2, (int64_t)data.size() - g / 2);
    if (n != g / 2) _exit(13);
    if (zv_mmap_file_last_error(f) != EFBIG) _exit(14);
    // Still usable within the window it has.
    if (zv_mmap_file_tell(f) != g) _exit(15);
    zv_mmap_file_destroy(f);
    // _exit leaves out the exit handlers and stdio buffers that the child inherited from the test
    // runner.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), data.substr(0, (size_t)granule()));
}

TEST(MmapFile, AppendsPastFourGibibytes) {
  TempDir dir;
  const std::string path = dir.file("huge.log");
  // This is 4294967396; cut to 32 bits it would be 100, so an offset held in too narrow a type
  // would put the append near the start of the file.
  const int64_t big = (int64_t(1) << 32) + 100;
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "HEAD", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "END!", 4, big - 4), 4);  // sparse: costs no disk space
    close(fd);
  }
  zv_mmap_file* f = nullptr;
  ASSERT_EQ(zv_mmap_file_open(&f, path.c_str(), "a"), 0);
  EXPECT_EQ(zv_mmap_file_size(f), big);
  ASSERT_EQ(zv_mmap_file_write(f, "0123456789", 10), 10);
  zv_mmap_file_destroy(f);
  EXPECT_EQ(disk_size(path), big + 10);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char head[4], tail[14];
  ASSERT_EQ(pread(fd, head, 4, 0), 4);
  // Reads the last 4 old bytes together with the 10 new ones, so a gap or an overlap at the join
  // would show.
  ASSERT_EQ(pread(fd, tail, 14, big - 4), 14);
  close(fd);
  EXPECT_EQ(std::string(head, 4), "HEAD");
  EXPECT_EQ(std::string(tail, 14), "END!0123456789");
}
