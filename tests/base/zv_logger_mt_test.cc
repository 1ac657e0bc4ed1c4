/*
 * Drives the logger through its default instance and through separately created ones, and checks
 * what arrives in files, on the console and in callbacks. Most tests open an output, write, close,
 * and only then read the result, because in asynchronous mode the lines are delivered by a logger
 * thread and the close is what waits for them. Sink collects callback lines, StdoutCapture
 * redirects descriptor 1 to a temporary file, and split_lines with parse_line take written lines
 * apart again. The default logger is shared by the process, so DefaultLoggerGuard closes it at the
 * end of each test that uses it.
 */
#include "base/zv_logger.h"

#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/counting_allocator.h"
#include "support/test_util.h"

using carvo_test::read_file;
using carvo_test::TempDir;

namespace {

struct Captured {
  uint32_t level;
  std::string file;
  uint32_t line;
  std::string text;
  uint32_t length;
  std::string thread;
};

// Collects what the logger hands to a host callback.
struct Sink {
  // Guards lines, since an asynchronous logger calls cb on its own thread while the test's thread
  // may call take().
  std::mutex mu;
  std::vector<Captured> lines;

  static void cb(void* user, uint32_t level, const char* file, uint32_t line, const char* text,
                 uint32_t length) {
    Sink* s = static_cast<Sink*>(user);
    char name[32] = {0};
    // Records which thread ran the callback; the asynchronous order test compares this name with
    // "logger".
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(s->mu);
    // The text is built from pointer and length, so a wrong length shows up in the stored string,
    // while file is read up to its terminator and must not be null.
    s->lines.push_back({level, file, line, std::string(text, length), length, name});
    // The text is zero-terminated right after its length.
    EXPECT_EQ(strlen(text), length);
  }
  std::vector<Captured> take() {
    std::lock_guard<std::mutex> g(mu);
    // The returned vector is built before the lock guard is destroyed, so the move happens under
    // the lock. It leaves lines empty, and a second take() returns only what came later.
    return std::move(lines);
  }
};

// Everything written to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Earlier buffered text has to go to the real standard output before descriptor 1 is replaced,
    // or it would end up in the capture.
    fflush(stdout);
    snprintf(path_, sizeof path_, "%s/stdout-XXXXXX", CARVO_TEST_TMP);
    mkdir(CARVO_TEST_TMP, 0755);
    fd_ = mkstemp(path_);
    // Keeps a duplicate of the real standard output, the only way back once dup2 has overwritten
    // descriptor 1.
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  std::string finish() {
    // saved_ doubles as the "still capturing" mark. The first call restores descriptor 1 and
    // stores the text; later calls, including the destructor's, just return the stored text.
    if (saved_ >= 0) {
      // Has to come before dup2: text still in the stdio buffer would otherwise be flushed to the
      // restored output and be missing from the capture.
      fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
      close(fd_);
      text_ = read_file(path_);
      unlink(path_);
    }
    return text_;
  }
  ~StdoutCapture() { finish(); }

