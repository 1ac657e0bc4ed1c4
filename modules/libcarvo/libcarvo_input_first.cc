/*
 * Gathers the leading payloads of an indexed recording into one contiguous buffer and presents it
 * to FFmpeg as a seekable file. collect fills the bytes first; memory_io_open then wraps the same
 * memory_source, and FFmpeg's reads and seeks go through mem_read and mem_seek, which share its
 * pos.
 */
#include "modules/libcarvo/libcarvo_input_first.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "bitstream/h2645_util.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo_util/media_raw_file.h"

namespace carvo_first {

namespace {

constexpr int kVideoBlocksMax = 300;  // ten seconds at 30 fps without a key frame
constexpr int kAudioBlocks = 4;       // the ADTS probe trusts three frames in a row
constexpr size_t kBytesMax = 32u << 20;

int mem_read(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<memory_source*>(opaque);
  // mem_seek keeps pos within the buffer, so the subtraction cannot wrap. With 10 bytes, pos 8 and
  // size 4, this copies 2, and the next call reports the end.
  const size_t n = std::min(static_cast<size_t>(size), m->bytes.size() - m->pos);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<memory_source*>(opaque);
  const auto size = static_cast<int64_t>(m->bytes.size());
  // A size query must leave pos alone, as FFmpeg does not count it as a move.
  if (whence & AVSEEK_SIZE) return size;
  int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: to += static_cast<int64_t>(m->pos); break;
    case SEEK_END: to += size; break;
    default: return AVERROR(EINVAL);
  }
  // Landing exactly on the end is allowed and makes the next read return end of file; a refused
  // seek leaves pos unchanged.
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->pos = static_cast<size_t>(to);
  return to;
}

// Either test may call the other codec's slices key frames; that only moves where the
// collection stops.
bool is_key(const uint8_t* p, uint32_t size) {
  return carvo_h264_has_idr(p, size) || h2645_hevc_has_irap(p, size);
}

}  // namespace

void collect(media_raw_index_file* index, media_raw_content_file* content, uint16_t record_type,
             std::vector<uint8_t>* out) {
  const bool video = record_type == 2;
  const int max_blocks = video ? kVideoBlocksMax : kAudioBlocks;
  for (int i = 0; i < max_blocks; ++i) {
    media_raw_block block{};
    // Each early return keeps the payloads gathered so far, so the caller judges success by what
    // out holds.
    if (media_raw_index_file_read_block(index, &block) < 0 || block.data_size == 0) return;
    // data_size comes from the index, so it is checked against the content before it sizes the
    // buffer.
    if (media_raw_content_file_check_block(content, &block) < 0) return;
    // A block that would pass the cap is left out whole: with 30 MiB held, a 3 MiB block ends the
    // collection at 30 MiB.
    if (out->size() + block.data_size > kBytesMax) return;
    const size_t at = out->size();
    out->resize(at + block.data_size);
    const int64_t got = media_raw_content_file_read(content, static_cast<int64_t>(block.data_offset),
                                                    out->data() + at, block.data_size);
    if (got != static_cast<int64_t>(block.data_size)) {
      // Drops the partly filled tail, so out holds whole payloads only.
      out->resize(at);
      return;
    }
    // Tested after the append, so the key frame itself stays in the buffer.
    if (video && is_key(out->data() + at, block.data_size)) return;
  }
}

AVIOContext* memory_io_open(memory_source* src, int buffer_size) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(buffer_size)));
  if (!buffer) return nullptr;
  // On success the context takes over buffer, but src is only pointed to and stays the caller's.
  AVIOContext* io = avio_alloc_context(buffer, buffer_size, 0, src, mem_read, nullptr, mem_seek);
  if (!io) av_free(buffer);
  return io;
}

}  // namespace carvo_first
