#include "support/fault_util.h"

#include <dirent.h>

#include <algorithm>

#include "modules/libcarvo/libcarvo.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace carvo_test {

Recording make_recording(const std::string& dir) {
  Recording rec;
  rec.video = h264_annexb();
  rec.audio = aac_adts();
  rec.video_index = dir + "/video.index";
  rec.audio_index = dir + "/audio.index";
  write_file(rec.video_index, raw_index_for(packet_spans(rec.video), 2, 1000.0 / 30.0));
  write_file(rec.audio_index, raw_index_for(packet_spans(rec.audio), 1, 1024.0 / 48.0));
  return rec;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int mux_recording(const Recording& rec, const std::string& output) {
  carvo_input* video = nullptr;
  carvo_input* audio = nullptr;
  carvo_session* session = nullptr;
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

}  // namespace carvo_test
