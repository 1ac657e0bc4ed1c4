/*
 * Checks the file, directory and path helpers against real files, each test that touches the disk
 * working in a TempDir of its own. Helpers that return new strings go through take() or
 * take_wide(), which copy the text and free the original, so a table row can compare plain values.
 * BaseLogCapture has to be in place before the call whose log lines are examined, and
 * CountingAllocator must read zero live blocks once the results are freed. The Enumeration fixture
 * builds one small tree that the counting, listing and callback tests share.
 */
#include "base/zv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_text.h"
#include "base/zv_variant.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"
#include "support/test_util.h"

using carvo_test::BaseLogCapture;
using carvo_test::CountingAllocator;
using carvo_test::read_file;
using carvo_test::TempDir;
using carvo_test::write_file;

namespace {

// Consumes the string: the text is copied by its length and the original freed. Null becomes
// "<null>", which keeps "no string" apart from an empty one; the dirname of "file" is "<null>",
// that of "/file" is "".
std::string take(zv_string* s) {
  if (!s) return "<null>";
  std::string out(s->data ? s->data : "", static_cast<size_t>(s->length));
  zv_string_free(s);
  return out;
}

// Reads up to the terminator, since the wide helpers hand back no length, then frees the buffer.
std::u16string take_wide(char16_t* s) {
  std::u16string out = s ? std::u16string(s) : u"<null>";
  zv_free(s);
  return out;
}

// Copies every element, so the result stays valid after the caller has released the array.
std::vector<std::string> strings_of(zv_variant* array) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < zv_variant_array_count(array); ++i)
    out.push_back(zv_variant_array_get_string(array, i));
  return out;
}

