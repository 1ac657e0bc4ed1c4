// A C program linked against the shared library drives the exported logger functions,
// the way a host does.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

using carvo_test::read_file;
using carvo_test::run_cmd;
using carvo_test::shell_quote;
using carvo_test::TempDir;

namespace {

// Each check in main has its own exit code, so a failed run names the step that broke. The first
// half logs to the file given as argument, once through the variadic call and once through a
// va_list, then lowers the level to 2 so that a level 3 line is dropped. The second half logs
// through a callback and expects level 4 after opening. The path must arrive as "cb.c", cut at
// backslashes, and the length as 14: 13 characters and the newline, without the terminator.
const char kHost[] = R"(#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "libcarvo.h"

static unsigned calls, got_level, got_line, got_len;
static char got_file[64], got_text[64];
static void *got_user;

static void on_line(void *user, uint32_t level, const char *file, uint32_t line,
                    const char *text, uint32_t length) {
  calls++;
  got_user = user;
  got_level = level;
  got_line = line;
  got_len = length;
  snprintf(got_file, sizeof got_file, "%s", file);
  snprintf(got_text, sizeof got_text, "%s", text);
}

static void log_varg(unsigned level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  carvo_default_logger_write_varg("src/c/host.c", 7, level, 0, fmt, ap);
  va_end(ap);
}

int main(int argc, char **argv) {
  int user = 0;
  if (argc < 2) return 1;
  if (carvo_default_logger_open_with_file(argv[1], 0) != 0) return 2;
  carvo_default_logger_write("/x/y/host.c", 42, 2, 0, "from C %d %s", 5, "ok");
  log_varg(3, "varg %u", 9u);
  carvo_default_logger_set_level(2);
  if (carvo_default_logger_get_level() != 2) return 3;
  log_varg(3, "filtered out");
  carvo_default_logger_close();

  if (carvo_default_logger_open_with_callback(on_line, &user, 1) != 0) return 4;
  if (carvo_default_logger_get_level() != 4) return 5;
  carvo_default_logger_write("a\\b\\cb.c", 11, 4, 0, "%s", "callback line");
  carvo_default_logger_close();
  if (calls != 1 || got_user != &user || got_level != 4 || got_line != 11) return 6;
  if (strcmp(got_file, "cb.c") != 0 || strcmp(got_text, "callback line\n") != 0) return 7;
  if (got_len != 14) return 8;
  return 0;
}
)";

// Each line keeps its newline, so the comparisons also prove that it was written. A last piece
// without one is still returned: "a\nb" gives "a\n" and "b". An empty string gives no lines.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size() - 1;
    out.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(LoggerFromC, ExportsOpenWriteFilterAndClose) {
  TempDir dir;
  std::string exe;
  carvo_test::CmdResult cc = carvo_test::build_c_host(kHost, dir.path(), &exe);
  ASSERT_EQ(cc.status, 0) << cc.output;

  const std::string log = dir.file("host.log");
  // The file has content before the host opens it, which shows that opening appends and does not
  // truncate.
  carvo_test::write_file(log, "kept\n");
  carvo_test::CmdResult r = run_cmd(shell_quote(exe) + " " + shell_quote(log));
  ASSERT_EQ(r.status, 0) << r.output;

  std::vector<std::string> lines = lines_of(read_file(log));
  // One old line and two logged ones; the filtered message would make a fourth.
  ASSERT_EQ(lines.size(), 3u) << read_file(log);
  EXPECT_EQ(lines[0], "kept\n");
  struct Want {
    char letter;
    const char* where;
    const char* text;
  } want[] = {{'E', "host.c:42", "from C 5 ok\n"}, {'W', "host.c:7", "varg 9\n"}};
  for (int i = 0; i < 2; i++) {
    const std::string& l = lines[i + 1];
    SCOPED_TRACE(l);
    unsigned h, m, s, ms;
    char letter = 0;
    // Stays -1 unless the whole pattern matches up to the last bar, because %n stores the position
    // only when it is reached and does not count towards the 5 conversions.
    int used = -1;
    ASSERT_EQ(sscanf(l.c_str(), "%2u:%2u:%2u.%3u|%c|%n", &h, &m, &s, &ms, &letter, &used), 5);
    // "12:34:56.789|E|" is 15 characters. A field without its leading zero would make it shorter
    // even though the scan accepts it.
    EXPECT_EQ(used, 15);
    EXPECT_EQ(letter, want[i].letter);
    const std::string rest = l.substr(15);
    ASSERT_EQ(rest.compare(0, strlen(want[i].where), want[i].where), 0);
    // "host.c:42" is 9 characters, so with the separator skipped the thread id starts at 10.
    const size_t tid_start = strlen(want[i].where) + 1;
    const size_t tid_end = rest.find('|', tid_start);
    ASSERT_NE(tid_end, std::string::npos);
    EXPECT_GT(tid_end, tid_start);
    // The first character that is not an upper-case hex digit must be the bar, so the id holds
    // nothing else.
    EXPECT_EQ(rest.find_first_not_of("0123456789ABCDEF", tid_start), tid_end);
    EXPECT_EQ(rest.substr(tid_end + 1), want[i].text);
  }
}
