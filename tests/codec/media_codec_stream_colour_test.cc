// The SPS colour rewrite on the encoder side: the wanted colour lands in the stream as
// ffprobe reads it, and the pictures decode to the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

// framemd5 prints one comma-separated line per frame with the hash last. Keeping only that field
// leaves timestamps and sizes out of the comparison.
std::vector<std::string> frame_hashes(const std::string& p) {
  carvo_test::CmdResult r = run_cmd("ffmpeg -v error -i " + shell_quote(p) + " -f framemd5 -");
  std::vector<std::string> h;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
  return h;
}

// Held in a global because open_encoder takes a plain function pointer, which cannot capture the
// current case. It must be filled before open_encoder calls want_colour.
int32_t g_want[4];  // matrix, primaries, transfer, range
void want_colour(media_codec_context* c) {
  c->params.video.stream_decode_enabled = 1;
  media_codec_video_set_color_matrix(c, g_want[0]);
  media_codec_video_set_color_primaries(c, g_want[1]);
  media_codec_video_set_color_transfer(c, g_want[2]);
  media_codec_video_set_color_range(c, g_want[3]);
}

// The three cases replace a colour description, add one where there was none, and take one away.
TEST_F(CodecStream, SpsRewriteCarriesTheWantedColourAndKeepsThePictures) {
  struct Case {
    const char* name;
    std::string (*make)();
    int32_t want[4];
    const char* space;  // what ffprobe reports of the result
    const char* range;
    // Zero means the size is not checked, not that it must stay equal.
    int growth;  // sign of the IDR unit's size change
  } cases[] = {
      {"bt709 to bt601 full", h264_bframes, {6, 6, 6, 2}, "smpte170m", "pc", 0},
      {"none to bt601 full", h264_p_only, {6, 6, 6, 2}, "smpte170m", "pc", 1},
      {"bt709 to unspecified", h264_bframes, {2, 2, 2, 0}, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    outs_.clear();
    ctx_ = nullptr;
    std::memcpy(g_want, c.want, sizeof g_want);
    std::string src = c.make();
    open_encoder(MEDIA_CODEC_STANDARD_H264, src, want_colour);
    encode_all();
    for (size_t i = 0; i < outs_.size(); ++i) {
      if (outs_[i].video.frame_type != 1) {
        EXPECT_EQ(outs_[i].bytes, g_units[i]) << i;  // untouched
      }
    }
    EXPECT_NE(outs_[0].bytes, g_units[0]);
    // Both sizes are made signed first, because an unsigned subtraction would wrap when the unit
    // shrinks.
    long delta = static_cast<long>(outs_[0].bytes.size()) - static_cast<long>(g_units[0].size());
    if (c.growth > 0) {
      EXPECT_GT(delta, 0);
    }
    if (c.growth < 0) {
      EXPECT_LT(delta, 0);
    }
    // Everything after the parameter set is the same bytes.
    size_t tail = g_units[0].size() - 64;
    // Aligned from the end, since the rewrite shifts what follows. If 1000 bytes became 1004, tail
    // is 936 and output from byte 68 is compared with input from byte 64. The parameter set must
    // therefore end within the first 64 input bytes.
    EXPECT_EQ(outs_[0].bytes.substr(outs_[0].bytes.size() - tail), g_units[0].substr(64));
    std::string out = write_outputs("rewritten.h264");
    std::vector<carvo_test::Props> streams = carvo_test::probe_streams(out, false);
    ASSERT_EQ(streams.size(), 1u);
    // An empty name marks the case that removes the description, where ffprobe has no fixed value
    // to match.
    if (*c.space) {
      EXPECT_EQ(streams[0]["color_space"], c.space);
      // One name serves all three fields because ffprobe calls value 6 smpte170m for matrix,
      // primaries and transfer alike.
      EXPECT_EQ(streams[0]["color_primaries"], c.space);
      EXPECT_EQ(streams[0]["color_transfer"], c.space);
      EXPECT_EQ(streams[0]["color_range"], c.range);
    } else {
      // No colour description any more: ffprobe no longer reads BT.709.
      EXPECT_NE(streams[0]["color_space"], "bt709");
      EXPECT_NE(streams[0]["color_primaries"], "bt709");
    }
    EXPECT_EQ(carvo_test::decode_errors(out), "");
    std::vector<std::string> a = frame_hashes(src), b = frame_hashes(out);
    // Two empty hash lists would compare equal, so the count is tied to the number of access units
    // first.
    EXPECT_EQ(a.size(), g_units.size());
    EXPECT_EQ(a, b);
  }
}

// The P-only stream is made without colour options, and 2 is the standard's code for unspecified.
// The request therefore matches what is there, and even the IDR units must come back byte for
// byte.
TEST_F(CodecStream, ColourAlreadyWantedLeavesTheSpsAlone) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_p_only(), [](media_codec_context* c) {
    c->params.video.stream_decode_enabled = 1;
    media_codec_video_set_color_matrix(c, 2);
    media_codec_video_set_color_primaries(c, 2);
    media_codec_video_set_color_transfer(c, 2);
    media_codec_video_set_color_range(c, 0);
  });
  encode_all();
  for (size_t i = 0; i < outs_.size(); ++i) EXPECT_EQ(outs_[i].bytes, g_units[i]) << i;
}

}  // namespace
}  // namespace codec_stream_test
