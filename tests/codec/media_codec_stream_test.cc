// Coded H.264 and HEVC through codec contexts: fake codecs replay access units of streams
// made with ffmpeg; the pipeline's inspection, SPS colour rewrite and metadata SEI are
// checked against ffmpeg's own reading of the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/failing_allocator.h"
#include "support/test_util.h"

namespace {

using carvo_test::fixture;
using carvo_test::run_cmd;
using carvo_test::shell_quote;

// These must match the size=160x96 in every fixture command: the fake codecs allocate their frames
// from them and the parser test expects this width.
const uint32_t kW = 160, kH = 96;

// Fourteen pictures with an IDR at least every six and up to two B pictures in a row. The
// annotation test needs the B pictures, and the colour rewrite needs the BT.709 tags.
std::string h264_bframes() {
  return fixture("au160_bf.h264",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 14 -c:v libx264 -preset veryfast "
                 "-threads 1 -g 6 -bf 2 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
                 "-color_trc bt709 -bsf:v h264_mp4toannexb");
}
// Ten pictures, IDR at 0 and 5, the rest P, and no colour options. The restart and temporal layer
// tests depend on those positions; the colour tests depend on the missing description.
std::string h264_p_only() {
  return fixture("au160_p.h264",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 10 -c:v libx264 -preset ultrafast "
                 "-threads 1 -g 5 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb");
}
// The HEVC counterpart, with the same length, key interval and B picture limit.
std::string hevc_bframes() {
  return fixture("au160_bf.hevc",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 14 -c:v libx265 -preset veryfast "
                 "-x265-params keyint=6:bframes=2:log-level=error:frame-threads=1 -pix_fmt yuv420p");
}

// Cuts the file where ffprobe says each packet lies, so the units come in decoding order and keep
// their start codes and parameter sets.
std::vector<std::string> access_units(const std::string& path) {
  std::string bytes = carvo_test::read_file(path);
  carvo_test::CmdResult r =
      run_cmd("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 " + shell_quote(path));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    long size = 0, pos = 0;
    // ffprobe prints fields in its own order, size before position, whatever order was asked for.
    // "812,0" then "96,812" gives bytes 0 to 811 and 812 to 907. Lines without two numbers are
    // skipped.
    if (std::sscanf(line.c_str(), "%ld,%ld", &size, &pos) == 2)
      out.push_back(bytes.substr(static_cast<size_t>(pos), static_cast<size_t>(size)));
  }
  return out;
}

// The -1 defaults mean "not read yet"; trace_slices tests for them so that later slices of a
// picture do not replace the first one's type and QP.
struct SliceInfo {
  int nal_type = -1, slice_type = -1, poc_lsb = -1, qp = -1;
};