 private:
  char path_[512];
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Cuts after each newline and keeps it in the piece, so a missing newline stays visible: "a\nb"
// gives "a\n" and "b". Empty input gives no pieces, which lets callers count lines by size alone.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

struct ParsedLine {
  unsigned h, m, s, ms;
  std::string letter, file;
  unsigned line;
  unsigned long tid;
  std::string text;  // with its newline
};

// "HH:MM:SS.mmm|L|file:line|TID|text\n"
bool parse_line(const std::string& l, ParsedLine* p) {
  // The prefix "HH:MM:SS.mmm|" is 12 characters and a bar, so %n must store 13. A time without its
  // padding, such as "1:02:03.004|", gives 12 and is refused. %n is not counted in sscanf's
  // result, hence 4; used stays -1 if the scan stops early.
  int used = -1;
  if (l.size() < 13 ||
      sscanf(l.c_str(), "%2u:%2u:%2u.%3u|%n", &p->h, &p->m, &p->s, &p->ms, &used) != 4 ||
      used != 13) {
    return false;
  }
  size_t bar = l.find('|', 13);
  if (bar == std::string::npos) return false;
  p->letter = l.substr(13, bar - 13);
  size_t colon = l.find(':', bar + 1);
  if (colon == std::string::npos) return false;
  p->file = l.substr(bar + 1, colon - bar - 1);
  char* end = nullptr;
  p->line = (unsigned)strtoul(l.c_str() + colon + 1, &end, 10);
  // strtoul leaves end at its start when it finds no digits, so this refuses an empty line number
  // as well as one followed by anything but a bar.
  if (end == l.c_str() + colon + 1 || *end != '|') return false;
  const char* tid = end + 1;
  p->tid = strtoul(tid, &end, 16);
  if (end == tid || *end != '|') return false;
  // strtoul also takes lower-case digits and a "0x" prefix; going over the characters again
  // refuses both.
  for (const char* c = tid; c < end; c++) {
    if (!isdigit((unsigned char)*c) && !(*c >= 'A' && *c <= 'F')) return false;  // upper-case hex
  }
  p->text = std::string(end + 1);
  // The text may contain further bars, since everything after the fourth one belongs to it. It
  // must at least hold the closing newline.
  return !p->text.empty() && p->text.back() == '\n';
}

// The kernel's thread id, which is what the lines carry; a pthread_t value would not compare equal
// to it.
unsigned long my_tid() { return (unsigned long)syscall(SYS_gettid); }

// The logger's own clock: time() reads a coarser one that can still show the previous
// second when a line was already stamped with the next.
int seconds_of_day_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Closes the default logger even when a test fails half-way.
struct DefaultLoggerGuard {
  ~DefaultLoggerGuard() { carvo_default_logger_close(); }
};

}  // namespace

TEST(DefaultLogger, ClosedLoggerWritesAndCallsNothing) {
  DefaultLoggerGuard guard;
  StdoutCapture out;
  // The fifth argument asks for a console copy. It is 1 here, so the empty capture shows that a
  // closed logger ignores even an explicit request to print.
  zv_logger_write(zv_logger_default(), __FILE__, __LINE__, 1, 1, "nobody hears %d", 1);
  carvo_default_logger_write(__FILE__, __LINE__, 1, 1, "nor %s", "this");

  // A callback opened and closed again leaves no way out either.
  Sink sink;
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 0), 0);
  carvo_default_logger_close();
  carvo_default_logger_write(__FILE__, __LINE__, 1, 1, "after close");
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(out.finish(), "");
}

TEST(DefaultLogger, FileLinesCarryEveryField) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("carvo.log");
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
  // Taken right before and after the writes, so each stamp has to lie between the two readings, to
  // the second.
  const int before = seconds_of_day_now();
  carvo_default_logger_write("/some/dir/session.cc", 42, 2, 0, "open '%s' failed %d", "x.mp4", -7);
  // Covers two cases at once: backslashes count as path separators, and a message that already
  // ends in a newline gets no second one. The next write shows that an empty message still gives a
  // line holding just "\n".
  carvo_default_logger_write("C:\\src\\win\\input.cc", 7, 4, 0, "ends in newline\n");
  carvo_default_logger_write("plain.cc", 1, 3, 0, "%s", "");
  const int after = seconds_of_day_now();
  carvo_default_logger_close();

  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  struct Want {
    const char* letter;
    const char* file;
    unsigned line;
    const char* text;
  } want[] = {
      {"E", "session.cc", 42, "open 'x.mp4' failed -7\n"},
      {"I", "input.cc", 7, "ends in newline\n"},
      {"W", "plain.cc", 1, "\n"},
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(lines[i]);
    ParsedLine p;
    ASSERT_TRUE(parse_line(lines[i], &p));
    EXPECT_EQ(p.letter, want[i].letter);
    EXPECT_EQ(p.file, want[i].file);
    EXPECT_EQ(p.line, want[i].line);
    EXPECT_EQ(p.text, want[i].text);
    EXPECT_EQ(p.tid, my_tid());
    EXPECT_LT(p.h, 24u);
    EXPECT_LT(p.m, 60u);
    EXPECT_LT(p.s, 61u);
    EXPECT_LT(p.ms, 1000u);
    const int at = (int)(p.h * 3600 + p.m * 60 + p.s);
    // Seconds of the day fall from 86399 to 0 at midnight. When after is the smaller value the
    // range means nothing and is not checked.
    if (after >= before) {  // not across midnight
      EXPECT_GE(at, before);
      EXPECT_LE(at, after);
    }
  }
}

