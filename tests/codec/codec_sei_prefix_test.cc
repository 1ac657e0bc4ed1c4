// The codec's SEI NAL prefix written into a byte buffer.
#include <gtest/gtest.h>

#include <vector>

#include "bitstream/media_stream_parser.h"
#include "codec/media_codec_video.h"
#include "media/zv_buffer.h"

namespace {

// Checks three things for each row: the returned length, the advance of position, and each byte of
// the buffer.
TEST(SeiPrefix, WrittenWholeOrNotAtAll) {
  const uint32_t h264 = MEDIA_FOURCC_H264, hevc = MEDIA_FOURCC_HEVC, av1 = MEDIA_FOURCC_AV1;
  struct Row {
    uint32_t fourcc;
    uint32_t size, position;
    bool read_only;
    // Both the return value and the distance position moves; 0 means the buffer stays untouched.
    int want;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {h264, 16, 0, false, 5, {0, 0, 0, 1, 0x06}},
      {hevc, 16, 0, false, 6, {0, 0, 0, 1, 0x4E, 0x01}},
      {hevc, 16, 10, false, 6, {0, 0, 0, 1, 0x4E, 0x01}},  // exactly the room left
      {h264, 16, 12, false, 0, {}},                         // 4 bytes of room
      {hevc, 5, 0, false, 0, {}},
      {h264, 16, 0, true, 0, {}},
      {av1, 16, 0, false, 0, {}},
  };
  for (const Row& r : rows) {
    // 0xAA occurs in no expected prefix, so a stray or partial write shows up in the byte loop.
    std::vector<uint8_t> mem(r.size, 0xAA);
    zv_buffer* b = zv_buffer_wrap(mem.data(), r.size, nullptr, nullptr, r.read_only);
    ASSERT_NE(b, nullptr);
    b->position = r.position;
    EXPECT_EQ(codec_write_sei_prefix(b, r.fourcc), r.want) << r.fourcc << " " << r.position;
    EXPECT_EQ(b->position, r.position + static_cast<uint32_t>(r.want));
    for (size_t i = 0; i < mem.size(); i++) {
      // For the HEVC row at position 10, bytes 10 to 15 must hold the prefix and bytes 0 to 9 the
      // fill.
      const bool in_prefix = i >= r.position && i < r.position + r.bytes.size();
      EXPECT_EQ(mem[i], in_prefix ? r.bytes[i - r.position] : 0xAA) << "byte " << i;
    }
    zv_buffer_unref(b);
  }
  EXPECT_EQ(codec_write_sei_prefix(nullptr, h264), 0);
}

}  // namespace
