// Helpers of the fault tests: a complete raw recording made from the shared fixtures,
// and what a folder holds.
#ifndef CARVO_TEST_FAULT_UTIL_H
#define CARVO_TEST_FAULT_UTIL_H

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

}  // namespace carvo_test

#endif