TEST(DefaultLogger, FileIsAppendedToAcrossOpens) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("append.log");
  carvo_test::write_file(path, "earlier content\n");
  // Each round opens and closes the file anew, so an open that truncated, or a close that left
  // bytes behind the last line, would break the count of 1 + 3 lines.
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
    carvo_default_logger_write(__FILE__, 10, 4, 0, "round %d", round);
    carvo_default_logger_close();
  }
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier content\n");
  for (int round = 0; round < 3; round++) {
    ParsedLine p;
    ASSERT_TRUE(parse_line(lines[round + 1], &p)) << lines[round + 1];
    EXPECT_EQ(p.text, "round " + std::to_string(round) + "\n");
  }
}

TEST(DefaultLogger, LevelLettersAndFilter) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("levels.log");
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
  // Has to follow the open, which sets the level to 4 and would undo an earlier call. At 9, all
  // ten levels tried below pass.
  carvo_default_logger_set_level(9);
  EXPECT_EQ(carvo_default_logger_get_level(), 9u);
  // Indexed by level. Levels 0, 8 and 9 lie outside the named range 1 to 7 and share the letter
  // "U".
  const char* letters[] = {"U", "C", "E", "W", "I", "D", "V", "T", "U", "U"};
  for (uint32_t level = 0; level <= 9; level++) {
    carvo_default_logger_write(__FILE__, level, level, 0, "level %u", level);
  }
  carvo_default_logger_set_level(3);
  for (uint32_t level = 1; level <= 7; level++) {
    carvo_default_logger_write(__FILE__, 100 + level, level, 0, "filtered %u", level);
  }
  carvo_default_logger_close();

  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 10u + 3u);
  for (uint32_t level = 0; level <= 9; level++) {
    ParsedLine p;
    ASSERT_TRUE(parse_line(lines[level], &p)) << lines[level];
    EXPECT_EQ(p.letter, letters[level]) << level;
    EXPECT_EQ(p.line, level);
  }
  for (uint32_t level = 1; level <= 3; level++) {
    ParsedLine p;
    // The ten unfiltered lines take indexes 0 to 9, so filtered level 1 is at 9 + 1 = 10 and level
    // 3, the last to pass, at 12.
    ASSERT_TRUE(parse_line(lines[9 + level], &p));
    EXPECT_EQ(p.text, "filtered " + std::to_string(level) + "\n");
  }
}

TEST(DefaultLogger, EveryOpenSetsTheLevelBackToFour) {
  DefaultLoggerGuard guard;
  Sink sink;
  // Set to something other than 4 before the open, so that reading 4 afterwards proves the open
  // changed it.
  carvo_default_logger_set_level(2);
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 0), 0);
  EXPECT_EQ(carvo_default_logger_get_level(), 4u);
  carvo_default_logger_write(__FILE__, 1, 4, 0, "info passes");
  carvo_default_logger_write(__FILE__, 2, 5, 0, "debug does not");
  carvo_default_logger_close();
  // Closing keeps the level as it is.
  carvo_default_logger_set_level(6);
  carvo_default_logger_close();
  EXPECT_EQ(carvo_default_logger_get_level(), 6u);

  std::vector<Captured> got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "info passes\n");
  EXPECT_EQ(zv_logger_get_level(nullptr), 4u);
  zv_logger_set_level(nullptr, 3);  // null-safe
}