// First slice of every picture as ffmpeg's header tracer reads it.
std::vector<SliceInfo> trace_slices(const std::string& path, bool hevc) {
  // Stream copy makes the tracer see the same coded units the tests replay. Its lines go to the
  // log on stderr, hence the info level and the redirection.
  carvo_test::CmdResult r =
      run_cmd("ffmpeg -v info -i " + shell_quote(path) + " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<SliceInfo> out;
  std::istringstream in(r.output);
  std::string line;
  // State that outlives a single line: a slice takes the NAL type traced just before it and the
  // base QP of the latest picture parameter set.
  int init_qp = 26, nal_type = -1;
  // Takes the number after the last "= "; the caller must have checked that the marker is there.
  auto value = [](const std::string& l) { return std::stoi(l.substr(l.rfind("= ") + 2)); };
  // Matching the name with a space on both sides keeps init_qp_minus26 from being found inside
  // pic_init_qp_minus26.
  auto has = [](const std::string& l, const char* name) {
    return l.find(std::string(" ") + name + " ") != std::string::npos;
  };
  while (std::getline(in, line)) {
    if (line.find("trace_headers") == std::string::npos || line.find("= ") == std::string::npos) continue;
    if (has(line, "nal_unit_type")) nal_type = value(line);
    // The parameter set stores the base QP less 26. With -3 there and a slice delta of 2, the
    // slice QP is 23 + 2 = 25.
    if (has(line, hevc ? "init_qp_minus26" : "pic_init_qp_minus26")) init_qp = 26 + value(line);
    if (has(line, hevc ? "first_slice_segment_in_pic_flag" : "first_mb_in_slice")) {
      bool first = hevc ? value(line) == 1 : value(line) == 0;
      // Opens the record that the following lines fill in. An HEVC IDR slice has no POC field, so
      // 0 is set here and stays.
      if (first) out.push_back(SliceInfo{nal_type, -1, 0, -1});
    }
    // Parameter sets ahead of the first slice have no picture to belong to yet.
    if (out.empty()) continue;
    SliceInfo& s = out.back();
    if (has(line, "slice_type") && s.slice_type < 0) s.slice_type = value(line);
    // This needs no first-slice guard, because all slices of a picture carry the same POC bits.
    if (has(line, hevc ? "slice_pic_order_cnt_lsb" : "pic_order_cnt_lsb")) s.poc_lsb = value(line);
    if (has(line, "slice_qp_delta") && s.qp < 0) s.qp = init_qp + value(line);
  }
  return out;
}

// Turns traced headers into the frame type numbers the context uses: 1 IDR, 2 other intra, 3 P, 4
// B. The IDR test comes first because an IDR picture's slices also carry a slice type.
uint32_t expected_type(const SliceInfo& s, bool hevc) {
  if (hevc) {
    // 19 and 20 are the two HEVC IDR NAL types.
    if (s.nal_type == 19 || s.nal_type == 20) return 1;
    return s.slice_type == 0 ? 4 : s.slice_type == 1 ? 3 : 2;
  }
  if (s.nal_type == 5) return 1;
  // Values 5 to 9 mean the same as 0 to 4, with the promise that the whole picture uses that type:
  // 5 becomes 0, a P slice.
  int t = s.slice_type % 5;
  return t == 0 ? 3 : t == 1 ? 4 : 2;
}

// ---- the replaying encoder ----
std::vector<std::string> g_units;
// Index of the unit the next frame will produce. open_encoder resets it together with g_units.
size_t g_next = 0;

// Ignores the picture's content and answers each frame with the next stored access unit, handed on
// with the caller's attach data. A null frame, or a frame after the last unit, succeeds without
// output.
int replay_send(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  if (!frame || g_next >= g_units.size()) return 0;
  const std::string& au = g_units[g_next++];
  return media_codec_done_with_data(ctx, reinterpret_cast<const uint8_t*>(au.data()),
                                    static_cast<uint32_t>(au.size()), attach);
}

// Value initialisation leaves the callbacks that are not set here null, so sending frames is the
// only codec function provided.
media_codec_entry replay_entry(uint32_t standard) {
  media_codec_entry e{};
  e.name = "replay-encoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = standard;
  e.provider = 903;
  e.send_frame = replay_send;
  return e;
}

// One encoded packet, copied out so that it outlives the packet and its attach data. Copying an
// Output copies only the params pointer, so just the element in outs_ may be used to release it.
struct Output {
  std::string bytes;
  uint32_t flags;
  media_codec_attach_video video;
  zv_variant* params;  // owned
};

// Encoder tests call open_encoder, which loads g_units, then encode_all, which fills outs_;
// write_outputs can then save the result for ffmpeg. Decoder tests mostly build their own contexts
// and leave ctx_ null.
class CodecStream : public ::testing::Test {
 protected:
  // Releases but does not reset. A test that calls it between cases must clear outs_ and null ctx_
  // itself, or the closing call would release the same objects again.
  void TearDown() override {
    for (Output& o : outs_) zv_variant_unref(o.params);
    if (ctx_) media_codec_context_free(ctx_);
  }
  // Loads the units, then configures and opens the context. The setup hook runs after the basic
  // picture settings and before the open. A test may still edit g_units between this call and
  // encode_all.
  void open_encoder(uint32_t standard, const std::string& path, void (*setup)(media_codec_context*) = nullptr) {
    g_units = access_units(path);
    g_next = 0;
    ASSERT_FALSE(g_units.empty());
    // The context is given this entry's address, so the entry is a fixture member and not a local
    // of this function.
    entry_ = replay_entry(standard);
    ctx_ = media_codec_context_alloc("replay", &entry_, false);
    media_codec_video_set_width(ctx_, kW);
    media_codec_video_set_height(ctx_, kH);
    media_codec_video_set_pixel_format(ctx_, ZV_PIX_FMT_I420);
    if (setup) setup(ctx_);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
  }
  // Sends one blank-content frame per unit and collects its packet before the next send, so
  // outs_[i] corresponds to g_units[i]. The caller keeps its own reference to keyvalues and
  // releases it afterwards.
  void encode_all(zv_variant* keyvalues = nullptr) {
    for (size_t i = 0; i < g_units.size(); ++i) {
      zv_video_frame_desc d{};
      d.format = ZV_PIX_FMT_I420;
      d.width = kW;
      d.height = kH;
      zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
      // Steps of 33 approximate 30 frames per second in milliseconds: 0, 33, 66.
      f->timestamp = static_cast<int64_t>(i) * 33;
      if (keyvalues) zv_media_frame_set_attach(f, "keyvalues", keyvalues);
      ASSERT_EQ(media_codec_send_frame(ctx_, f, nullptr), 0) << i;
      zv_media_frame_unref(f);
      zv_media_packet* p = nullptr;
      media_codec_attach_data* a = nullptr;
      ASSERT_EQ(media_codec_receive_packet(ctx_, &p, &a), 0) << i;
      ASSERT_NE(a, nullptr);
      Output o;
      o.bytes.assign(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
      o.flags = p->flags;
      o.video = a->video;
      // The clone keeps the parameters alive after the attach data is released below; TearDown
      // releases the clone.
      o.params = a->params ? zv_variant_clone(a->params) : nullptr;
      outs_.push_back(o);
      zv_media_packet_unref(p);
      media_codec_attach_data_unref(a);
    }
  }
  // Annex B units carry their own start codes, so joining them in decoding order gives a stream
  // ffmpeg can read directly.
  std::string write_outputs(const std::string& name) {
    std::string all;
    for (const Output& o : outs_) all += o.bytes;
    std::string path = dir_.file(name);
    carvo_test::write_file(path, all);
    return path;
  }
  carvo_test::TempDir dir_;
  media_codec_entry entry_{};
  // Null until open_encoder runs, which lets TearDown skip the free for tests that never open an
  // encoder.
  media_codec_context* ctx_ = nullptr;
  std::vector<Output> outs_;
};

// Each annotation is compared by index with the traced header of the same picture; both lists are
// in decoding order.
TEST_F(CodecStream, EncoderOutputIsAnnotatedAsTheHeadersSay) {
  struct Case {
    const char* name;
    bool hevc;
    std::string (*make)();
  } cases[] = {{"h264", false, h264_bframes}, {"hevc", true, hevc_bframes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture object serves both streams, so the first encoder is released here before the
    // second opens. In the first round there is nothing to release.
    TearDown();
    outs_.clear();
    ctx_ = nullptr;
    std::string path = c.make();
    open_encoder(c.hevc ? MEDIA_CODEC_STANDARD_HEVC : MEDIA_CODEC_STANDARD_H264, path);
    encode_all();
    std::vector<SliceInfo> slices = trace_slices(path, c.hevc);
    // The lengths must agree before slices[i] is read, so a mismatch ends the test here.
    ASSERT_EQ(slices.size(), outs_.size());
    bool saw_b = false;
    for (size_t i = 0; i < outs_.size(); ++i) {
      SCOPED_TRACE(i);
      uint32_t want = expected_type(slices[i], c.hevc);
      saw_b |= want == 4;
      EXPECT_EQ(outs_[i].video.frame_type, want);
      EXPECT_EQ(outs_[i].video.poc, static_cast<uint32_t>(slices[i].poc_lsb));
      EXPECT_EQ(outs_[i].video.qp, static_cast<uint32_t>(slices[i].qp));
      // replay_send sets neither value, so both are filled in on the context's side and must
      // agree.
      EXPECT_EQ(outs_[i].video.qp_rc, outs_[i].video.qp);
      EXPECT_EQ((outs_[i].flags & MEDIA_CODEC_PACKET_FLAG_KEY) != 0, want == 1);
      if (want == 4 && c.hevc) {
        // Stream B pictures that refer forward are not GPB.
        EXPECT_EQ(outs_[i].video.bits & MEDIA_CODEC_ATTACH_HEVC_IBC, 0u);
      }
    }
    // Makes sure the B branch above was exercised for this stream.
    EXPECT_TRUE(saw_b);
  }
}

// Compares the layer planned from a picture's position with the layer derived from its references.
// With three layers the plan repeats 0 2 1 2, so pictures 0 to 4 get 0 2 1 2 0 and the IDR at 5
// starts over.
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

// Returns one hash per decoded frame. Lines starting with # are framemd5's header, and dropping
// all but the last field makes files with different packet sizes comparable.
std::vector<std::string> frame_hashes(const std::string& p) {
  carvo_test::CmdResult r = run_cmd("ffmpeg -v error -i " + shell_quote(p) + " -f framemd5 -");
  std::vector<std::string> h;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
  return h;
}

int32_t g_want[4];  // matrix, primaries, transfer, range
// Runs inside open_encoder, before the open, and reads g_want; the test must have stored its case
// there by then.
void want_colour(media_codec_context* c) {
  c->params.video.stream_decode_enabled = 1;
  media_codec_video_set_color_matrix(c, g_want[0]);
  media_codec_video_set_color_primaries(c, g_want[1]);
  media_codec_video_set_color_transfer(c, g_want[2]);
  media_codec_video_set_color_range(c, g_want[3]);
}

// Checks the rewrite from three sides: the bytes around the parameter set, the colour ffprobe
// reads, and the decoded pictures. The cases change, add and remove a colour description.
TEST_F(CodecStream, SpsRewriteCarriesTheWantedColourAndKeepsThePictures) {
  struct Case {
    const char* name;
    std::string (*make)();
    int32_t want[4];
    const char* space;  // what ffprobe reports of the result
    const char* range;
    // A zero makes no claim about the size, so only the second and third cases check it.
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
      // Units other than IDRs carry no sequence parameter set in these streams, so the rewrite has
      // nothing to change there.
      if (outs_[i].video.frame_type != 1) {
        EXPECT_EQ(outs_[i].bytes, g_units[i]) << i;  // untouched
      }
    }
    EXPECT_NE(outs_[0].bytes, g_units[0]);
    // Signed arithmetic lets a shrinking unit give a negative difference instead of a huge one.
    long delta = static_cast<long>(outs_[0].bytes.size()) - static_cast<long>(g_units[0].size());
    if (c.growth > 0) {
      EXPECT_GT(delta, 0);
    }
    if (c.growth < 0) {
      EXPECT_LT(delta, 0);
    }
    // Everything after the parameter set is the same bytes.
    size_t tail = g_units[0].size() - 64;
    // Compares tails of equal length, because bytes after the rewritten set move by delta. For 500
    // bytes shrunk to 495, tail is 436: output from byte 59 against input from byte 64. This needs
    // a set that ends before input byte 64.
    EXPECT_EQ(outs_[0].bytes.substr(outs_[0].bytes.size() - tail), g_units[0].substr(64));
    std::string out = write_outputs("rewritten.h264");
    std::vector<carvo_test::Props> streams = carvo_test::probe_streams(out, false);
    ASSERT_EQ(streams.size(), 1u);
    // The case without a name has no exact value to expect, so it only requires that BT.709 is
    // gone.
    if (*c.space) {
      EXPECT_EQ(streams[0]["color_space"], c.space);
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
    // Keeps the comparison below from succeeding on two empty lists.
    EXPECT_EQ(a.size(), g_units.size());
    EXPECT_EQ(a, b);
  }
}

// Asking for unspecified colour on a stream that has none must change nothing, with the same
// stream_decode_enabled setting that the rewriting test uses.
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

// Lists the NAL types in order. A four-byte start code is counted once, since only its last three
// bytes match. The loop stops while a header byte still follows, so a start code at the very end
// is ignored.
std::vector<int> nal_types(const std::string& au, bool hevc) {
  std::vector<int> t;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      uint8_t b = static_cast<uint8_t>(au[i + 3]);
      // H.264 keeps the type in the low five bits, so 0x67 is 7. HEVC keeps it in the six bits
      // above the lowest, so 0x46 is 35.
      t.push_back(hevc ? (b >> 1) & 0x3f : b & 0x1f);
      // Together with the loop's own step this moves on to the header byte.
      i += 2;
    }
  }
  return t;
}

// ---- a decoder that hands each packet back as a frame ----
std::vector<std::vector<int>> g_dec_nals;
// While set, frame_back holds on to the first packet it sees; later ones are not kept until g_kept
// is null again.
bool g_keep = false;
zv_media_packet* g_kept = nullptr;  // a packet the decoder holds on to, as an async one would
std::string g_kept_bytes;
// Stands in for a decoder: each packet produces one new frame at once, with the packet's timestamp
// and the caller's attach data. A null packet produces nothing and is not recorded.
int frame_back(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  std::string bytes(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
  // Read with H.264 rules whatever the codec, so g_dec_nals means something only for H.264
  // contexts.
  g_dec_nals.push_back(nal_types(bytes, false));
  if (g_keep && !g_kept) {
    // The extra reference and the separate byte copy let a test see whether the context writes
    // into a packet the codec still holds.
    g_kept = zv_media_packet_ref(p);
    g_kept_bytes = bytes;
  }
  zv_video_frame_desc d{};
  d.format = ZV_PIX_FMT_I420;
  d.width = kW;
  d.height = kH;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  f->timestamp = p->timestamp;
  int rc = media_codec_done(ctx, f, a);
  // Gives up this function's own reference, whether or not the hand-over succeeded.
  zv_media_frame_unref(f);
  return rc;
}

// The encoder's output goes on as the decoder's input. The key/value pairs should travel with
// every picture, the scene only with the first output and the IDRs, and the codec behind the
// decoder should see neither.
TEST_F(CodecStream, MetadataSeiRoundTripsThroughEncoderAndDecoderContexts) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_bframes(), [](media_codec_context* c) {
    media_codec_video_set_enable_sei(c, 1);
    c->params.video.scene = 3;
  });
  zv_variant* kv = zv_variant_new_dict();
  zv_variant_dict_set_string(kv, "camera", "front");
  zv_variant_dict_set_int32(kv, "take", 7);
  encode_all(kv);
  // Released once every frame has been encoded; the parameters kept in outs_ are clones.
  zv_variant_unref(kv);
  for (size_t i = 0; i < outs_.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<int> t = nal_types(outs_[i].bytes, false);
    int seis = 0;
    for (int x : t) seis += x == 6;
    EXPECT_EQ(seis, 1);
    if (outs_[i].video.frame_type == 1) {
      // Between the parameter sets and the slice; the encoder's own SEI is gone.
      EXPECT_EQ(t, (std::vector<int>{7, 8, 6, 5}));
    } else {
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.front(), 6);
    }
    EXPECT_GT(outs_[i].video.sei_size, 5u);
    // The scene goes into the first output and every IDR only.
    bool scene = outs_[i].params && zv_variant_dict_has(outs_[i].params, "scene");
    EXPECT_EQ(scene, i == 0 || outs_[i].video.frame_type == 1);
  }
  std::string out = write_outputs("with_sei.h264");
  EXPECT_EQ(carvo_test::decode_errors(out), "");

  media_codec_entry dec{};
  dec.name = "frame-back";
  dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
  dec.standard = MEDIA_CODEC_STANDARD_H264;
  dec.provider = 904;
  dec.send_packet = frame_back;
  media_codec_context* d = media_codec_context_alloc("reader", &dec, false);
  ASSERT_EQ(media_codec_open(d, nullptr), 0);
  // The list is shared by every test that uses frame_back, so entries left by earlier ones are
  // dropped.
  g_dec_nals.clear();
  // Must be set before the first send, so that the kept packet is held while all the later ones
  // pass through.
  g_keep = true;
  for (size_t i = 0; i < outs_.size(); ++i) {
    SCOPED_TRACE(i);
    zv_media_packet* p = media_codec_alloc_packet(d, static_cast<uint32_t>(outs_[i].bytes.size()));
    std::memcpy(zv_media_packet_data(p), outs_[i].bytes.data(), outs_[i].bytes.size());
    p->timestamp = static_cast<int64_t>(i);
    ASSERT_EQ(media_codec_send_packet(d, p, nullptr), 0);
    zv_media_packet_unref(p);
    zv_media_frame* f = nullptr;
    ASSERT_EQ(media_codec_receive_frame(d, &f, nullptr), 0);
    // The pairs come back at the top level of the attachments, beside the scene.
    ASSERT_NE(f->attachments, nullptr);
    EXPECT_STREQ(zv_variant_dict_get_string(f->attachments, "camera", ""), "front");
    EXPECT_EQ(zv_variant_dict_get_int32(f->attachments, "take", 0), 7);
    bool idr_or_first = i == 0 || outs_[i].video.frame_type == 1;
    EXPECT_EQ(zv_variant_dict_has(f->attachments, "scene"), idr_or_first);
    zv_media_frame_unref(f);
    // The codec itself never sees the metadata units.
    for (int x : g_dec_nals.back()) EXPECT_NE(x, 6);
  }
  // The value set on the encoder context has reached the decoder context through the stream alone.
  EXPECT_EQ(media_codec_video_get_scene(d), 3);
  // The SEI-free copy the decoder kept was not reused under it.
  ASSERT_NE(g_kept, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zv_media_packet_data(g_kept)),
                        zv_media_packet_size(g_kept)),
            g_kept_bytes);
  zv_media_packet_unref(g_kept);
  // These globals outlive the test. Left set, a later frame_back would take a reference nobody
  // releases or skip keeping its own packet.
  g_kept = nullptr;
  g_keep = false;
  media_codec_context_free(d);
}

