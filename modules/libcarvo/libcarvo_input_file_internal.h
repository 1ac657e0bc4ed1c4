// File input: one track read from a content file (maybe still growing), either block by
// block through a raw index or demuxed by FFmpeg over a custom I/O context. Internal to
// the input's files: its state and the steps they share. Opening (probe, format, filter)
// and reading (indexed blocks, demuxed packets) live apart from its stream queries and
// its lifetime (libcarvo_input_file.cc).
#ifndef CARVO_LIBCARVO_INPUT_FILE_INTERNAL_H
#define CARVO_LIBCARVO_INPUT_FILE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/zv_mutex.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_input_first.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"

namespace carvo_file_input_detail {

constexpr int kIoBufferSize = 65536;
constexpr int kTimeBaseCount = 5;  // video, audio, data, subtitle, attachment
constexpr AVRational kIndexVideoTimeBase{1, 30000};

struct carvo_file_input {
  carvo_input head;
  // Released in fi_destroy in this order: the format reads through io.
  carvo_ff::input_ptr format;
  const AVInputFormat* probed = nullptr;
  carvo_ff::io_context_ptr io;
  const char* filter_name = nullptr;
  carvo_ff::bsf_ptr filter;
  uint8_t opened = 0;
  uint64_t frame_index = 0;
  media_raw_header index_header{};
  media_raw_index_file* index = nullptr;
  media_raw_content_file* content = nullptr;
  carvo_file* file = nullptr;
  uint32_t complete = 0;
  std::atomic<uint32_t> completed{0};
  AVRational time_bases[kTimeBaseCount] = {};
  char* content_path = nullptr;
  // Close (worker), cancel (carvo_stop) and complete (host) may race; this keeps the
  // latter two off the files once close has freed them.
  zv_lock* files_lock = nullptr;
  std::atomic<uint8_t> cancelled{0};
  // The first payloads of an indexed recording, which the format reads when they describe
  // the track; destroyed after the format and io.
  std::unique_ptr<carvo_first::memory_source> first_payloads;
  uint64_t blocks_read = 0;  // records handed out as packets
  int64_t last_pts = 0;      // of the last packet handed out
};

inline carvo_file_input* as_file_input(carvo_input* in) {
  return reinterpret_cast<carvo_file_input*>(in);
}

AVStream* first_stream(const carvo_ff::input_ptr& fmt, int media_type);
bool rate_valid(AVRational r);
// The rate a track's frames are timed by: the codec's, else the demuxer's guess, else 25.
AVRational track_frame_rate(const AVStream* st);

// Opening (libcarvo_input_file_open.cc).
int open_format(carvo_file_input* fi);
int fi_open(carvo_input* in);
int fi_rewind(carvo_input* in);

// Reading (libcarvo_input_file_read.cc).
int fi_read_packet(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out);

// Stream queries (libcarvo_input_file_describe.cc).
int fi_get_time_base(carvo_input* in, int media_type, AVRational* out);
int fi_get_frame_rate(carvo_input* in, AVRational* out);
int fi_get_codec_parameters(carvo_input* in, int media_type, AVCodecParameters** out);
int fi_get_media_type(carvo_input* in);

}  // namespace carvo_file_input_detail

#endif