TEST(DefaultLogger, CallbackGetsBaseNameAndFinishedText) {
  DefaultLoggerGuard guard;
  Sink sink;
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 0), 0);
  zv_logger_write(zv_logger_default(), "/a/b/c/merge.cc", 77, 3, 0, "merged %d of %d", 1, 2);
  zv_logger_write(zv_logger_default(), "noslash.cc", 5, 2, 0, "x\n");
  // The default-logger wrapper accepts a null path and delivers an empty file name, unlike
  // zv_logger_write below. Of the six writes in this test three arrive.
  carvo_default_logger_write(nullptr, 6, 2, 0, "host gave no path");
  // zv_logger_write itself drops a line without path or format.
  zv_logger_write(zv_logger_default(), nullptr, 6, 2, 0, "dropped");
  zv_logger_write(zv_logger_default(), "f.cc", 6, 2, 0, nullptr);
  zv_logger_write(nullptr, "f.cc", 6, 2, 0, "dropped");
  carvo_default_logger_close();

  std::vector<Captured> got = sink.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].file, "merge.cc");
  EXPECT_EQ(got[0].line, 77u);
  EXPECT_EQ(got[0].level, 3u);
  EXPECT_EQ(got[0].text, "merged 1 of 2\n");
  EXPECT_EQ(got[1].file, "noslash.cc");
  EXPECT_EQ(got[1].text, "x\n");
  EXPECT_EQ(got[2].file, "");
  EXPECT_EQ(got[2].text, "host gave no path\n");
}

// Message lengths around the cut, for both modes: keep is the longest text kept.
struct CutCase {
  int async;
  size_t length;
  // Counts the closing newline, so a five-letter message that fits has a want_length of 6.
  size_t want_length;
  bool dots;
};

class LoggerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(LoggerCut, LongMessagesEndInDotsAndNewline) {
  DefaultLoggerGuard guard;
  const CutCase c = GetParam();
  std::string msg(c.length, '\0');
  // A repeating alphabet instead of one letter, so text that was shifted or had a piece missing
  // from its middle would not match.
  for (size_t i = 0; i < c.length; i++) msg[i] = (char)('a' + i % 26);
  Sink sink;
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, c.async), 0);
  carvo_default_logger_write(__FILE__, 1, 4, 0, "%s", msg.c_str());
  carvo_default_logger_close();
  std::vector<Captured> got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  const std::string& t = got[0].text;
  ASSERT_EQ(t.size(), c.want_length);
  EXPECT_EQ(got[0].length, c.want_length);
  EXPECT_EQ(t.back(), '\n');
  // The part that must equal the message: everything before "..\n" when cut, or before "\n"
  // otherwise. For 8192 letters that is 8191 - 3 = 8188.
  const size_t body = c.dots ? t.size() - 3 : t.size() - 1;
  EXPECT_EQ(t.substr(0, body), msg.substr(0, body));
  if (c.dots) {
    EXPECT_EQ(t.substr(body, 2), "..");
  }
}

// Synchronous text holds at most 8191 characters with its newline. 8190 letters just fit; at 8191
// the newline takes the place of the last letter and no dots appear; from 8192 on the text ends in
// "..\n".
INSTANTIATE_TEST_SUITE_P(Sync, LoggerCut,
                         ::testing::Values(CutCase{0, 0, 1, false}, CutCase{0, 5, 6, false},
                                           CutCase{0, 8189, 8190, false},
                                           CutCase{0, 8190, 8191, false},
                                           CutCase{0, 8191, 8191, false},
                                           CutCase{0, 8192, 8191, true},
                                           CutCase{0, 10000, 8191, true}));
// The same three steps with a smaller limit of 7899: 7898 letters fit whole, 7899 lose the last
// one to the newline, and 7900 get dots.
INSTANTIATE_TEST_SUITE_P(Async, LoggerCut,
                         ::testing::Values(CutCase{1, 0, 1, false}, CutCase{1, 7898, 7899, false},
                                           CutCase{1, 7899, 7899, false},
                                           CutCase{1, 7900, 7899, true},
                                           CutCase{1, 10000, 7899, true}));

