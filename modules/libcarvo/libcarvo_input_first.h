// The first payloads of an indexed recording as FFmpeg's input: enough to describe the
// track (the first key frame's parameter sets, the first audio frames) without waiting
// for seconds of a recording that is still being written.
#ifndef CARVO_LIBCARVO_INPUT_FIRST_H
#define CARVO_LIBCARVO_INPUT_FIRST_H

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

struct media_raw_index_file;
struct media_raw_content_file;

namespace carvo_first {

// Bytes FFmpeg reads through an I/O context of memory_io_open; they outlive the context.
struct memory_source {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

// Payloads of the index's blocks from its current position: up to and including the first
// key frame for record type 2 (video), the first few frames for type 1 (audio). Stops
// early at a read that fails (a recording stopped before); the index is left wherever the
// reads took it.
void collect(media_raw_index_file* index, media_raw_content_file* content, uint16_t record_type,
             std::vector<uint8_t>* out);

// A read-only, seekable I/O context over src (null when out of memory); free it with
// carvo_ff::io_context_freer.
AVIOContext* memory_io_open(memory_source* src, int buffer_size);

}  // namespace carvo_first

#endif
