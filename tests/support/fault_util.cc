/*
 * Builds an indexed recording from the fixtures and muxes it, either in this process through the
 * session API or in a child process running the example host. The Recording from make_recording
 * feeds both ways: mux_recording takes it directly, while mux_args turns it into the argument list
 * for spawn_mux_quiet. Folder listings let a test compare what a run left behind.
 */
#include "support/fault_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>

#include <algorithm>

#include "modules/libcarvo/libcarvo.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

extern char** environ;

namespace carvo_test {

Recording make_recording(const std::string& dir) {
  Recording rec;
  rec.video = h264_annexb();
  rec.audio = aac_adts();
  rec.video_index = dir + "/video.index";
  rec.audio_index = dir + "/audio.index";
  write_file(rec.video_index, raw_index_for(packet_spans(rec.video), 2, 1000.0 / 30.0));
  // An AAC packet of 1024 samples at 48 samples per millisecond lasts 21.33 ms, so the index gets
  // the times 0, 21, 42 and so on.
  write_file(rec.audio_index, raw_index_for(packet_spans(rec.audio), 1, 1024.0 / 48.0));
  return rec;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting is what makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

int mux_recording(const Recording& rec, const std::string& output) {
  carvo_input* video = nullptr;
  carvo_input* audio = nullptr;
  carvo_session* session = nullptr;
  // Each step runs only while r is 0, so the first failure is the code returned. The stop and
  // close calls below run on every path, and their results do not replace r.
  int r = carvo_file_input_open(&video, rec.video.c_str(), rec.video_index.c_str(), 1);
  if (r == 0) r = carvo_file_input_open(&audio, rec.audio.c_str(), rec.audio_index.c_str(), 1);
  if (r == 0) r = carvo_open(&session, output.c_str(), 0);
  if (r == 0) r = carvo_add_input(session, video);
  if (r == 0) r = carvo_add_input(session, audio);
  if (r == 0) r = carvo_start(session, nullptr, nullptr);
  carvo_stop(session, -1);
  carvo_close(&session);
  carvo_input_close(&video);
  carvo_input_close(&audio);
  return r;
}

std::string mux_tool() { return std::string(CARVO_BINARY_DIR) + "/examples/carvo-mux"; }

std::vector<std::string> mux_args(const Recording& rec, const std::string& output,
                                  std::vector<std::string> options) {
  for (const std::string& a : {std::string("--video"), rec.video, rec.video_index,
                               std::string("--audio"), rec.audio, rec.audio_index,
                               std::string("-o"), output})
    options.push_back(a);
  return options;
}

pid_t spawn_mux_quiet(const std::vector<std::string>& args, char* const* envp) {
  std::string tool = mux_tool();
  std::vector<std::string> all = args;
  all.insert(all.begin(), tool);
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must therefore be complete before this loop
  // and stay unchanged until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The redirections take effect in the child only; this process keeps its own output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn reports failure by its return value and may leave pid undefined, hence the reset
  // to -1. The caller has to wait for a child that did start.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp ? envp : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace carvo_test