TEST(DefaultLogger, LongMessageInTheFileIsCutToo) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("long.log");
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
  const std::string msg(20000, 'q');
  carvo_default_logger_write(__FILE__, 1, 4, 0, "%s", msg.c_str());
  // A short line after the cut one shows that the long message left nothing behind in the file:
  // 8188 letters, two dots and a newline, then a fresh prefix.
  carvo_default_logger_write(__FILE__, 2, 4, 0, "next");
  carvo_default_logger_close();
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  ParsedLine p;
  ASSERT_TRUE(parse_line(lines[0], &p));
  EXPECT_EQ(p.text, std::string(8188, 'q') + "..\n");
  ASSERT_TRUE(parse_line(lines[1], &p));
  EXPECT_EQ(p.text, "next\n");
}

TEST(DefaultLogger, LineThatCannotBeFormattedSendsNothing) {
  // A wide string that the C locale cannot convert makes the formatter fail.
  char probe[16];
  // The test depends on the conversion failing, so it is skipped where the current locale can
  // encode this character.
  if (snprintf(probe, sizeof probe, "%ls", L"\u00e9") >= 0) GTEST_SKIP() << "locale converts";
  for (int async : {0, 1}) {
    SCOPED_TRACE(async);
    DefaultLoggerGuard guard;
    Sink sink;
    ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, async), 0);
    carvo_default_logger_write(__FILE__, 1, 4, 0, "bad %ls", L"\u00e9");
    // A good line follows the bad one to show that a failed format drops just its own line and
    // leaves the logger usable.
    carvo_default_logger_write(__FILE__, 2, 4, 0, "good");
    carvo_default_logger_close();
    std::vector<Captured> got = sink.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "good\n");
  }
  TempDir dir;
  const std::string path = dir.file("fmt.log");
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
  carvo_default_logger_write(__FILE__, 1, 4, 0, "bad %ls", L"\u00e9");
  carvo_default_logger_close();
  EXPECT_EQ(read_file(path), "");
}

TEST(DefaultLogger, ConsoleFlagAlsoPrintsTheLine) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("console.log");
  StdoutCapture out;
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), 0);
  carvo_default_logger_write(__FILE__, 1, 4, 1, "to both");
  carvo_default_logger_write(__FILE__, 2, 4, 0, "file only");
  carvo_default_logger_close();
  const std::string printed = out.finish();

  std::vector<std::string> file_lines = split_lines(read_file(path));
  ASSERT_EQ(file_lines.size(), 2u);
  // Searches for the whole file line, prefix included, so the console copy must carry the same
  // time, thread and position as the one in the file.
  EXPECT_NE(printed.find(file_lines[0]), std::string::npos) << printed;
  EXPECT_EQ(printed.find("file only"), std::string::npos) << printed;
}

// Without a path the flag alone decides: 1 prints every line (from the logger thread),
// 0 leaves a logger with no output.
TEST(DefaultLogger, PathlessOpenPrintsOnlyWithTheFlag) {
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    DefaultLoggerGuard guard;
    StdoutCapture out;
    ASSERT_EQ(carvo_default_logger_open_with_file(nullptr, flag), 0);
    carvo_default_logger_write(__FILE__, 1, 4, 0, "console %d", flag);
    carvo_default_logger_close();
    const std::string printed = out.finish();
    if (!flag) {
      EXPECT_EQ(printed, "");
      continue;
    }
    ParsedLine p;
    std::vector<std::string> lines = split_lines(printed);
    ASSERT_EQ(lines.size(), 1u) << printed;
    ASSERT_TRUE(parse_line(lines[0], &p)) << printed;
    EXPECT_EQ(p.text, "console 1\n");
    // The id is the writer's even when another thread prints the line.
    EXPECT_EQ(p.tid, my_tid());
  }
}

TEST(DefaultLogger, OpenFailuresLeaveTheLoggerClosed) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string bad = dir.file("no/such/dir/x.log");
  StdoutCapture out;
  EXPECT_EQ(carvo_default_logger_open_with_file(bad.c_str(), 0), -7);
  // The same failing path with the flag set: a refused open must not leave the console half of the
  // logger working, which the "lost" line then checks.
  EXPECT_EQ(carvo_default_logger_open_with_file(bad.c_str(), 1), -7);
  carvo_default_logger_write(__FILE__, 1, 1, 0, "lost");
  EXPECT_EQ(out.finish(), "");

  // A log that another appender holds cannot be opened a second time.
  const std::string path = dir.file("held.log");
  zv_logger* other = nullptr;
  ASSERT_EQ(zv_logger_create_with_file(&other, path.c_str(), 0, 0), 0);
  // The path itself is fine and the other logger has just opened it, so -7 here can only come from
  // that logger still holding the file.
  EXPECT_EQ(carvo_default_logger_open_with_file(path.c_str(), 0), -7);
  zv_logger_destroy(other);
}