// When the access unit has too many units, the metadata goes in front and the rest stays as it
// was, including the encoder's own SEI, which is replaced in the ordinary case.
TEST_F(CodecStream, SeiInsertionKeepsEveryUnitOfACrowdedAccessUnit) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_p_only(), [](media_codec_context* c) {
    media_codec_video_set_enable_sei(c, 1);
    c->params.video.scene = 1;
  });
  // Eight delimiters in front of the IDR: more units than the insertion collects.
  std::string original = g_units[0];
  std::string crowded;
  // The explicit length is needed because the literal begins with zero bytes, which would
  // otherwise end the string at once.
  for (int i = 0; i < 8; ++i) crowded += std::string("\x00\x00\x00\x01\x09\xf0", 6);
  crowded += original;
  // Replaced after open_encoder has loaded the units and before encode_all sends them.
  g_units[0] = crowded;
  encode_all();
  std::vector<int> t = nal_types(outs_[0].bytes, false);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), 6);  // the metadata goes in front of the whole payload
  // Without the inserted SEI, the list must equal the input's types, delimiters included.
  std::vector<int> rest(t.begin() + 1, t.end());
  EXPECT_EQ(rest, nal_types(crowded, false));
  EXPECT_EQ(outs_[0].bytes.substr(outs_[0].bytes.size() - crowded.size()), crowded);
}

