// Helpers of the fault tests: a complete raw recording made from the shared fixtures,
// what a folder holds, and the example host started over a recording.
#ifndef CARVO_TEST_FAULT_UTIL_H
#define CARVO_TEST_FAULT_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace carvo_test {

struct Recording {
  std::string video, video_index;  // H.264 Annex B, 2 s at 30 fps, and its index
  std::string audio, audio_index;  // ADTS AAC 48 kHz, and its index
};

// Index files for the 2 s H.264 and AAC fixtures, written into dir (the content files
// stay where the fixtures are cached).
Recording make_recording(const std::string& dir);

// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

// Runs one synchronous multiplexing session over the recording into output and returns
// the worker's result (or the first failing call's code).
int mux_recording(const Recording& rec, const std::string& output);

// The example host program of this build.
std::string mux_tool();

// The example host's arguments that mux the recording into output, after any options.
std::vector<std::string> mux_args(const Recording& rec, const std::string& output,
                                  std::vector<std::string> options = {});

// Starts the example host with args (after its path), its standard output and error sent
// to /dev/null; envp null: this process's environment. -1 when it could not start.
pid_t spawn_mux_quiet(const std::vector<std::string>& args, char* const* envp = nullptr);

}  // namespace carvo_test

#endif
