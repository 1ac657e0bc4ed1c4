// A multiplexing run in a child process (the example host program) killed with SIGKILL
// at random moments: the output that was already there is intact after every kill, and
// a run that follows succeeds with an MP4 that ffprobe reads.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_util.h"
#include "support/test_util.h"

namespace {

using carvo_test::file_exists;
using carvo_test::list_dir;
using carvo_test::mux_tool;
using carvo_test::read_file;
using carvo_test::Recording;
using carvo_test::TempDir;
using carvo_test::write_file;
using Clock = std::chrono::steady_clock;

constexpr const char* kOldOutput = "an output of an earlier run that a crash may not touch\n";

pid_t spawn_mux(const Recording& rec, const std::string& out) {
  return carvo_test::spawn_mux_quiet(carvo_test::mux_args(rec, out));
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Names the output folder may hold besides the output: the killed run's temporary file.
bool only_output_and_temp(const std::string& dir) {
  for (const auto& n : list_dir(dir))
    if (n != "out.mp4" && n != "out.mp4.tmp") return false;
  return true;
}

// A run to its end, watching for the moment the output is replaced (another file, or
// other bytes); the kills aim at the run before it.
struct WatchedRun {
  int status = 0;
  long replace_us = -1;
};

WatchedRun run_watched(const Recording& rec, const std::string& out) {
  WatchedRun w;
  struct stat before;
  const bool had = stat(out.c_str(), &before) == 0;
  auto t0 = Clock::now();
  pid_t pid = spawn_mux(rec, out);
  if (pid <= 0) return w;
  for (;;) {
    pid_t done = waitpid(pid, &w.status, WNOHANG);
    long now_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    struct stat st;
    if (w.replace_us < 0 && stat(out.c_str(), &st) == 0 &&
        (!had || st.st_ino != before.st_ino || st.st_size != before.st_size))
      w.replace_us = now_us;
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return w;
}

TEST(FaultKill, KilledRunsNeverTouchTheOutput) {
  ASSERT_TRUE(file_exists(mux_tool())) << "build the example host program first: " << mux_tool();
  TempDir dir;
  Recording rec = carvo_test::make_recording(dir.path());
  std::string out_dir = dir.file("out");
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  std::string out = out_dir + "/out.mp4";

  // A clean run gives the span over which to aim the kills.
  write_file(out, kOldOutput);
  WatchedRun clean = run_watched(rec, out);
  ASSERT_GT(clean.replace_us, 0);
  const long clean_us = clean.replace_us;
  ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0)
      << "status " << clean.status;
  ASSERT_FALSE(carvo_test::probe_streams(out).empty());

  unsigned seed = std::random_device{}();
  if (const char* s = getenv("CARVO_KILL_SEED")) seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  // Each round is a killed run, a rerun and a probe: keep the whole test well under a minute.
  int rounds = static_cast<int>(std::clamp<long>(25000000L / (3 * clean_us + 100000), 8, 40));
  SCOPED_TRACE("CARVO_KILL_SEED=" + std::to_string(seed) + ", output replaced after " +
               std::to_string(clean_us) + " us, " + std::to_string(rounds) + " rounds");

  // The span follows the load: every rerun measures it again, and a round whose kill came
  // after the replacement is tried again with a kill twice as early.
  constexpr int kTries = 6;
  long span_us = clean_us;
  int killed = 0;
  int replaced = 0;
  int before = 0;  // kills that came while the old output still stood
  for (int i = 0; i < rounds; i++) {
    long wait = std::uniform_int_distribution<long>(0, span_us + span_us / 10)(rng);
    for (int t = 0; t < kTries; t++, wait /= 2) {
      std::string what = "round " + std::to_string(i) + " try " + std::to_string(t) +
                         ", kill after " + std::to_string(wait) + " us";
      write_file(out, kOldOutput);
      pid_t pid = spawn_mux(rec, out);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      kill(pid, SIGKILL);
      int status = wait_status(pid);
      if (WIFSIGNALED(status)) killed++;
      else
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
      ASSERT_TRUE(file_exists(out)) << what << ": the output is gone (left: "
                                    << testing::PrintToString(list_dir(out_dir)) << ")";
      EXPECT_TRUE(only_output_and_temp(out_dir))
          << what << ": " << testing::PrintToString(list_dir(out_dir));
      // Either the old output, or (the kill came after the replacement) the whole new one.
      const bool old_stands = read_file(out) == kOldOutput;
      if (!old_stands) {
        replaced++;
        EXPECT_EQ(carvo_test::probe_streams(out).size(), 2u) << what;
        EXPECT_EQ(carvo_test::decode_errors(out), "") << what;
      } else if (WIFSIGNALED(status)) {
        before++;
      }

      // Whatever the kill left behind, the next run succeeds.
      WatchedRun rerun = run_watched(rec, out);
      ASSERT_TRUE(WIFEXITED(rerun.status) && WEXITSTATUS(rerun.status) == 0)
          << what << ": rerun status " << rerun.status;
      EXPECT_EQ(carvo_test::probe_streams(out).size(), 2u) << what;
      EXPECT_EQ(list_dir(out_dir), std::vector<std::string>{"out.mp4"}) << what;
      if (rerun.replace_us > 0) span_us = rerun.replace_us;
      if (old_stands) break;
    }
  }
  printf("%d rounds: %d killed, %d runs replaced the output, %d kills before it\n", rounds,
         killed, replaced, before);
  // Enough kills must land before the replacement, or the test shows nothing.
  EXPECT_GT(before, rounds / 4) << killed << " killed, " << replaced << " replaced";
}

}  // namespace
