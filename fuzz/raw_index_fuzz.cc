// The raw index and content readers over arbitrary bytes: an index + content pair cut
// from the fuzzer's input, read header first, then block by block with each payload
// that the block check lets through.
//
// Input layout: one mode byte (bit 0: open both files growing and complete them at
// once with their sizes, which takes the retry paths; bit 1: use the header's record
// type for the content, else the mode's bit 2 picks audio or video), u16 little-endian
// index length L, L index bytes, then the content.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_log.h"
#include "fuzz/fuzz_pair.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"

namespace {

using fuzz_pair::g_content;
using fuzz_pair::g_index;
using fuzz_pair::write_all;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_pair::init("carvo-rawfuzz", "v.index", "v.content");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  size_t index_len = data[1] | size_t{data[2]} << 8;
  data += 3;
  size -= 3;
  if (index_len > size) index_len = size;
  const size_t content_len = size - index_len;
  if (!write_all(g_index, data, index_len) || !write_all(g_content, data + index_len, content_len))
    abort();
  // A growing file of 0 bytes cannot be completed, so its reads would wait for ever.
  const bool growing = (mode & 1) && index_len && content_len;

  media_raw_index_file* index = nullptr;
  if (media_raw_index_file_open(&index, nullptr, g_index.c_str(), !growing) != 0 || !index) abort();
  carvo_file* file = nullptr;
  if (carvo_file_open(&file, nullptr, g_content.c_str(), "rb", !growing) != 0) abort();
  media_raw_content_file* content = nullptr;
  if (media_raw_content_file_open(&content, nullptr, file) != 0 || !content) abort();
  media_raw_index_file_set_retry_wait(index, 0);
  media_raw_content_file_set_retry_wait(content, 0);
  if (growing) {
    // Known final sizes keep every read from waiting for data that never comes.
    media_raw_index_file_complete(index, static_cast<int64_t>(index_len));
    carvo_file_complete(file, static_cast<int64_t>(content_len));
  }

  media_raw_header header{};
  if (media_raw_index_file_read_header(index, &header) == 0) {
    if (header.header_size < MEDIA_RAW_HEADER_SIZE) abort();  // must have been refused
    media_raw_content_file_set_type(content, (mode & 2) ? header.record_type : (mode & 4) ? 1 : 2);
    std::vector<uint8_t> payload;
    for (int i = 0; i < 4096; ++i) {
      media_raw_block block{};
      int rc = media_raw_index_file_read_block(index, &block);
      if (rc != 0) {
        if (rc != -9 && rc != -12) abort();  // the only ways an index read may end
        break;
      }
      if (media_raw_content_file_check_block(content, &block) != 0) continue;
      // The check bounds the payload by the content that exists.
      if (block.data_offset + block.data_size > content_len) abort();
      payload.assign(block.data_size, 0);
      int64_t got = media_raw_content_file_read(content, static_cast<int64_t>(block.data_offset),
                                                payload.data(), block.data_size);
      if (got > static_cast<int64_t>(block.data_size)) abort();
    }
  }
  media_raw_content_file_close(&content);
  carvo_file_close(&file);
  media_raw_index_file_close(&index);
  return 0;
}
