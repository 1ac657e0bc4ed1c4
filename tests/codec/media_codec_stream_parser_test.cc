// The decoder context's own stream parser: fed from the extradata, opened under memory
// failure, and describing the context from AV1 key frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/base_log_capture.h"
#include "support/failing_allocator.h"
#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

// Covers a usable block, no block and a damaged one; the open succeeds each time, and only the
// parsed width and the log tell them apart.
TEST_F(CodecStream, ExtradataIsReadByTheContextsOwnStreamParser) {
  // The first access unit starts the stream, so it holds the parameter sets. They are copied with
  // their start codes and form a valid Annex B block.
  std::vector<Unit> units = split_units(access_units(h264_p_only())[0], false);
  std::string headers;
  for (const Unit& u : units)
    if (u.type == 7 || u.type == 8) headers += u.bytes;
  struct Case {
    const char* name;
    std::string extradata;
    int32_t width;  // what the parser learnt
    bool failure_line;
  } cases[] = {
      {"parameter sets", headers, static_cast<int32_t>(kW), false},
      {"none", "", 0, false},
      {"empty sps", std::string("\x00\x00\x00\x01\x67", 5), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, in place before the open, ties the failure line to this case
    // alone.
    carvo_test::BaseLogCapture log;
    media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_H264);
    media_codec_context* d = media_codec_context_alloc("with-extradata", &dec, false);
    if (!c.extradata.empty())
      media_codec_set_extradata(d, reinterpret_cast<const uint8_t*>(c.extradata.data()),
                                static_cast<uint32_t>(c.extradata.size()));
    ASSERT_EQ(media_codec_open(d, nullptr), 0);  // a bad block does not stop the open
    media_stream_parser* parser = d->internal->stream_parser;
    ASSERT_NE(parser, nullptr);
    EXPECT_STREQ(parser->name, "with-extradata");
    // The width stays 0 when there was nothing to read or the parse failed.
    EXPECT_EQ(media_stream_parser_get_info(parser)->width, c.width);
    EXPECT_EQ(log.contains("'with-extradata' parse extra data failed"), c.failure_line);
    media_codec_context_free(d);
  }
  // A standard without a parser leaves none.
  media_codec_entry png = frame_back_entry(MEDIA_CODEC_FOURCC('p', 'n', 'g', ' '));
  // The open must succeed for this standard too, with the parser pointer left null.
  media_codec_context* d = media_codec_context_alloc("png", &png, false);
  ASSERT_EQ(media_codec_open(d, nullptr), 0);
  EXPECT_EQ(d->internal->stream_parser, nullptr);
  media_codec_context_free(d);
}

// Repeats the open while letting more allocations through each round, until one round succeeds.
// Each round before that must return the out-of-memory code and leave a context that can still be
// freed.
TEST_F(CodecStream, OpenOutOfMemoryFailsCleanlyAtEveryStep) {
  media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_H264);
  bool parser_line = false;
  int failures = 0;
  for (long allowed = 0; allowed < 2000; ++allowed) {
    SCOPED_TRACE(allowed);
    media_codec_context* d = media_codec_context_alloc("oom", &dec, false);
    ASSERT_NE(d, nullptr);
    carvo_test::BaseLogCapture log;
    int rc;
    {
      // The scope limits the failing allocator to media_codec_open; creating the context, reading
      // the log and freeing run with normal allocation.
      carvo_test::FailingAllocator fail;
      fail.fail_after(allowed);
      rc = media_codec_open(d, nullptr);
    }
    parser_line |= log.contains("'oom' stream parser open failed -113");
    media_codec_context_free(d);
    // Success ends the search, so it has to be tested before the error code is checked.
    if (rc == 0) break;
    EXPECT_EQ(rc, MEDIA_CODEC_ENOMEM);
    ++failures;
  }
  // At least one failed round shows that the allocator really reached the open.
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(parser_line);
}

std::vector<std::string> g_av1_received;
// Stores a copy of the bytes before handing over to frame_back. A null packet is not recorded.
int av1_back(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (p) g_av1_received.push_back(bytes_of(p));
  return frame_back(ctx, p, a);
}

// Temporal units of an IVF file: a 32-byte file header, then a 12-byte header per frame.
std::vector<std::string> ivf_frames(const std::string& path) {
  std::string b = carvo_test::read_file(path);
  std::vector<std::string> out;
  size_t at = 32;
  while (at + 12 <= b.size()) {
    // The size is little-endian: 2c 01 00 00 is 300. The casts to uint8_t stop bytes above 0x7f
    // from being sign-extended, and the top byte is widened before its shift so it cannot overflow
    // int.
    uint32_t n = static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                 static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
    // A frame cut short by the end of the file is dropped, and the walk stops.
    if (at + 12 + n > b.size()) break;
    out.push_back(b.substr(at + 12, n));
    // With the first header at 32 and a size of 300, the data starts at 44 and the next header is
    // at 344.
    at += 12 + n;
  }
  return out;
}

TEST_F(CodecStream, Av1KeyFramesDescribeTheDecoderContext) {
  std::string path = fixture("tu160.ivf",
                             "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 6 -c:v libaom-av1 "
                             "-cpu-used 8 -g 3 -threads 1 -pix_fmt yuv420p -colorspace bt709 "
                             "-color_primaries bt709 -color_trc bt709 -color_range pc -f ivf");
  std::vector<std::string> tus = ivf_frames(path);
  ASSERT_EQ(tus.size(), 6u);
  std::vector<carvo_test::Props> pk = carvo_test::probe_packets(path, "v:0");
  ASSERT_EQ(pk.size(), 6u);
  media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_AV1);
  dec.send_packet = av1_back;
  media_codec_context* d = media_codec_context_alloc("av1", &dec, false);
  ASSERT_EQ(media_codec_open(d, nullptr), 0);
  g_av1_received.clear();
  for (size_t i = 0; i < tus.size(); ++i) {
    SCOPED_TRACE(i);
    // Which units are key frames is taken from ffprobe, not assumed from the encoder's interval.
    bool key = pk[i]["flags"].find('K') != std::string::npos;
    // A value the context was given stays until the next key frame replaces it.
    media_codec_video_set_width(d, 7);
    // 7 and 9 differ from the stream's 160 and 1, so a key frame's update and an inter frame's
    // silence can be told apart.
    media_codec_video_set_color_matrix(d, 9);
    zv_media_packet* p = packet_of(d, tus[i]);
    ASSERT_EQ(media_codec_send_packet(d, p, nullptr), 0);
    zv_media_packet_unref(p);
    zv_media_frame* f = nullptr;
    // The frame is taken out after every send, so each round ends with the decoder's output
    // collected.
    ASSERT_EQ(media_codec_receive_frame(d, &f, nullptr), 0);
    zv_media_frame_unref(f);
    EXPECT_EQ(media_codec_video_get_width(d), key ? 160 : 7);
    EXPECT_EQ(media_codec_video_get_color_matrix(d), key ? 1 : 9);
    if (key) {
      EXPECT_EQ(media_codec_video_get_height(d), 96);
      EXPECT_EQ(media_codec_video_get_color_range(d), 2);  // full
      EXPECT_EQ(media_codec_video_get_color_primaries(d), 1);
      EXPECT_EQ(media_codec_video_get_color_transfer(d), 1);
    }
  }
  EXPECT_EQ(g_av1_received, tus);  // the codec gets every unit as it came
  media_codec_context_free(d);
}

}  // namespace
}  // namespace codec_stream_test