TEST(Logger, SeparateLoggersAndArgumentChecks) {
  // A made-up non-null value, never dereferenced, so that a create call which fails but still sets
  // the pointer to null can be told from one that leaves it alone. It is set again before each
  // such check.
  zv_logger* l = reinterpret_cast<zv_logger*>(1);
  EXPECT_EQ(zv_logger_create_with_callback(nullptr, &Sink::cb, nullptr, 0), -6);
  EXPECT_EQ(zv_logger_create_with_callback(&l, nullptr, nullptr, 0), -6);
  EXPECT_EQ(zv_logger_create_with_file(nullptr, "x", 0, 0), -6);
  l = reinterpret_cast<zv_logger*>(1);
  EXPECT_EQ(zv_logger_create_with_file(&l, nullptr, 0, 0), -6);
  EXPECT_EQ(l, nullptr);
  TempDir dir;
  l = reinterpret_cast<zv_logger*>(1);
  EXPECT_EQ(zv_logger_create_with_file(&l, dir.file("a/b.log").c_str(), 0, 0), -7);
  EXPECT_EQ(l, nullptr);

  for (int async : {0, 1}) {
    Sink sink;
    ASSERT_EQ(zv_logger_create_with_callback(&l, &Sink::cb, &sink, async), 0);
    zv_logger_write(l, "x/own.cc", 3, 2, 0, "own %d", async);
    // The default logger is untouched by it.
    zv_logger_write(zv_logger_default(), "x/own.cc", 3, 2, 0, "default");
    // Destroying comes before take(): in the asynchronous round the line may still be queued, and
    // destroy has to deliver it first.
    zv_logger_destroy(l);
    std::vector<Captured> got = sink.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "own " + std::to_string(async) + "\n");
  }
  zv_logger_destroy(nullptr);
  zv_logger_close(nullptr);
  EXPECT_EQ(zv_logger_init(nullptr, 0, 0), -6);
  EXPECT_EQ(zv_logger_open_file(nullptr, nullptr, 0, 0), -6);
}

TEST(LoggerAsync, CallbackRunsOnTheLoggerThreadInOrder) {
  DefaultLoggerGuard guard;
  Sink sink;
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 1), 0);
  for (int i = 0; i < 500; i++) carvo_default_logger_write("dir/async.cc", i, 4, 0, "n=%d", i);
  // Waits until the queue is empty. Reading the sink earlier could find fewer than 500 lines.
  carvo_default_logger_close();
  std::vector<Captured> got = sink.take();
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; i++) {
    EXPECT_EQ(got[i].text, "n=" + std::to_string(i) + "\n");
    EXPECT_EQ(got[i].line, (uint32_t)i);
    EXPECT_EQ(got[i].file, "async.cc");
    EXPECT_EQ(got[i].thread, "logger");
  }
}

TEST(LoggerAsync, FileLinesKeepTheWritersThreadAndTime) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string path = dir.file("async.log");
  ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 1), 0);
  // Started after the open and still expected to see the line, so the console copy has to go to
  // whatever descriptor 1 is at the time of writing.
  StdoutCapture out;  // the flag also turns the console on
  carvo_default_logger_write("/x/y/worker.cc", 12, 3, 0, "from %s", "writer");
  carvo_default_logger_close();
  const std::string printed = out.finish();
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  ParsedLine p;
  ASSERT_TRUE(parse_line(lines[0], &p)) << lines[0];
  EXPECT_EQ(p.letter, "W");
  EXPECT_EQ(p.file, "worker.cc");
  EXPECT_EQ(p.line, 12u);
  EXPECT_EQ(p.tid, my_tid());  // the writer's, not the logger thread's
  EXPECT_EQ(p.text, "from writer\n");
  EXPECT_NE(printed.find(lines[0]), std::string::npos);
}