int g_restart_at = -1;  // the send that answers the restart code
int g_dec_sends = 0, g_dec_starts = 0;
// Counts sends from 0 and asks for a restart at exactly one of them. The count has moved on when
// the context resends, so the second attempt goes to frame_back. Null packets are not counted.
int restart_once(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  if (g_dec_sends++ == g_restart_at) return MEDIA_CODEC_ERESTART;
  return frame_back(ctx, p, a);
}
int count_start(media_codec_context*) {
  g_dec_starts++;
  return 0;
}

// After a restart a decoder can only continue from an IDR. Unit 5 is one and is sent again, so the
// call succeeds; unit 2 is a P picture, so the call reports that a key picture is needed.
TEST_F(CodecStream, DecoderRestartResendsAnIdrAndRefusesOtherUnits) {
  std::vector<std::string> units = access_units(h264_p_only());
  struct Case {
    int at;  // access unit answered with the restart code
    int rc;
  } cases[] = {{5, 0}, {2, MEDIA_CODEC_ENEEDKEY}};  // the stream has an IDR every fifth unit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    media_codec_entry dec{};
    dec.name = "restarting";
    dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
    dec.standard = MEDIA_CODEC_STANDARD_H264;
    dec.send_packet = restart_once;
    dec.start = count_start;
    g_restart_at = c.at;
    // The counters are global and g_restart_at is compared with this one, so each case starts from
    // zero.
    g_dec_sends = 0;
    g_dec_starts = 0;
    media_codec_context* d = media_codec_context_alloc("restart", &dec, false);
    ASSERT_EQ(media_codec_open(d, nullptr), 0);
    for (int i = 0; i <= c.at; ++i) {
      zv_media_packet* p = media_codec_alloc_packet(d, static_cast<uint32_t>(units[i].size()));
      std::memcpy(zv_media_packet_data(p), units[i].data(), units[i].size());
      EXPECT_EQ(media_codec_send_packet(d, p, nullptr), i == c.at ? c.rc : 0) << i;
      zv_media_packet_unref(p);
    }
    EXPECT_EQ(g_dec_starts, 2);  // open, then the restart
    // For unit 5 there are six first attempts and one resend, 7 in all; for unit 2 there are three
    // attempts and no resend.
    EXPECT_EQ(g_dec_sends, c.rc == 0 ? c.at + 2 : c.at + 1);
    media_codec_context_free(d);
  }
}

