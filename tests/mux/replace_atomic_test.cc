// The replacement of the output killed at each of its steps (a preload library kills the
// example host program right before or right after every move, link, sync and removal in
// the output's folder): after every kill the output path holds the complete old MP4 or
// the complete new one, and a rerun leaves nothing but the output.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_util.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using carvo_test::file_exists;
using carvo_test::list_dir;
using carvo_test::mux_tool;
using carvo_test::read_file;
using carvo_test::Recording;
using carvo_test::TempDir;
using carvo_test::write_file;

struct Child {
  int status = 0;
  bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the example host over the recording with the preload library and extra settings.
Child run_mux(const Recording& rec, const std::string& out, const std::vector<std::string>& env_extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("LD_PRELOAD=", 0) == 0 || kv.rfind("CARVO_KILL_", 0) == 0 || kv.rfind("ASAN_OPTIONS=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back(std::string("LD_PRELOAD=") + CARVO_KILL_SHIM);
  // The preload library comes before the sanitizer runtime in instrumented builds.
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  for (const auto& kv : env_extra) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  Child c;
  c.status = -1;
  pid_t pid = carvo_test::spawn_mux_quiet(carvo_test::mux_args(rec, out), envp.data());
  if (pid > 0) {
    while (waitpid(pid, &c.status, 0) < 0 && errno == EINTR) {
    }
  }
  return c;
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool is_complete_new_mp4(const std::string& path) {
  return carvo_test::probe_streams(path).size() == 2 && carvo_test::decode_errors(path).empty();
}

struct Scenario {
  const char* name;
  bool old_output;         // an earlier output sits at the path
  bool no_renameat2;       // the file system refuses the non-replacing rename's flag
  std::vector<const char*> must_see;  // calls the replacement must make
};

class FaultKillReplace : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultKillReplace, EveryStepLeavesACompleteOutput) {
  const Scenario& sc = GetParam();
  ASSERT_TRUE(file_exists(mux_tool())) << mux_tool();
  TempDir dir;
  Recording rec = carvo_test::make_recording(dir.path());
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const std::string watched = real_path(dir.file("out"));
  const std::string out = watched + "/out.mp4";
  const std::string old_bytes = read_file(carvo_test::mp4_h264_bframes_aac());
  std::vector<std::string> base_env = {"CARVO_KILL_DIR=" + watched};
  if (sc.no_renameat2) base_env.push_back("CARVO_KILL_NO_RENAMEAT2=1");

  auto reset = [&] {
    for (const auto& n : list_dir(watched)) unlink((watched + "/" + n).c_str());
    if (sc.old_output) write_file(out, old_bytes);
  };

  // A traced run lists the steps.
  reset();
  const std::string trace = dir.file("trace.txt");
  std::vector<std::string> env = base_env;
  env.push_back("CARVO_KILL_TRACE=" + trace);
  Child clean = run_mux(rec, out, env);
  ASSERT_TRUE(clean.succeeded()) << "status " << clean.status;
  ASSERT_TRUE(is_complete_new_mp4(out));
  const std::vector<std::string> steps = lines_of(read_file(trace));
  SCOPED_TRACE("steps:\n" + read_file(trace));
  for (const char* call : sc.must_see) {
    bool seen = false;
    for (const auto& s : steps) seen = seen || s.find(std::string(" ") + call + " ") != std::string::npos;
    EXPECT_TRUE(seen) << call;
  }

  for (size_t i = 1; i <= steps.size(); ++i) {
    for (const char* when : {"before", "after"}) {
      const std::string what = steps[i - 1] + " (" + when + ")";
      SCOPED_TRACE(what);
      reset();
      env = base_env;
      env.push_back("CARVO_KILL_AT=" + std::to_string(i) + ":" + when);
      Child c = run_mux(rec, out, env);
      ASSERT_TRUE(c.killed()) << "status " << c.status;
      // The old output whole, or the new one whole; without an old one, nothing or the new.
      if (file_exists(out)) {
        if (!(sc.old_output && read_file(out) == old_bytes)) {
          EXPECT_TRUE(is_complete_new_mp4(out));
        }
      } else {
        EXPECT_FALSE(sc.old_output) << "the output is gone";
      }
      for (const auto& n : list_dir(watched))
        EXPECT_TRUE(n == "out.mp4" || n == "out.mp4.tmp") << n;
      // A rerun reclaims whatever the kill left and leaves the output alone.
      Child again = run_mux(rec, out, base_env);
      ASSERT_TRUE(again.succeeded()) << "rerun status " << again.status;
      EXPECT_TRUE(is_complete_new_mp4(out));
      EXPECT_EQ(list_dir(watched), std::vector<std::string>{"out.mp4"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FaultKillReplace,
    ::testing::Values(Scenario{"OverAnOldOutput", true, false, {"fsync", "rename"}},
                      Scenario{"NoOutputYet", false, false, {"fsync", "renameat2"}},
                      Scenario{"NoOutputYetWithoutTheRenameFlag", false, true, {"fsync", "link", "unlink"}}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