TEST(FileChecks, ExistsIsDirIsFile) {
  TempDir dir;
  std::string file = dir.file("f.bin");
  write_file(file, "x");
  struct Case {
    const char* path;
    bool exists, is_dir, is_file;
  } cases[] = {
      {nullptr, false, false, false},
      {"", false, false, false},
      {"/no/such/path/at/all", false, false, false},
      {dir.path().c_str(), true, true, false},
      {file.c_str(), true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(zv_file_exists(c.path), c.exists);
    EXPECT_EQ(zv_is_dir(c.path), c.is_dir);
    EXPECT_EQ(zv_is_file(c.path), c.is_file);
  }
}

// A status is a snapshot: the hard link made halfway through shows up only in the second call,
// where the count goes from 1 to 2.
TEST(FileChecks, StatReportsSizeModeAndLinks) {
  TempDir dir;
  std::string file = dir.file("f.bin");
  write_file(file, std::string(1234, 'a'));
  zv_file_status st{};
  ASSERT_EQ(zv_file_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.size, 1234);
  EXPECT_TRUE(S_ISREG(st.mode));
  EXPECT_TRUE(st.mode & S_IRUSR);
  EXPECT_EQ(st.link_count, 1);
  ASSERT_EQ(link(file.c_str(), dir.file("g.bin").c_str()), 0);
  ASSERT_EQ(zv_file_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.link_count, 2);

  ASSERT_EQ(zv_file_stat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(st.mode & 0x4000);  // the directory bit callers test for

  // Cleared first, so that ENOENT can only come from the call below and not from an earlier
  // failure.
  errno = 0;
  EXPECT_EQ(zv_file_stat(dir.file("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileStreams, ModeLetterOtherThanRwaIsLoggedAndTriedAnyway) {
  TempDir dir;
  std::string file = dir.file("f.txt");
  write_file(file, "abc");
  BaseLogCapture log;
  FILE* f = zv_fopen(file.c_str(), "x");
  // The C library refuses the mode itself; what matters is the warning and no crash.
  if (f) fclose(f);
  EXPECT_TRUE(log.contains("Invalid file open mode"));

  // Without this the warning from the first open would still be in the capture and fail the last
  // check.
  log.clear();
  f = zv_fopen(file.c_str(), "  rb");  // leading blanks are skipped
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(log.contains("Invalid file open mode"));
}

TEST(FileStreams, FileOpenForWritingCanBeReadByAnother) {
  TempDir dir;
  std::string file = dir.file("shared.txt");
  FILE* w = zv_fopen(file.c_str(), "w");
  ASSERT_NE(w, nullptr);
  fputs("hello", w);
  // Pushes the five bytes out of the stream's buffer; the writer is still open, so the reader
  // could otherwise find an empty file.
  fflush(w);
  FILE* r = zv_fopen(file.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  // Zeroed and larger than the text, so the five bytes read are followed by a terminator for the
  // string comparison.
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf, r), 5u);
  EXPECT_STREQ(buf, "hello");
  fclose(r);
  fclose(w);
}

TEST(FileStreams, FailedOpenLogsPathErrnoAndModeAndEmptyPathIsRefused) {
  TempDir dir;
  std::string missing = dir.file("missing.txt");
  BaseLogCapture log;
  EXPECT_EQ(zv_fopen(missing.c_str(), "rb"), nullptr);
  EXPECT_TRUE(
      log.contains("Failed to open file " + missing + " 2:No such file or directory mode rb"));

  log.clear();
  // These arguments are turned down with null and, unlike the failed open above, without a log
  // line.
  EXPECT_EQ(zv_fopen("", "rb"), nullptr);
  EXPECT_EQ(zv_fopen_ansi("", "rb"), nullptr);
  EXPECT_EQ(zv_fopen_ansi(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(zv_fopenw(nullptr, u"rb"), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(FileStreams, WidePathOpensTheSameFile) {
  TempDir dir;
  std::string file = dir.file("wide \xc3\xa9t\xc3\xa9.txt");
  write_file(file, "w");
  int32_t units = 0;
  // The length passed in counts bytes, while units receives UTF-16 units: each \xc3\xa9 pair is
  // two bytes but one unit. The converted path belongs to the caller and is freed as soon as the
  // open has returned.
  char16_t* wpath = zv_utf8_to_utf16(file.c_str(), static_cast<int32_t>(file.size()), &units);
  ASSERT_NE(wpath, nullptr);
  FILE* f = zv_fopenw(wpath, u"rb");
  zv_free(wpath);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'w');
  fclose(f);
}

TEST(FileStreams, SizeIs64BitAndKeepsThePosition) {
  TempDir dir;
  std::string file = dir.file("sparse.bin");
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const int64_t big = 5LL << 30;  // past 32 bits, sparse so it costs no disk
  ASSERT_EQ(ftruncate(fd, big), 0);
  close(fd);
  FILE* f = zv_fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // 4 GiB + 7 would shrink to 7 if the offset were cut to 32 bits. The position is read again
  // after the size query, because finding the size must not leave the stream at its end.
  ASSERT_EQ(zv_fseek(f, (4LL << 30) + 7, SEEK_SET), 0);
  EXPECT_EQ(zv_file_size(f), big);
  EXPECT_EQ(zv_ftell(f), (4LL << 30) + 7);
  fclose(f);
}

TEST(WholeFiles, ReadAllTerminatesAndReportsFailures) {
  CountingAllocator counter;
  TempDir dir;
  std::string file = dir.file("data.bin");
  // The explicit length matters: built from the literal alone, the string would stop at the zero
  // byte after 'a'.
  std::string bytes("a\0b\nc", 5);
  write_file(file, bytes);
  char* data = nullptr;
  int64_t size = -1;
  ASSERT_EQ(zv_file_read_all(file.c_str(), &data, &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::string(data, 5), bytes);
  // The terminator lies past the reported size, so the buffer holds size + 1 bytes and text
  // callers can use it directly.
  EXPECT_EQ(data[5], '\0');
  zv_free(data);

  write_file(dir.file("empty"), "");
  // An empty file is a success with a real buffer holding just the terminator, and that buffer
  // still has to be freed.
  ASSERT_EQ(zv_file_read_all(dir.file("empty").c_str(), &data, &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data[0], '\0');
  zv_free(data);

  BaseLogCapture log;
  // data still holds the pointer freed above, so finding null afterwards proves that a failed read
  // resets the output.
  EXPECT_EQ(zv_file_read_all(dir.file("missing").c_str(), &data, &size), -1);
  EXPECT_EQ(data, nullptr);
  // A directory opens as a stream on Linux but cannot be read: no success either.
  EXPECT_EQ(zv_file_read_all(dir.path().c_str(), &data, &size), -1);
  EXPECT_EQ(counter.live(), 0);
}

TEST(WholeFiles, WriteAllIsBinaryAndReportsAFullDisk) {
  TempDir dir;
  std::string file = dir.file("out.bin");
  // Holds a CR LF pair and a zero byte: newline translation or a write that stops at the
  // terminator would change the file.
  std::string bytes("x\r\n\0y", 5);
  ASSERT_EQ(zv_file_write_all(file.c_str(), bytes.data(), 5), 0);
  EXPECT_EQ(read_file(file), bytes);
  BaseLogCapture log;
  EXPECT_EQ(zv_file_write_all(dir.file("no/such/dir").c_str(), "a", 1), -1);
  // Writes to this Linux device fail as if no space were left, although opening it works. The
  // error may surface as late as the flush or close of a buffered stream, and must still be
  // returned.
  if (access("/dev/full", W_OK) == 0) {
    std::string block(1 << 16, 'z');
    EXPECT_EQ(zv_file_write_all("/dev/full", block.data(), static_cast<int64_t>(block.size())), -1);
  }
}

TEST(WholeFiles, Compare) {
  TempDir dir;
  std::string big(10000, 'q');
  std::string big_tail = big;
  big_tail.back() = 'r';
  std::string big_second_block = big;
  // Offset 5000 is past the first 4096 bytes and well before the end, so a difference in the
  // middle of a large file is covered as well as one in its last byte.
  big_second_block[5000] = 'r';
  struct Case {
    const char* name;
    std::string a, b;
    // Zero means equal and -1 different; the sign gives no order, as "hellp" against "hello" is -1
    // although it sorts later.
    int expected;
  } cases[] = {
      {"same bytes", "hello", "hello", 0},
      {"both empty", "", "", 0},
      {"last byte differs", "hellp", "hello", -1},
      {"size differs", "hello", "hello!", -1},
      {"same large", big, big, 0},
      {"large last byte", big, big_tail, -1},
      {"large second block", big, big_second_block, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("a"), c.a);
    write_file(dir.file("b"), c.b);
    EXPECT_EQ(zv_file_compare(dir.file("a").c_str(), dir.file("b").c_str()), c.expected);
  }
  BaseLogCapture log;
  // A file that cannot be opened gives the same -1 as a difference, so the result alone does not
  // tell them apart.
  EXPECT_EQ(zv_file_compare(dir.file("a").c_str(), dir.file("missing").c_str()), -1);
}

TEST(WholeFiles, Remove) {
  TempDir dir;
  std::string file = dir.file("gone");
  write_file(file, "1");
  EXPECT_EQ(zv_file_remove(nullptr), -1);
  EXPECT_EQ(zv_file_remove(""), -1);
  EXPECT_EQ(zv_file_remove(dir.file("missing").c_str()), -1);
  EXPECT_EQ(zv_file_remove(file.c_str()), 0);
  EXPECT_FALSE(zv_file_exists(file.c_str()));
}

TEST(Rename, MovesToAFreeName) {
  TempDir dir;
  write_file(dir.file("a"), "A");
  ASSERT_EQ(zv_rename(dir.file("a").c_str(), dir.file("b").c_str()), 0);
  EXPECT_FALSE(zv_file_exists(dir.file("a").c_str()));
  EXPECT_EQ(read_file(dir.file("b")), "A");
}

TEST(Rename, NeverReplacesAnExistingTarget) {
  TempDir dir;
  std::string from = dir.file("from"), to = dir.file("to");
  write_file(from, "new");
  write_file(to, "old");
  BaseLogCapture log;
  // The plain POSIX rename would silently replace the target. Here the errno value itself is
  // returned, and both files keep their contents.
  EXPECT_EQ(zv_rename(from.c_str(), to.c_str()), EEXIST);
  EXPECT_TRUE(log.contains("rename '" + from + "' to '" + to + "' failed 17:File exists"));
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(to), "old");
}

TEST(Rename, BadArgumentsAndMissingSource) {
  TempDir dir;
  BaseLogCapture log;
  // Unusable arguments give -1, whereas a failure reported by the system gives its positive errno,
  // so callers must test for nonzero rather than for a negative value.
  EXPECT_EQ(zv_rename(nullptr, "x"), -1);
  EXPECT_EQ(zv_rename("x", ""), -1);
  EXPECT_EQ(zv_rename(dir.file("missing").c_str(), dir.file("t").c_str()), ENOENT);
}

TEST(Rename, AcrossFileSystemsCopiesAndStillNeverReplaces) {
  TempDir dir;
  struct stat a, b;
  // The device numbers are compared only once both stat calls have succeeded. On a single file
  // system an ordinary rename would do, and the copying path would go untested.
  if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  std::string from = dir.file("cross");
  // The process id keeps simultaneous runs apart. This path is outside the TempDir, which is why
  // the test unlinks it itself at the end.
  std::string to = "/dev/shm/carvo-rename-" + std::to_string(getpid());
  std::string bytes(100000, 'k');
  write_file(from, bytes);
  ASSERT_EQ(zv_rename(from.c_str(), to.c_str()), 0);
  EXPECT_FALSE(zv_file_exists(from.c_str()));
  EXPECT_EQ(read_file(to), bytes);

  // The move consumed the source, so it is written again; the target is still there and must now
  // block the copy.
  write_file(from, "again");
  BaseLogCapture log;
  EXPECT_EQ(zv_rename(from.c_str(), to.c_str()), EEXIST);
  EXPECT_EQ(read_file(to), bytes);
  EXPECT_EQ(read_file(from), "again");
  unlink(to.c_str());
}

TEST(Mkdirs, CreatesEveryLevelAndIsIdempotent) {
  TempDir dir;
  std::string deep = dir.file("a/b/c");
  EXPECT_EQ(zv_mkdirs(deep.c_str()), 0);
  EXPECT_TRUE(zv_is_dir(dir.file("a").c_str()));
  EXPECT_TRUE(zv_is_dir(dir.file("a/b").c_str()));
  EXPECT_TRUE(zv_is_dir(deep.c_str()));
  EXPECT_EQ(zv_mkdirs(deep.c_str()), 0);
  EXPECT_EQ(zv_mkdirs((deep + "/").c_str()), 0);
  // A null or empty path is an argument error, -104, while a regular file standing where a
  // directory is needed gives -1.
  EXPECT_EQ(zv_mkdirs(nullptr), -104);
  EXPECT_EQ(zv_mkdirs(""), -104);
  write_file(dir.file("file"), "f");
  EXPECT_EQ(zv_mkdirs(dir.file("file/sub").c_str()), -1);
}

// Four threads race to create the same four new levels in each of 20 rounds. One that finds a
// level already made by another must carry on and return 0. Results start at 1, so a slot that was
// not written would fail too, and they are read only after all threads have joined.
TEST(Mkdirs, TwoCreatorsOfTheSamePathBothSucceed) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    std::string path = dir.file("r" + std::to_string(round) + "/x/y/z");
    int results[4] = {1, 1, 1, 1};
    std::vector<std::thread> threads;
    for (int& r : results) threads.emplace_back([&r, &path] { r = zv_mkdirs(path.c_str()); });
    for (std::thread& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
  }
}

TEST(CurrentDir, MatchesTheProcessDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(take(zv_current_dir()), buf);
}

// The tree has f1, sub and emptydir at the top, f2, deeper and the link up in sub, and f3 in
// deeper. Tests rely on these exact entries, so adding one changes the expected counts and
// positions.
class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_EQ(zv_mkdirs((root_ + "/sub/deeper").c_str()), 0);
    ASSERT_EQ(zv_mkdirs((root_ + "/emptydir").c_str()), 0);
    write_file(root_ + "/f1", "1");
    write_file(root_ + "/sub/f2", "2");
    write_file(root_ + "/sub/deeper/f3", "3");
    // A link back up the tree: followed, it would make every walk endless.
    ASSERT_EQ(symlink("..", (root_ + "/sub/up").c_str()), 0);
  }
  TempDir dir_;
  std::string root_;
};

// A flat count takes every entry, directories included. A recursive count leaves out the
// directories it walks but counts the link, which it does not enter. A missing or null path gives
// 0, just like an empty directory.
TEST_F(Enumeration, CountsEntriesOrContents) {
  EXPECT_EQ(zv_count_files(root_.c_str(), false), 3);  // f1, sub, emptydir
  EXPECT_EQ(zv_count_files(root_.c_str(), true), 4);   // f1, f2, up, f3
  EXPECT_EQ(zv_count_files((root_ + "/emptydir").c_str(), true), 0);
  EXPECT_EQ(zv_count_files((root_ + "/missing").c_str(), true), 0);
  EXPECT_EQ(zv_count_files(nullptr, true), 0);
}

TEST_F(Enumeration, ListIsDepthFirstPreOrderWithoutFollowingLinks) {
  CountingAllocator counter;
  // Unlike the recursive count, the recursive list also names the directories, which makes seven
  // entries instead of four.
  zv_variant* list = zv_enum_files(root_.c_str(), true);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> got = strings_of(list);
  zv_variant_unref(list);
  std::set<std::string> expected = {
      root_ + "/f1",         root_ + "/sub",           root_ + "/sub/f2",  root_ + "/sub/up",
      root_ + "/sub/deeper", root_ + "/sub/deeper/f3", root_ + "/emptydir"};
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  // The set hides duplicates, so the length is compared as well.
  EXPECT_EQ(got.size(), expected.size());
  // Each directory's contents follow it at once (the order among siblings is the system's).
  auto at = [&](const std::string& p) {
    return std::find(got.begin(), got.end(), root_ + p) - got.begin();
  };
  auto sub = at("/sub");
  // Four distinct positions whose lowest is sub + 1 and highest sub + 4 leave no gap: with sub at
  // index 1, its contents fill 2 to 5 and no sibling of sub can lie between.
  std::set<long> block;
  for (const char* p : {"/sub/f2", "/sub/up", "/sub/deeper", "/sub/deeper/f3"}) block.insert(at(p));
  EXPECT_EQ(*block.begin(), sub + 1);
  EXPECT_EQ(*block.rbegin(), sub + 4);
  EXPECT_EQ(at("/sub/deeper/f3"), at("/sub/deeper") + 1);
  EXPECT_EQ(counter.live(), 0);

  list = zv_enum_files(root_.c_str(), false);
  got = strings_of(list);
  zv_variant_unref(list);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{root_ + "/f1", root_ + "/sub", root_ + "/emptydir"}));
}

TEST_F(Enumeration, EmptyDirectoryGivesNullAndMissingOneLogs) {
  BaseLogCapture log;
  // Null stands for both an empty directory and one that cannot be opened; only the log line
  // separates them, so the empty case is checked while the log is still clean.
  EXPECT_EQ(zv_enum_files((root_ + "/emptydir").c_str(), true), nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(zv_enum_files((root_ + "/missing").c_str(), true), nullptr);
  EXPECT_TRUE(log.contains("FindFirstFile err 2"));
}

TEST_F(Enumeration, CallbackGetsFilesAndEntriesNotWalked) {
  std::vector<std::string> seen;
  // Captures nothing, so it can convert to a plain function pointer; the vector travels through
  // user instead. The path text is copied and the string is not freed here.
  auto fn = [](zv_string* path, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(path->data);
    return 7;  // ignored
  };
  EXPECT_EQ(zv_enum_files_cb(root_.c_str(), true, fn, &seen), 0);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{root_ + "/f1", root_ + "/sub/f2", root_ + "/sub/up",
                                   root_ + "/sub/deeper/f3"}));
  seen.clear();
  // Without recursion no directory is walked, so sub and emptydir are reported next to f1, which
  // makes three.
  EXPECT_EQ(zv_enum_files_cb(root_.c_str(), false, fn, &seen), 0);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(zv_enum_files_cb("", true, fn, &seen), -104);
  EXPECT_EQ(zv_enum_files_cb(root_.c_str(), true, nullptr, nullptr), -104);
  EXPECT_EQ(zv_enum_files_cb((root_ + "/missing").c_str(), true, fn, &seen), 0);
}

// Lets a table row write "<null>" for a missing result, which a string comparison with a null
// pointer would not match.
const char* str_or_null(const char* s) { return s ? s : "<null>"; }

// The two extension helpers differ. zv_str_file_ext takes what follows the last dot of the whole
// text, even across a separator, so "dir.x/file" gives "x/file"; a leading dot does not count.
// zv_path_ext takes what follows the first dot of the base name, so "b.tar.gz" gives "tar.gz". A
// file name is reported only when text follows a separator.
TEST(PathHelpers, PointersIntoTheText) {
  struct Case {
    const char* in;
    const char* basename;
    const char* str_ext;
    const char* path_ext;
    bool has_file_name;
  } cases[] = {
      {"a/b.tar.gz", "b.tar.gz", "gz", "tar.gz", true},
      {"dir.x/file", "file", "x/file", "<null>", true},
      {"c:\\dir\\f.txt", "f.txt", "txt", "txt", true},
      {".x", ".x", "<null>", "x", false},
      {"file", "file", "<null>", "<null>", false},
      {"dir/", "", "<null>", "<null>", false},
      {"", "", "<null>", "<null>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(zv_path_basename(c.in), c.basename);
    EXPECT_STREQ(str_or_null(zv_str_file_ext(c.in)), c.str_ext);
    EXPECT_STREQ(str_or_null(zv_path_ext(c.in)), c.path_ext);
    EXPECT_EQ(zv_path_has_file_name(c.in), c.has_file_name);
  }
  EXPECT_EQ(zv_path_basename(nullptr), nullptr);
  EXPECT_EQ(zv_wpath_basename(nullptr), nullptr);
  EXPECT_EQ(std::u16string(zv_wpath_basename(u"a\\b/c.d")), u"c.d");
}

TEST(PathHelpers, NewStrings) {
  // The stem ends at the first dot of the base name, but strip_ext cuts at the first dot of the
  // whole text: "dir.x/a.txt" becomes "dir" and "./a" becomes empty. The dirname ignores a
  // trailing separator, so "a/b/" gives "a", while the stem of the same path is empty.
  struct Case {
    const char* in;
    const char* dirname;
    const char* stem;
    const char* strip_ext;
  } cases[] = {
      {"a/b.tar.gz", "a", "b", "a/b"},         {"a/b/", "a", "", "a/b/"},
      {"/file", "", "file", "/file"},          {"file", "<null>", "file", "file"},
      {"dir.x/a.txt", "dir.x", "a", "dir"},    {"./a", ".", "a", ""},
      {"x\\y\\z.mp4", "x\\y", "z", "x\\y\\z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take(zv_path_dirname(c.in)), c.dirname);
    EXPECT_EQ(take(zv_path_stem(c.in)), c.stem);
    EXPECT_EQ(take(zv_path_strip_ext(c.in)), c.strip_ext);
  }
  EXPECT_EQ(zv_path_dirname(nullptr), nullptr);
  EXPECT_EQ(zv_path_dirname(""), nullptr);
}

// Joining turns backslashes into slashes and puts exactly one slash between the parts. An empty or
// null directory adds none, so the name comes back alone.
TEST(PathHelpers, Join) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"},  {"a\\", "b", "a/b"}, {"c:\\x\\y", "z", "c:/x/y/z"},
      {"", "b", "b"},    {nullptr, "b", "b"}, {"/", "b", "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + c.name);
    EXPECT_EQ(take(zv_path_join(c.dir, c.name)), c.joined);
  }
  EXPECT_EQ(take_wide(zv_wpath_join(u"a", u"b")), u"a/b");
  EXPECT_EQ(take_wide(zv_wpath_join(u"a/", u"b")), u"a/b");
  EXPECT_EQ(take_wide(zv_wpath_join(u"a\\b", u"c")), u"a/b/c");
  EXPECT_EQ(take_wide(zv_wpath_join(nullptr, u"c")), u"c");
  // A null name still gets the separator, which leaves a trailing slash.
  EXPECT_EQ(take_wide(zv_wpath_join(u"a", nullptr)), u"a/");
}

TEST(PathHelpers, SeparatorsInPlace) {
  // Arrays rather than pointers to literals, because the helpers write into the text. The second
  // call works on what the first one left, here "a/b/c".
  char narrow[] = "a\\b/c";
  EXPECT_STREQ(zv_path_to_slash(narrow), "a/b/c");
  EXPECT_STREQ(zv_path_to_backslash(narrow), "a\\b\\c");
  char16_t wide[] = u"a\\b/c";
  EXPECT_EQ(std::u16string(zv_wpath_to_slash(wide)), u"a/b/c");
  EXPECT_EQ(std::u16string(zv_wpath_to_backslash(wide)), u"a\\b\\c");
  EXPECT_EQ(zv_path_to_slash(nullptr), nullptr);
}

}  // namespace