// Many writers at once; the close right after them loses no line and keeps each
// writer's order.
TEST(LoggerAsyncStress, ManyWritersThenCloseLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // Round 0 goes through the callback and round 1 through a file. Both end up as a plain list of
  // texts, so one check serves the two.
  for (int to_file : {0, 1}) {
    SCOPED_TRACE(to_file);
    DefaultLoggerGuard guard;
    TempDir dir;
    const std::string path = dir.file("stress.log");
    Sink sink;
    if (to_file) {
      // The flag also echoes to the console: keep that out of the test output.
      StdoutCapture out;
      ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 1), 0);
      out.finish();
    } else {
      ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 1), 0);
    }
    StdoutCapture out;
    std::vector<std::thread> writers;
    // Writers spin on this until all eight exist; without it the first could be done before the
    // last starts and there would be little contention.
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([t, &go] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kLines; i++) {
          // Thread and index are part of the text, so each of the 8 * 2000 = 16000 lines can be
          // traced to its writer afterwards.
          carvo_default_logger_write("stress.cc", t, 4, 0, "t%d i%d", t, i);
        }
      });
    }
    go = 1;
    for (auto& w : writers) w.join();
    carvo_default_logger_close();
    out.finish();

    std::vector<std::string> texts;
    if (to_file) {
      for (const std::string& l : split_lines(read_file(path))) {
        ParsedLine p;
        ASSERT_TRUE(parse_line(l, &p)) << l;
        texts.push_back(p.text);
      }
    } else {
      for (const Captured& c : sink.take()) texts.push_back(c.text);
    }
    ASSERT_EQ(texts.size(), (size_t)kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const std::string& text : texts) {
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(text.c_str(), "t%d i%d", &t, &i), 2) << text;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      ASSERT_EQ(i, next[t]) << "thread " << t;
      next[t]++;
    }
  }
}

TEST(DefaultLogger, OpeningAgainClosesTheEarlierOutputFirst) {
  DefaultLoggerGuard guard;
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log");
  StdoutCapture out;
  ASSERT_EQ(carvo_default_logger_open_with_file(a.c_str(), 1), 0);
  carvo_default_logger_write(__FILE__, 1, 4, 0, "to a");
  // No close in between: the open itself has to finish a.log, including the line its asynchronous
  // logger may still have queued.
  ASSERT_EQ(carvo_default_logger_open_with_file(b.c_str(), 0), 0);
  carvo_default_logger_write(__FILE__, 2, 4, 0, "to b");
  Sink sink;
  ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 0), 0);
  carvo_default_logger_write(__FILE__, 3, 4, 0, "to the callback");
  carvo_default_logger_close();
  out.finish();

  // Each earlier file was finished (cut to its lines, its lock given up) when replaced.
  std::vector<std::string> la = split_lines(read_file(a)), lb = split_lines(read_file(b));
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_NE(la[0].find("|to a\n"), std::string::npos);
  EXPECT_NE(lb[0].find("|to b\n"), std::string::npos);
  zv_logger* again = nullptr;
  // Succeeds only if a.log was given up; a file still held gives -7, as the open-failure test
  // shows.
  ASSERT_EQ(zv_logger_create_with_file(&again, a.c_str(), 0, 0), 0);
  zv_logger_destroy(again);
  std::vector<Captured> got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "to the callback\n");
}

namespace {
// Atomic because the callback raises it on the logger thread while the test reads it from its own.
std::atomic<int> g_close_calls{0};
void closing_cb(void*, uint32_t, const char*, uint32_t, const char*, uint32_t) {
  g_close_calls++;
  carvo_default_logger_close();  // a host mistake that must not hang or crash
}
}  // namespace

