// One output, one writer: a second session on an output whose temporary file another
// session (in this process or another) holds is refused at open and touches nothing of
// the first; the first finishes with a playable output and nothing else remains.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/libcarvo/libcarvo.h"
#include "support/fault_util.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using namespace carvo_test;

const char kOld[] = "an earlier output";

TEST(OneWriter, SecondSessionInTheSameProcessIsRefused) {
  TempDir dir;
  Recording rec = make_recording(dir.path());
  const std::string out = dir.file("out.mp4");
  write_file(out, kOld);
  carvo_session* first = nullptr;
  ASSERT_EQ(carvo_open(&first, out.c_str(), 0), 0);
  {
    LogCapture logs;
    carvo_session* second = nullptr;
    EXPECT_EQ(carvo_open(&second, out.c_str(), 0), -2);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(logs.contains("is in use by another session"));
    // The refused session neither emptied nor removed the first one's file.
    EXPECT_TRUE(file_exists(out + ".tmp"));
    EXPECT_EQ(read_file(out), kOld);
  }
  carvo_input* video = nullptr;
  carvo_input* audio = nullptr;
  ASSERT_EQ(carvo_file_input_open(&video, rec.video.c_str(), rec.video_index.c_str(), 1), 0);
  ASSERT_EQ(carvo_file_input_open(&audio, rec.audio.c_str(), rec.audio_index.c_str(), 1), 0);
  carvo_add_input(first, video);
  carvo_add_input(first, audio);
  carvo_input_close(&video);
  carvo_input_close(&audio);
  EXPECT_EQ(carvo_start(first, nullptr, nullptr), 0);
  carvo_close(&first);
  EXPECT_EQ(probe_streams(out).size(), 2u);
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"audio.index", "out.mp4", "video.index"}));
  // Once the first is closed the output is free again.
  EXPECT_EQ(mux_recording(rec, out), 0);
}

TEST(OneWriter, TemporaryFileLeftByACrashIsReclaimed) {
  TempDir dir;
  Recording rec = make_recording(dir.path());
  const std::string out = dir.file("out.mp4");
  write_file(out + ".tmp", "half a recording from a run that crashed");
  EXPECT_EQ(mux_recording(rec, out), 0);
  EXPECT_EQ(probe_streams(out).size(), 2u);
  EXPECT_FALSE(file_exists(out + ".tmp"));
}

// Whether some process holds an exclusive flock on the file, read from /proc/locks so that
// looking takes no lock of its own.
bool exclusively_locked(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, where;
    if (!(in >> id >> kind >> mode >> access >> pid >> where)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    if (where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
      return true;
  }
  return false;
}

pid_t spawn_growing_mux(const Recording& rec, const std::string& out) {
  return carvo_test::spawn_mux_quiet(
      carvo_test::mux_args(rec, out, {"--growing", "--idle-ms", "60000"}));
}

TEST(OneWriter, SessionInAnotherProcessKeepsTheOutput) {
  TempDir dir;
  Recording rec = make_recording(dir.path());
  const std::string out = dir.file("out.mp4");
  write_file(out, kOld);
  // The other process records "live" (its inputs stay growing until it is signalled).
  pid_t pid = spawn_growing_mux(rec, out);
  ASSERT_GT(pid, 0);
  // Its session holds the temporary file from its open on. Wait for that lock without
  // taking it: a probing session of ours could itself refuse the other process's open.
  bool held = false;
  int early = -1;
  for (int i = 0; i < 6000 && !held; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      early = status;
      break;
    }
    held = exclusively_locked(out + ".tmp");
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!held && early < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(early, -1) << "the other process ended early, status " << early;
  ASSERT_TRUE(held) << "the other process never held the output";
  carvo_session* mine = nullptr;
  EXPECT_EQ(carvo_open(&mine, out.c_str(), 0), -2);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(read_file(out), kOld);
  // Completing its inputs lets it finish; its output is whole and nothing else is left.
  kill(pid, SIGINT);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(probe_streams(out).size(), 2u);
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"audio.index", "out.mp4", "video.index"}));
}

}  // namespace