// Counts events by negated code: code -7 is counted at index 7.
int g_events[16];
void count_event(media_codec_context*, int code) {
  // The bounds keep the index between 1 and 15; other codes are ignored.
  if (code < 0 && code > -16) g_events[-code]++;
}

// Both standards raise the same two events for bytes without a start code, but only H.264 returns
// an error from the inspection.
TEST_F(CodecStream, BytesWithoutStartCodeRaiseEvents) {
  struct Case {
    uint32_t standard;
    int rc;
  } cases[] = {{MEDIA_CODEC_STANDARD_H264, MEDIA_CODEC_ENOTFOUND}, {MEDIA_CODEC_STANDARD_HEVC, 0}};
  for (const Case& c : cases) {
    std::memset(g_events, 0, sizeof g_events);
    media_codec_entry dec{};
    dec.name = "frame-back";
    dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
    dec.standard = c.standard;
    dec.send_packet = frame_back;
    media_codec_context* d = media_codec_context_alloc("events", &dec, false);
    media_codec_set_event_callback(d, count_event);
    ASSERT_EQ(media_codec_open(d, nullptr), 0);
    zv_media_packet* p = media_codec_alloc_packet(d, 6);
    std::memcpy(zv_media_packet_data(p), "\x12\x34\x56\x78\x9a\xbc", 6);
    media_codec_attach_data* a = media_codec_attach_data_alloc(0);
    a->type = MEDIA_CODEC_ATTACH_VIDEO;
    EXPECT_EQ(media_codec_decode_video_stream(d, p, a), c.rc);
    // Read before the send below, so the counts belong to the direct inspection call only.
    EXPECT_EQ(g_events[7], 1);
    EXPECT_EQ(g_events[5], 1);
    // The send still reaches the codec, with the failure on the record.
    EXPECT_EQ(media_codec_send_packet(d, p, a), 0);
    EXPECT_EQ((a->video.bits & MEDIA_CODEC_ATTACH_PARSE_FAILED) != 0, c.rc != 0);
    media_codec_attach_data_unref(a);
    zv_media_packet_unref(p);
    media_codec_context_free(d);
  }
}

