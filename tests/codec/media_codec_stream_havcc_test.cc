// The length-prefixed copy of Annex B access units the decoder context makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

// Writes the most significant byte first, with shifts of 24, 16, 8 and 0; the cast keeps the low
// byte. 300 gives 00 00 01 2c.
std::string be32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// The expected bytes are built here from split_units, independently of the conversion, and
// compared whole.
TEST_F(CodecStream, LengthPrefixedCopyLeavesOutSeiAndDelimiters) {
  struct Case {
    const char* name;
    bool hevc;
    std::string (*make)();
    std::string aud;  // with a three-byte start code, so the copy outgrows its input
  } cases[] = {
      {"h264", false, h264_p_only, std::string("\x00\x00\x01\x09\xf0", 5)},
      {"hevc", true, hevc_bframes, std::string("\x00\x00\x01\x46\x01\x50", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> aus = access_units(c.make());
    media_codec_entry dec = frame_back_entry(c.hevc ? MEDIA_CODEC_STANDARD_HEVC : MEDIA_CODEC_STANDARD_H264);
    media_codec_context* d = media_codec_context_alloc("havcc", &dec, false);
    ASSERT_EQ(media_codec_open(d, nullptr), 0);
    zv_media_packet* first = nullptr;
    size_t first_size = 0;
    // Two units are enough: the first makes the work packet, the second shows whether it is used
    // again.
    for (size_t i = 0; i < 2; ++i) {
      std::string au = c.aud + aus[i];
      std::string want;
      bool had_sei = false;
      for (const Unit& u : split_units(au, c.hevc)) {
        bool sei = c.hevc ? (u.type == 39 || u.type == 40) : u.type == 6;
        had_sei |= sei;
        // SEI is type 6 in H.264 and 39 or 40 in HEVC; the delimiter is type 9 or 35.
        if (sei || u.type == (c.hevc ? 35 : 9)) continue;
        // The length counts the NAL unit alone, so the start code, three or four bytes, is taken
        // off both the count and the copy.
        want += be32(static_cast<uint32_t>(u.bytes.size() - u.start_code)) + u.bytes.substr(u.start_code);
      }
      if (i == 0) {
        EXPECT_TRUE(had_sei);  // the encoders write their own SEI first
      }
      zv_media_packet* in = packet_of(d, au, 500 + static_cast<int64_t>(i));
      zv_media_packet* out = media_codec_convert_havcc(d, in);
      // The result must be a separate packet. The test releases only its input and keeps the
      // result's address for the next round.
      ASSERT_NE(out, in);
      EXPECT_EQ(bytes_of(out), want);
      EXPECT_EQ(out->timestamp, 500 + static_cast<int64_t>(i));
      if (i == 0) {
        first = out;
        first_size = want.size();
      } else if (want.size() <= first_size) {
        // Nothing is asked of the address when the second copy is larger than the first.
        EXPECT_EQ(out, first);  // the work packet is reused while large enough
      }
      zv_media_packet_unref(in);
    }
    media_codec_context_free(d);
  }
}

}  // namespace
}  // namespace codec_stream_test
