/*
 * Checks the base log functions by what reaches standard output or an installed hook. The hook and
 * the level are shared by the whole process, so the fixture puts both back (no hook, level 4)
 * around each test. Output tests run their writes inside stdout_of, hook tests read what hook()
 * stored in g_lines, and the last test forks children whose standard output is broken or closed.
 */
#include "base/zv_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Line {
  uint32_t level;
  std::string file;
  const void* third;
  uint32_t line;
  std::string text;
  int length;
};
std::vector<Line> g_lines;

void hook(uint32_t level, const char* file, const void* third, uint32_t line, const char* text, int length) {
  g_lines.push_back({level, file, third, line, text, length});
}

class BaseLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zv_log_set_hook(nullptr);
    zv_log_set_level(4);
  }
  void TearDown() override {
    zv_log_set_hook(nullptr);
    zv_log_set_level(4);
  }
};

std::string stdout_of(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST_F(BaseLog, WithoutHookLinesGoToStandardOutputUnformattedTwice) {
  std::string out = stdout_of([] {
    // The argument itself holds "%d". Were the finished text used as a format again, that "%d"
    // would be expanded and the line would no longer match.
    zv_log_write("/src/a.cc", 7, "f", 3, 0, "%s", "value %d stays");
    zv_log_write("/src/a.cc", 8, "f", 4, 0, "n=%d", 5);
  });
  EXPECT_EQ(out, "value %d stays\nn=5\n");
}

TEST_F(BaseLog, LinesAboveTheLevelOrWithoutPathOrFormatAreDropped) {
  std::string out = stdout_of([] {
    // Level 5 is above the fixture's 4. The next two lines use level 2, which would pass, so only
    // the null path or null format can drop them.
    zv_log_write("/src/a.cc", 1, "f", 5, 0, "debug");
    zv_log_write(nullptr, 1, "f", 2, 0, "no path");
    zv_log_write("/src/a.cc", 1, "f", 2, 0, nullptr);
  });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(zv_log_level_enabled(5));
  EXPECT_TRUE(zv_log_check_level(4));
  EXPECT_EQ(zv_log_set_level(5), 0);
  EXPECT_EQ(zv_log_get_level(), 5u);
  EXPECT_EQ(zv_log_current_level(), 5u);
  out = stdout_of([] { zv_log_write("/src/a.cc", 1, "f", 5, 0, "debug"); });
  EXPECT_EQ(out, "debug\n");
  for (uint32_t bad : {0u, 7u, 100u}) EXPECT_EQ(zv_log_set_level(bad), -104) << bad;
  EXPECT_EQ(zv_log_get_level(), 5u);
  EXPECT_TRUE(zv_log_not_ready());
}

TEST_F(BaseLog, HookGetsTheMessageAloneWithTheFullPath) {
  zv_log_set_hook(hook);
  std::string out = stdout_of([] { zv_log_write("/very/long/path/to/h2645_util.cc", 321, "find", 2, 0, "count:%d", 12); });
  EXPECT_EQ(out, "");  // the hook replaces standard output
  ASSERT_EQ(g_lines.size(), 1u);
  const Line& l = g_lines[0];
  EXPECT_EQ(l.level, 2u);
  EXPECT_EQ(l.file, "/very/long/path/to/h2645_util.cc");
  EXPECT_EQ(l.third, nullptr);
  EXPECT_EQ(l.line, 321u);
  EXPECT_EQ(l.text, "count:12");
  EXPECT_EQ(l.length, 8);
  zv_log_write("/x.cc", 1, "f", 6, 0, "too verbose");
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(BaseLog, LongMessagesAreCut) {
  // stdout_of takes a plain function pointer, so its lambdas cannot capture; a static string is
  // still reachable from them.
  static const std::string big(20000, 'x');
  zv_log_set_hook(hook);
  zv_log_write("/x.cc", 1, "f", 3, 0, "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.size(), 16383u);
  EXPECT_EQ(g_lines[0].length, 20000);  // the formatted length, beyond what the text holds
  zv_log_set_hook(nullptr);
  std::string out = stdout_of([] { zv_log_write("/x.cc", 1, "f", 3, 0, "%s", big.c_str()); });
  // Without a hook the cut comes earlier: 4095 characters and then the newline, against 16383 with
  // one.
  EXPECT_EQ(out, std::string(4095, 'x') + "\n");
}

// Runs fn in a child whose standard output is `setup`'s doing; true when it exited 0
// rather than being killed by a signal.
bool child_survives(void (*setup)(), int* term_signal) {
  // Text still buffered here would be copied into the child by fork and could be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // the default action kills: what a host has unless it opts out
    setup();
    for (int i = 0; i < 50; i++) zv_log_write("/x.cc", 1, "f", 3, 0, "line %d", i);
    // The SIGPIPE the writes raised must not be left pending for the host either.
    sigset_t pending;
    sigpending(&pending);
    // Exit code 3 means a SIGPIPE was left pending and 2 that pipe() failed; the parent accepts
    // only 0.
    _exit(sigismember(&pending, SIGPIPE) ? 3 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BaseLog, BrokenOrClosedStandardOutputNeverKillsTheProcess) {
  int sig = 0;
  EXPECT_TRUE(child_survives([] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);  // nobody will ever read: every write raises SIGPIPE
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
  }, &sig)) << "killed by signal " << sig;
  EXPECT_TRUE(child_survives([] { close(STDOUT_FILENO); }, &sig)) << "killed by signal " << sig;
}

}  // namespace
