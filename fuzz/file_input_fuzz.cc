// The file input over a damaged recording: an index + content pair cut from the fuzzer's
// bytes, opened complete and read to its end.
//
// Input layout: u16 little-endian index length L, then L index bytes, then the content.
// L = 0 writes no index, so the content is probed as a container or raw stream. The
// index is clamped to the bytes that follow. An input read to its end is rewound and
// read again briefly.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "base/zv_log.h"
#include "fuzz/fuzz_pair.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"

namespace {

using fuzz_pair::g_content;
using fuzz_pair::g_index;
using fuzz_pair::write_all;

// Reads up to max packets of one type; the last read's result.
int read_all(carvo_input* in, int type, size_t max) {
  int r = 0;
  for (size_t n = 0; n < max; n++) {
    carvo_packet pkt{};
    int64_t pts = 0;
    r = in->read_packet(in, type, &pkt, &pts);
    // Touch every payload byte so that a packet pointing outside its buffer shows.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < pkt.size; i++) sink = sink ^ pkt.data[i];
    (void)sink;
    bool empty = pkt.data == nullptr;
    carvo_packet_release(&pkt);
    in->get_position(in);
    if (r != 0 || empty) break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_pair::init("carvo-fuzz", "rec.idx", "rec.raw");
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t index_len = data[0] | size_t{data[1]} << 8;
  data += 2;
  size -= 2;
  if (index_len > size) index_len = size;

  unlink(g_index.c_str());
  if (index_len && !write_all(g_index, data, index_len)) abort();
  if (!write_all(g_content, data + index_len, size - index_len)) abort();

  carvo_input* in = nullptr;
  int r = carvo_file_input_open(&in, g_content.c_str(), index_len ? g_index.c_str() : nullptr, 1);
  if (r != 0) {
    if (in) abort();  // a failed open must not hand out a handle
    return 0;
  }
  if (!in) abort();

  if (carvo_input_open(in) == 0) {
    int type = in->get_media_type(in);
    if (type == 0 || type == 1) {
      AVRational tb{0, 0};
      in->get_time_base(in, type, &tb);
      AVRational fr{0, 0};
      in->get_frame_rate(in, &fr);
      AVCodecParameters* par = nullptr;
      in->get_codec_parameters(in, type, &par);
      in->get_size(in);
      r = read_all(in, type, SIZE_MAX);
      // Reading again from the start reopens the demuxer over the same I/O.
      if (r == -9 && in->rewind && in->rewind(in) == 0) read_all(in, type, 3);
    }
  }
  carvo_input_end(in);
  carvo_input_close(&in);
  return 0;
}