// ---- the decode path beyond the NAL walk ----

struct Unit {
  int type;
  std::string bytes;  // with its start code
  // Length of the start code, 3 or 4, which is also the index of the NAL header in bytes.
  size_t start_code;
};

// Annex B units; a zero in front of 00 00 01 belongs to a four-byte start code, and
// zeros at a unit's end are trailing bytes of the stream, not of the unit.
std::vector<Unit> split_units(const std::string& au, bool hevc) {
  // First finds where every unit starts, then cuts between neighbouring starts. In 00 00 01 09 f0
  // 00 00 00 01 67 the starts are 0 and 5, giving a delimiter of five bytes and a unit of type 7.
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // Includes the leading zero of a four-byte start code; the i > 0 test avoids reading before
      // the string.
      at.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<Unit> out;
  for (size_t k = 0; k < at.size(); ++k) {
    // The last unit runs to the end of the access unit.
    size_t end = k + 1 < at.size() ? at[k + 1] : au.size();
    Unit u;
    while (end > at[k] + 4 && au[end - 1] == 0) --end;
    u.bytes = au.substr(at[k], end - at[k]);
    // The third byte tells the two forms apart: it is 1 in a three-byte start code and 0 in a
    // four-byte one.
    u.start_code = u.bytes[2] == 1 ? 3 : 4;
    uint8_t b = static_cast<uint8_t>(u.bytes[u.start_code]);
    u.type = hevc ? (b >> 1) & 0x3f : b & 0x1f;
    out.push_back(u);
  }
  return out;
}