TEST(LoggerAsync, CloseFromTheCallbackIsRefused) {
  DefaultLoggerGuard guard;
  g_close_calls = 0;
  // With the asynchronous flag the callback runs on the logger thread, so a close that waited for
  // that thread from inside it would wait for itself.
  ASSERT_EQ(carvo_default_logger_open_with_callback(&closing_cb, nullptr, 1), 0);
  carvo_default_logger_write(__FILE__, 1, 4, 0, "first");
  carvo_default_logger_write(__FILE__, 2, 4, 0, "second");
  carvo_default_logger_close();
  // Both lines were delivered, so the close made during "first" did not stop the logger; the
  // test's own close is the one that ended it.
  EXPECT_EQ(g_close_calls.load(), 2);
}

TEST(DefaultLogger, TerminalGetsLevelColoursSetBackAfterEachLine) {
  // Colours depend on standard output being a terminal: the capture file in the pathless test gets
  // lines that parse without any escape codes. A pseudo-terminal gives the logger a terminal whose
  // output can be read back from the master side.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  // Raw mode turns off output processing. Otherwise the terminal would send "\n" as "\r\n" and the
  // searches for "|red\n" would fail.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  fflush(stdout);
  const int saved = dup(1);
  dup2(slave, 1);
  {
    DefaultLoggerGuard guard;
    ASSERT_EQ(carvo_default_logger_open_with_file(nullptr, 1), 0);
    carvo_default_logger_write(__FILE__, 1, 2, 0, "red");
    carvo_default_logger_write(__FILE__, 2, 3, 0, "yellow");
    carvo_default_logger_close();
  }
  // Standard output is put back before any assertion on the result, so a failure message goes to
  // the real output and not into the pseudo-terminal.
  dup2(saved, 1);
  close(saved);
  std::string got;
  char buf[4096];
  // A blocking read would hang if the expected text never came. This way the loop gives up after
  // 100 tries with 10 ms pauses, about one second.
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (int tries = 0; tries < 100 && got.find("yellow") == std::string::npos; tries++) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, (size_t)n);
    } else {
      usleep(10000);
    }
  }
  close(slave);
  close(master);
  // 91 and 93 are the standard bright red and bright yellow codes and 0 the reset. The reset is
  // expected after the newline, before anything else is printed.
  const size_t red = got.find("\x1b[91m");
  const size_t yellow = got.find("\x1b[93m");
  ASSERT_NE(red, std::string::npos) << got;
  ASSERT_NE(yellow, std::string::npos) << got;
  EXPECT_LT(red, got.find("|red\n"));
  EXPECT_NE(got.find("|red\n\x1b[0m"), std::string::npos);
  EXPECT_NE(got.find("|yellow\n\x1b[0m"), std::string::npos);
}

TEST(LoggerAsync, OpenWriteCloseCyclesLeaveNothingAllocated) {
  TempDir dir;
  const std::string path = dir.file("leak.log");
  carvo_test::CountingAllocator counting;
  for (int round = 0; round < 3; round++) {
    DefaultLoggerGuard guard;
    StdoutCapture out;
    Sink sink;
    ASSERT_EQ(carvo_default_logger_open_with_file(path.c_str(), 1), 0);
    for (int i = 0; i < 50; i++) carvo_default_logger_write(__FILE__, i, 4, 0, "file %d", i);
    carvo_default_logger_close();
    ASSERT_EQ(carvo_default_logger_open_with_callback(&Sink::cb, &sink, 1), 0);
    for (int i = 0; i < 50; i++) carvo_default_logger_write(__FILE__, i, 4, 0, "cb %d", i);
    carvo_default_logger_close();
    zv_logger* own = nullptr;
    // Opens the file that the default logger closed earlier in this round, so a lock left behind
    // would fail here as well as a leak below.
    ASSERT_EQ(zv_logger_create_with_file(&own, path.c_str(), 0, 0), 0);
    zv_logger_write(own, __FILE__, 1, 4, 0, "own");
    zv_logger_destroy(own);
    EXPECT_EQ(sink.take().size(), 50u);
  }
  EXPECT_EQ(counting.live(), 0);
  // Guards the check above: zero live blocks would prove nothing if the logger had never used the
  // counted allocator.
  EXPECT_GT(counting.total(), 0);
  // Each round adds 50 lines from the default logger and one from own, 153 in all; the callback
  // lines do not go to the file.
  EXPECT_EQ(split_lines(read_file(path)).size(), 3u * 51u);
}
