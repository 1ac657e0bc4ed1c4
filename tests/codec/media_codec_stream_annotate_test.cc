// What the encoder context says of each replayed access unit (frame type, POC, QP,
// temporal layer), checked against ffmpeg's header tracer over the same stream.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

// A field at -1 has not been read yet. trace_slices relies on that to keep the first slice's type
// and QP when a picture has several slices.
struct SliceInfo {
  int nal_type = -1, slice_type = -1, poc_lsb = -1, qp = -1;
};

// First slice of every picture as ffmpeg's header tracer reads it.
std::vector<SliceInfo> trace_slices(const std::string& path, bool hevc) {
  // The tracer writes to ffmpeg's log, so the level must be info and stderr has to be folded into
  // the captured output. Stream copy passes the coded units through without re-encoding them.
  carvo_test::CmdResult r =
      run_cmd("ffmpeg -v info -i " + shell_quote(path) + " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<SliceInfo> out;
  std::istringstream in(r.output);
  std::string line;
  // Both values carry over between lines: the NAL type comes from the header traced just before a
  // slice, init_qp from the last picture parameter set.
  int init_qp = 26, nal_type = -1;
  auto value = [](const std::string& l) { return std::stoi(l.substr(l.rfind("= ") + 2)); };
  // The spaces around the name force a whole-word match; otherwise pic_order_cnt_lsb would also
  // match slice_pic_order_cnt_lsb.
  auto has = [](const std::string& l, const char* name) {
    return l.find(std::string(" ") + name + " ") != std::string::npos;
  };
  while (std::getline(in, line)) {
    // Lines without "= " must be dropped before value() runs, since it would then convert text
    // from the wrong place and std::stoi could throw.
    if (line.find("trace_headers") == std::string::npos || line.find("= ") == std::string::npos) continue;
    if (has(line, "nal_unit_type")) nal_type = value(line);
    if (has(line, hevc ? "init_qp_minus26" : "pic_init_qp_minus26")) init_qp = 26 + value(line);
    if (has(line, hevc ? "first_slice_segment_in_pic_flag" : "first_mb_in_slice")) {
      // The two fields have opposite senses: H.264 starts a picture at macroblock 0, HEVC sets a
      // flag to 1.
      bool first = hevc ? value(line) == 1 : value(line) == 0;
      // The POC starts at 0, not -1, because an HEVC IDR slice header carries no POC field to
      // overwrite it.
      if (first) out.push_back(SliceInfo{nal_type, -1, 0, -1});
    }
    if (out.empty()) continue;
    SliceInfo& s = out.back();
    if (has(line, "slice_type") && s.slice_type < 0) s.slice_type = value(line);
    if (has(line, hevc ? "slice_pic_order_cnt_lsb" : "pic_order_cnt_lsb")) s.poc_lsb = value(line);
    if (has(line, "slice_qp_delta") && s.qp < 0) s.qp = init_qp + value(line);
  }
  return out;
}

// Maps header values to the context's frame types: 1 IDR, 2 other intra, 3 P, 4 B. The standards
// number slices differently: 0 is B in HEVC but P in H.264.
uint32_t expected_type(const SliceInfo& s, bool hevc) {
  if (hevc) {
    if (s.nal_type == 19 || s.nal_type == 20) return 1;
    return s.slice_type == 0 ? 4 : s.slice_type == 1 ? 3 : 2;
  }
  if (s.nal_type == 5) return 1;
  // H.264 types 5 to 9 repeat 0 to 4 for pictures whose slices all share a type, so 7 becomes 2
  // and yields 2.
  int t = s.slice_type % 5;
  return t == 0 ? 3 : t == 1 ? 4 : 2;
}

TEST_F(CodecStream, EncoderOutputIsAnnotatedAsTheHeadersSay) {
  struct Case {
    const char* name;
    bool hevc;
    std::string (*make)();
  } cases[] = {{"h264", false, h264_bframes}, {"hevc", true, hevc_bframes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a new encoder. TearDown leaves its pointers in place, so outs_ and ctx_ are
    // reset next to keep the final TearDown from releasing them twice.
    TearDown();
    outs_.clear();
    ctx_ = nullptr;
    std::string path = c.make();
    open_encoder(c.hevc ? MEDIA_CODEC_STANDARD_HEVC : MEDIA_CODEC_STANDARD_H264, path);
    encode_all();
    std::vector<SliceInfo> slices = trace_slices(path, c.hevc);
    ASSERT_EQ(slices.size(), outs_.size());
    bool saw_b = false;
    for (size_t i = 0; i < outs_.size(); ++i) {
      SCOPED_TRACE(i);
      uint32_t want = expected_type(slices[i], c.hevc);
      saw_b |= want == 4;
      EXPECT_EQ(outs_[i].video.frame_type, want);
      EXPECT_EQ(outs_[i].video.poc, static_cast<uint32_t>(slices[i].poc_lsb));
      EXPECT_EQ(outs_[i].video.qp, static_cast<uint32_t>(slices[i].qp));
      EXPECT_EQ(outs_[i].video.qp_rc, outs_[i].video.qp);
      EXPECT_EQ((outs_[i].flags & MEDIA_CODEC_PACKET_FLAG_KEY) != 0, want == 1);
      if (want == 4 && c.hevc) {
        // Stream B pictures that refer forward are not GPB.
        EXPECT_EQ(outs_[i].video.bits & MEDIA_CODEC_ATTACH_HEVC_IBC, 0u);
      }
    }
    // Without this, a stream that came out with no B pictures would pass with the B checks never
    // run.
    EXPECT_TRUE(saw_b);
  }
}

// Three layers give a cycle of four pictures, 0 2 1 2. Picture 4 begins a new cycle with 0, and
// picture 5, an IDR, begins another.
TEST_F(CodecStream, TemporalLayersFromTheReferenceStructure) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_p_only(),
               [](media_codec_context* c) { media_codec_video_set_temporal_layers(c, 3); });
  encode_all();
  std::vector<int32_t> expect, temporal;
  for (const Output& o : outs_) {
    expect.push_back(o.video.expect_temporal_id);
    temporal.push_back(o.video.temporal_id);
  }
  // IDR every fifth picture: the cycle restarts there.
  EXPECT_EQ(expect, (std::vector<int32_t>{0, 2, 1, 2, 0, 0, 2, 1, 2, 0}));
  // P pictures without list modification are the top layer.
  EXPECT_EQ(temporal, (std::vector<int32_t>{0, 2, 2, 2, 2, 0, 2, 2, 2, 2}));
}

}  // namespace
}  // namespace codec_stream_test