// Copies the bytes into a packet allocated through the context. The caller owns the packet and
// must unref it.
zv_media_packet* packet_of(media_codec_context* ctx, const std::string& bytes, int64_t ts = 0) {
  zv_media_packet* p = media_codec_alloc_packet(ctx, static_cast<uint32_t>(bytes.size()));
  std::memcpy(zv_media_packet_data(p), bytes.data(), bytes.size());
  p->timestamp = ts;
  return p;
}

// Uses the packet's size, so zero bytes inside the payload are kept.
std::string bytes_of(zv_media_packet* p) {
  return std::string(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
}

// Returned by value so a test can swap a callback before allocating its context, as the AV1 test
// does with send_packet.
media_codec_entry frame_back_entry(uint32_t standard) {
  media_codec_entry e{};
  e.name = "frame-back";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = standard;
  e.provider = 904;
  e.send_packet = frame_back;
  return e;
}

// The parser belongs to the context, carries its name, and is fed from the extradata during the
// open. Bad extradata is only logged; it does not fail the open.
TEST_F(CodecStream, ExtradataIsReadByTheContextsOwnStreamParser) {
  std::vector<Unit> units = split_units(access_units(h264_p_only())[0], false);
  std::string headers;
  // Sequence and picture parameter sets are types 7 and 8. They keep their start codes, so the
  // block can be split again by the parser.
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
    // Made anew for every case so that a failure line logged by another case cannot count here.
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
    EXPECT_EQ(media_stream_parser_get_info(parser)->width, c.width);
    EXPECT_EQ(log.contains("'with-extradata' parse extra data failed"), c.failure_line);
    media_codec_context_free(d);
  }
  // A standard without a parser leaves none.
  media_codec_entry png = frame_back_entry(MEDIA_CODEC_FOURCC('p', 'n', 'g', ' '));
  media_codec_context* d = media_codec_context_alloc("png", &png, false);
  ASSERT_EQ(media_codec_open(d, nullptr), 0);
  EXPECT_EQ(d->internal->stream_parser, nullptr);
  media_codec_context_free(d);
}

// Walks the allocation failure through the open by allowing one more allocation each round. The
// limit of 2000 only bounds the loop; normally the first successful open ends it.
TEST_F(CodecStream, OpenOutOfMemoryFailsCleanlyAtEveryStep) {
  media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_H264);
  bool parser_line = false;
  int failures = 0;
  for (long allowed = 0; allowed < 2000; ++allowed) {
    SCOPED_TRACE(allowed);
    // Allocated before the failing allocator is in place, so the failures hit the open and not the
    // creation of the context.
    media_codec_context* d = media_codec_context_alloc("oom", &dec, false);
    ASSERT_NE(d, nullptr);
    carvo_test::BaseLogCapture log;
    int rc;
    {
      carvo_test::FailingAllocator fail;
      fail.fail_after(allowed);
      rc = media_codec_open(d, nullptr);
    }
    parser_line |= log.contains("'oom' stream parser open failed -113");
    // Runs for failed opens too, so every partly opened context must be freeable.
    media_codec_context_free(d);
    if (rc == 0) break;
    EXPECT_EQ(rc, MEDIA_CODEC_ENOMEM);
    ++failures;
  }
  EXPECT_GT(failures, 0);
  // Requires that some round failed while opening the stream parser, not only in other parts of
  // the open.
  EXPECT_TRUE(parser_line);
}

std::vector<std::string> g_av1_received;
// Records each unit as the codec receives it, then answers with a frame like the other fake
// decoders.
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
    // Assembles a little-endian 32-bit size from unsigned bytes; f0 00 00 00 is 240, where a
    // signed char would have turned negative. The other eight header bytes are skipped.
    uint32_t n = static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                 static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
    // Stops at an incomplete last frame instead of returning a shortened one.
    if (at + 12 + n > b.size()) break;
    out.push_back(b.substr(at + 12, n));
    at += 12 + n;
  }
  return out;
}

// Before each unit the width and matrix are set to values the stream does not have. A key frame
// must bring back 160 and 1, while any other unit must leave 7 and 9.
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
    bool key = pk[i]["flags"].find('K') != std::string::npos;
    // A value the context was given stays until the next key frame replaces it.
    media_codec_video_set_width(d, 7);
    media_codec_video_set_color_matrix(d, 9);
    zv_media_packet* p = packet_of(d, tus[i]);
    ASSERT_EQ(media_codec_send_packet(d, p, nullptr), 0);
    zv_media_packet_unref(p);
    zv_media_frame* f = nullptr;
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

// Big-endian length prefix: the byte at index 0 holds bits 24 to 31. 5 gives 00 00 00 05.
std::string be32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// Builds the expected copy by hand for one H.264 and one HEVC stream. It also checks that the
// timestamp is carried over and that the returned packet is reused.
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
    for (size_t i = 0; i < 2; ++i) {
      std::string au = c.aud + aus[i];
      std::string want;
      bool had_sei = false;
      for (const Unit& u : split_units(au, c.hevc)) {
        bool sei = c.hevc ? (u.type == 39 || u.type == 40) : u.type == 6;
        had_sei |= sei;
        if (sei || u.type == (c.hevc ? 35 : 9)) continue;
        // Replaces each start code with a four-byte length that covers the header and payload but
        // not itself.
        want += be32(static_cast<uint32_t>(u.bytes.size() - u.start_code)) + u.bytes.substr(u.start_code);
      }
      if (i == 0) {
        EXPECT_TRUE(had_sei);  // the encoders write their own SEI first
      }
      zv_media_packet* in = packet_of(d, au, 500 + static_cast<int64_t>(i));
      zv_media_packet* out = media_codec_convert_havcc(d, in);
      ASSERT_NE(out, in);
      EXPECT_EQ(bytes_of(out), want);
      EXPECT_EQ(out->timestamp, 500 + static_cast<int64_t>(i));
      if (i == 0) {
        // Only the address and the size are remembered; the test never unrefs the converted
        // packet.
        first = out;
        first_size = want.size();
      } else if (want.size() <= first_size) {
        EXPECT_EQ(out, first);  // the work packet is reused while large enough
      }
      zv_media_packet_unref(in);
    }
    media_codec_context_free(d);
  }
}

// Inspects the same picture with and without an extra slice from layer 1, each in its own context;
// everything reported has to match.
TEST_F(CodecStream, HevcUnitsOfOtherLayersAreSkipped) {
  std::vector<std::string> aus = access_units(hevc_bframes());
  ASSERT_GT(aus.size(), 2u);
  // A copy of the picture's slice in layer 1, typed as an IDR: read as this stream's
  // it would change the frame type or fail to parse.
  std::string plain = aus[1];
  std::string layered;
  bool copied = false;
  for (const Unit& u : split_units(plain, true)) {
    layered += u.bytes;
    // Types up to 21 are slices here. Only the first is copied, and the copy goes after the
    // original.
    if (u.type <= 21 && !copied) {
      copied = true;
      std::string copy = u.bytes;
      // In the two-byte HEVC header the type sits above the lowest bit, so 19 is stored as 0x26.
      copy[u.start_code] = static_cast<char>(19 << 1);  // IDR_W_RADL, layer id high bit 0
      // The low five bits of the layer id start at bit 3, and the last three bits keep the
      // temporal id. A header of 02 01 becomes 26 09.
      copy[u.start_code + 1] = static_cast<char>((1 << 3) | (copy[u.start_code + 1] & 7));
      layered += copy;
    }
  }
  // Fails if no slice was found to copy, in which case both inputs would be identical.
  ASSERT_GT(layered.size(), plain.size());
  struct Result {
    media_codec_attach_video video;
    int rc;
    int events[16];
  };
  // Uses a new context and cleared event counts for every call. The stream's first unit is
  // inspected first to supply the parameter sets that the second picture needs.
  auto inspect = [&](const std::string& au) {
    Result r{};
    std::memset(g_events, 0, sizeof g_events);
    media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_HEVC);
    media_codec_context* d = media_codec_context_alloc("layers", &dec, false);
    media_codec_set_event_callback(d, count_event);
    EXPECT_EQ(media_codec_open(d, nullptr), 0);
    zv_media_packet* idr = packet_of(d, aus[0]);
    EXPECT_EQ(media_codec_decode_video_stream(d, idr, nullptr), 0);
    zv_media_packet_unref(idr);
    zv_media_packet* p = packet_of(d, au);
    media_codec_attach_data* a = media_codec_attach_data_alloc(0);
    a->type = MEDIA_CODEC_ATTACH_VIDEO;
    r.rc = media_codec_decode_video_stream(d, p, a);
    // Copied out before the attach data is released.
    r.video = a->video;
    std::memcpy(r.events, g_events, sizeof g_events);
    media_codec_attach_data_unref(a);
    zv_media_packet_unref(p);
    media_codec_context_free(d);
    return r;
  };
  Result base = inspect(plain), with_layer = inspect(layered);
  EXPECT_EQ(with_layer.rc, base.rc);
  EXPECT_EQ(with_layer.video.frame_type, base.video.frame_type);
  // If the plain picture were itself an IDR, the frame type could not reveal that the copied slice
  // had been read.
  EXPECT_NE(base.video.frame_type, 1u);
  EXPECT_EQ(with_layer.video.poc, base.video.poc);
  EXPECT_EQ(with_layer.video.qp, base.video.qp);
  EXPECT_EQ(with_layer.video.bits, base.video.bits);
  EXPECT_EQ(std::memcmp(with_layer.events, base.events, sizeof base.events), 0);
}

}  // namespace
