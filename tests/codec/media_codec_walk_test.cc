// The codec-side NAL walk over hand-made access units: what each failing or unusual unit
// gives as result, context event and log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_log.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"
#include "support/frame_util.h"
#include "tests/codec/media_codec_stream_util.h"

namespace {

using codec_stream_test::access_units;

// Takes the packet and produces nothing. Tests that open this codec call the walk directly through
// inspect(), so they need no picture from it.
int take_packet(media_codec_context*, zv_media_packet*, media_codec_attach_data*) { return 0; }

// Event codes in the order they arrive. The callback gets a context and a code but no user
// pointer, so the list has to be global; it outlives a single test, which is why SetUp empties it.
std::vector<int> g_events;
void on_event(media_codec_context*, int code) { g_events.push_back(code); }

// Level 5 on for the walk's debug lines, back to what it was afterwards.
class CodecWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = zv_log_get_level();
    zv_log_set_level(ZV_LOG_DEBUG);
    g_events.clear();
  }
  // Frees a context left behind when a failed ASSERT ends a test early. Tests that free ctx_
  // themselves set it to null, otherwise it would be freed twice here.
  void TearDown() override {
    if (ctx_) media_codec_context_free(ctx_);
    zv_log_set_level(level_);
  }
  // Fills the fixture's own entry and opens a context on it. The entry is passed by address, and
  // as a member it is still there when TearDown frees the context.
  void open_decoder(uint32_t standard) {
    entry_.name = "walk-decoder";
    entry_.media_kind = MEDIA_CODEC_KIND_VIDEO;
    entry_.standard = standard;
    entry_.provider = 905;
    entry_.send_packet = take_packet;
    ctx_ = media_codec_context_alloc("walk", &entry_, false);
    ASSERT_NE(ctx_, nullptr);
    // Set before the open, so events raised while opening are recorded too; a test that wants the
    // walk's events alone clears g_events afterwards.
    media_codec_set_event_callback(ctx_, on_event);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
  }
  // Runs one inspection of the bytes with a fresh record.
  int inspect(const std::string& bytes, media_codec_attach_data** record = nullptr) {
    zv_media_packet* p = media_codec_alloc_packet(ctx_, static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), zv_media_packet_data(p));
    // The walk writes its findings to the video part of the record, so the type is set before the
    // call.
    media_codec_attach_data* a = media_codec_attach_data_alloc(0);
    a->type = MEDIA_CODEC_ATTACH_VIDEO;
    int rc = media_codec_decode_video_stream(ctx_, p, a);
    // The packet is finished with once the walk returns; what the tests check later is in the
    // record.
    zv_media_packet_unref(p);
    // With a record pointer the caller takes over the reference and must unref it. Without one the
    // record is dropped here.
    if (record)
      *record = a;
    else
      media_codec_attach_data_unref(a);
    return rc;
  }
  uint32_t level_ = 0;
  media_codec_entry entry_{};
  media_codec_context* ctx_ = nullptr;
};

// The length 4 is needed because the start code begins with zero bytes: read as a plain C string
// it would be empty. A body with a zero byte in it needs its length given for the same reason.
std::string unit(const std::string& body) { return std::string("\x00\x00\x00\x01", 4) + body; }
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The low five bits of an H.264 header byte are the unit type: 0x65 gives 5 (IDR slice), 0x67
// gives 7 (SPS), 0x68 gives 8 (PPS) and 0x09 gives 9 (delimiter). The 7 and 8 come back in the
// expected log lines. In the SPS case, the bytes 04 20 start with five zero bits, a one and then
// 00001, which as an Exp-Golomb number is 31 + 1 = 32, one above the highest id allowed.
TEST_F(CodecWalk, H264UnitsGiveTheirCodeEventsAndLine) {
  struct Case {
    const char* name;
    std::string au;
    int rc;
    // Compared as a whole, so an extra, missing or reordered event fails the case. Eleven units
    // raise an event although the result is still 0.
    std::vector<int> events;
    // A part of the line that has to appear somewhere in the captured log.
    const char* line;
  } cases[] = {
      // An IDR slice unit that ends after its header byte.
      {"slice without data", unit("\x65"), MEDIA_CODEC_EARG, {MEDIA_CODEC_EVENT_SLICE_FAILED},
       "'walk' nalu failed"},
      // seq_parameter_set_id 32 is out of range.
      {"sps that does not parse", unit(std::string("\x67\x42\x00\x1e\x04\x20", 6)), MEDIA_CODEC_EFAIL,
       {MEDIA_CODEC_EVENT_SPS_FAILED}, "'walk' 7 parsed failed"},
      // A PPS naming an SPS the stream never had.
      {"pps without its sps", unit("\x68\xce\x38\x80"), MEDIA_CODEC_EFAIL, {MEDIA_CODEC_EVENT_PPS_FAILED},
       "'walk' 8 parsed failed"},
      // Delimiters only: ten units are still fine, eleven are too many.
      {"ten units", repeat(unit("\x09\xf0"), 10), 0, {}, "'walk' nalu find end, nalu count:10"},
      {"eleven units", repeat(unit("\x09\xf0"), 11), 0, {MEDIA_CODEC_EVENT_TOO_MANY_NALUS},
       "'walk' too many nalus 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context remembers the parameter sets it has parsed, so each case gets a new one and cannot
    // lean on what an earlier case left there.
    open_decoder(MEDIA_CODEC_STANDARD_H264);
    // Drops anything reported while opening, which leaves the events of the inspection alone.
    g_events.clear();
    carvo_test::BaseLogCapture log;
    EXPECT_EQ(inspect(c.au), c.rc);
    EXPECT_EQ(g_events, c.events);
    EXPECT_TRUE(log.contains(c.line));
    media_codec_context_free(ctx_);
    ctx_ = nullptr;
  }
}

// Sends the same access unit twice through one context. The SPS and PPS must be parsed on the
// first pass and recognised as unchanged on the second, with the picture still read correctly both
// times.
TEST_F(CodecWalk, H264ParameterSetsParseOnceAndSaySo) {
  std::string au = carvo_test::read_file(
      carvo_test::fixture("walk_one_h264.h264",
                          "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 -pix_fmt yuv420p -c:v libx264"));
  open_decoder(MEDIA_CODEC_STANDARD_H264);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // A new capture for each pass. With a shared one the lines of pass 0 would still be found in
    // pass 1, and the check that nothing was parsed again would fail.
    carvo_test::BaseLogCapture log;
    media_codec_attach_data* a = nullptr;
    EXPECT_EQ(inspect(au, &a), 0);
    // The single encoded picture is an IDR picture, which the walk reports as frame type 1.
    // Skipping the parameter sets on the second pass must not change that.
    EXPECT_EQ(a->video.frame_type, 1u);
    media_codec_attach_data_unref(a);
    // The second time the cached copies match and nothing is parsed again.
    EXPECT_EQ(log.contains("'walk' 7 parsed successed"), pass == 0);
    EXPECT_EQ(log.contains("'walk' 8 parsed successed"), pass == 0);
    EXPECT_TRUE(g_events.empty());
  }
}

// Nine SEI units are one more than the store for them holds, but still below the limit of ten
// units, so the overflow shows up alone: a log line, with result 0.
TEST_F(CodecWalk, NineSeiUnitsKeepEightAndSayWhatTheWalkSaw) {
  open_decoder(MEDIA_CODEC_STANDARD_H264);
  // An SEI header, payload type 5, payload size 1, one payload byte and the trailing bits.
  std::string sei = unit(std::string("\x06\x05\x01\x2a\x80", 5));
  std::string au;
  for (int i = 0; i < 9; ++i) au += sei;
  carvo_test::BaseLogCapture log;
  media_codec_attach_data* a = nullptr;
  EXPECT_EQ(inspect(au, &a), 0);
  // Counts lines instead of using contains(), because the overflow must be reported once, for the
  // ninth unit, and not again for units that fitted.
  int overflow = 0;
  for (const std::string& l : log.lines())
    overflow += l.find("'walk' sei rsbp buffer overflow") != std::string::npos;
  EXPECT_EQ(overflow, 1);
  EXPECT_TRUE(log.contains("'walk' nalu find end, nalu count:9"));
  EXPECT_TRUE(log.contains("'walk' nalus:[SEI,SEI,SEI,SEI,SEI,SEI,SEI,SEI,SEI]"));
  // Every unit counts towards the size; only the first eight are kept for the decoder.
  EXPECT_EQ(a->video.sei_size, 9 * sei.size());
  // The value comes with a reference of its own, which is given back below, separately from the
  // record's.
  zv_variant* kept = media_codec_attach_data_get_param(a, "sei-rbsp");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(zv_variant_array_count(kept), 8u);
  zv_variant_unref(kept);
  media_codec_attach_data_unref(a);
}

std::string g_encoded;  // what the fake encoder hands back for every frame
// Answers a frame at once with g_encoded, so the packet can be received straight after the send.
// The picture itself is not looked at, and a null frame gives no output.
int encode_replay(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* a) {
  if (!frame) return 0;
  return media_codec_done_with_data(ctx, reinterpret_cast<const uint8_t*>(g_encoded.data()),
                                    static_cast<uint32_t>(g_encoded.size()), a);
}

// Both inspections of an encoder's output fill the same record, so a size that is simply added up
// would be counted twice. The stream is one SEI unit and a delimiter, with no slice in it.
TEST_F(CodecWalk, EncoderOutputInspectedTwiceCountsItsSeiOnce) {
  std::string sei = unit(std::string("\x06\x05\x01\x2a\x80", 5));
  g_encoded = sei + unit("\x09\xf0");
  entry_.name = "walk-encoder";
  entry_.media_kind = MEDIA_CODEC_KIND_VIDEO;
  entry_.standard = MEDIA_CODEC_STANDARD_H264;
  entry_.provider = 906;
  entry_.send_frame = encode_replay;
  ctx_ = media_codec_context_alloc("walk", &entry_, false);
  media_codec_video_set_width(ctx_, 16);
  media_codec_video_set_height(ctx_, 16);
  media_codec_video_set_pixel_format(ctx_, ZV_PIX_FMT_I420);
  // The codec reports no QP, so the output is inspected once for its frame type and again
  // for the stream check.
  ctx_->params.video.stream_decode_enabled = 1;
  ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
  zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(16, 16), nullptr);
  ASSERT_EQ(media_codec_send_frame(ctx_, f, nullptr), 0);
  zv_media_frame_unref(f);
  zv_media_packet* p = nullptr;
  media_codec_attach_data* a = nullptr;
  ASSERT_EQ(media_codec_receive_packet(ctx_, &p, &a), 0);
  ASSERT_NE(a, nullptr);
  // The SEI unit has 9 bytes. A second inspection that added to the first would leave 18 here.
  EXPECT_EQ(a->video.sei_size, sei.size());
  zv_media_packet_unref(p);
  media_codec_attach_data_unref(a);
}

int g_record_qp = 0;  // the QP the fake encoder claims for its output
// Writes the claimed QP into the record before the output is handed over, so the context already
// sees the codec's figure when it looks at the stream.
int encode_with_qp(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* a) {
  if (a) a->video.qp = static_cast<uint32_t>(g_record_qp);
  return encode_replay(ctx, frame, a);
}

// First learns the real slice QP of a stream through a decoder context, then replays the same
// bytes from an encoder that claims that QP, and from one that claims 3 more. The second must log
// the mismatch, and in neither case may the claim be replaced by the stream's figure.
TEST_F(CodecWalk, EncoderQpLineOnlyWhenTheStreamDisagrees) {
  struct Case {
    const char* name;
    uint32_t standard;
    const char* codec;
  } cases[] = {
      {"h264", MEDIA_CODEC_STANDARD_H264, "libx264"},
      {"hevc", MEDIA_CODEC_STANDARD_HEVC, "libx265 -x265-params log-level=error"},
  };
  // The text without its numbers, so the check for silence catches a mismatch line whatever
  // figures it carries.
  const std::string line = "qp is not equal(";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = carvo_test::fixture(
        std::string("walk_one_") + c.name + (c.standard == MEDIA_CODEC_STANDARD_HEVC ? ".hevc" : ".h264"),
        std::string("-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 -pix_fmt yuv420p -c:v ") + c.codec);
    g_encoded = carvo_test::read_file(path);
    ASSERT_FALSE(g_encoded.empty());
    // The slice QP as a decoder context reads it.
    open_decoder(c.standard);
    media_codec_attach_data* a = nullptr;
    inspect(g_encoded, &a);
    uint32_t qp = a->video.qp;
    media_codec_attach_data_unref(a);
    // Both claims below are built on this figure, so there is no point in going on if the walk
    // found none.
    ASSERT_GT(qp, 0u);
    media_codec_context_free(ctx_);
    ctx_ = nullptr;

    media_codec_entry e{};
    e.name = "qp-encoder";
    e.media_kind = MEDIA_CODEC_KIND_VIDEO;
    e.standard = c.standard;
    e.provider = 907;
    e.send_frame = encode_with_qp;
    // If the stream's QP were 30, the claims would be 30, which stays silent, and 33, which must
    // log "qp is not equal(33,30)": the codec's figure first, then the stream's.
    for (int claimed : {static_cast<int>(qp), static_cast<int>(qp) + 3}) {
      SCOPED_TRACE(claimed);
      ctx_ = media_codec_context_alloc("qp", &e, false);
      media_codec_video_set_width(ctx_, 64);
      media_codec_video_set_height(ctx_, 64);
      media_codec_video_set_pixel_format(ctx_, ZV_PIX_FMT_I420);
      ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
      g_record_qp = claimed;
      zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(64, 64), nullptr);
      // Started before the send, because the comparison is made and logged while the encoder's
      // output is taken in, not when the packet is received.
      carvo_test::BaseLogCapture log;
      ASSERT_EQ(media_codec_send_frame(ctx_, f, nullptr), 0);
      zv_media_frame_unref(f);
      bool differs = claimed != static_cast<int>(qp);
      EXPECT_EQ(log.contains(line), differs);
      if (differs) {
        std::string want = line + std::to_string(claimed) + "," + std::to_string(qp) + ")";
        EXPECT_TRUE(log.contains(want)) << want;
      }
      zv_media_packet* p = nullptr;
      ASSERT_EQ(media_codec_receive_packet(ctx_, &p, &a), 0);
      EXPECT_EQ(a->video.qp, static_cast<uint32_t>(claimed));  // the codec's own figure stays
      zv_media_packet_unref(p);
      media_codec_attach_data_unref(a);
      media_codec_context_free(ctx_);
      ctx_ = nullptr;
    }
  }
}

std::vector<std::string> g_units;
size_t g_next_unit = 0;
// Hands out the units of g_units in order, one for each frame sent. A null frame, or a frame after
// the last unit, gives no output. g_next_unit has to be reset before a new sequence.
int encode_units(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* a) {
  if (!frame || g_next_unit >= g_units.size()) return 0;
  const std::string& au = g_units[g_next_unit++];
  return media_codec_done_with_data(ctx, reinterpret_cast<const uint8_t*>(au.data()),
                                    static_cast<uint32_t>(au.size()), a);
}

// Compares the temporal layer a picture should have by its place in the pattern with the layer its
// references really allow. The stream was encoded without layers, so the two drift apart.
TEST_F(CodecWalk, HevcTemporalLayersFromTheReferencePictureSets) {
  // IDR then five P pictures, each referring to the one before it.
  std::string path = carvo_test::fixture(
      "walk_p_only.hevc",
      "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 6 -pix_fmt yuv420p -c:v libx265 "
      "-x265-params keyint=6:bframes=0:ref=1:log-level=error:frame-threads=1");
  struct Case {
    int32_t layers;
    // With 3 layers the pattern 0, 2, 1, 2 repeats every four pictures; with 2 layers it is 0, 1.
    // The second list follows the references: picture 1 lands in the top layer, and since a
    // picture must not refer to a higher layer than its own, picture 2, which refers to picture 1,
    // cannot drop to layer 1. The same then holds down the chain to picture 5.
    std::vector<int32_t> expect, temporal;
  } cases[] = {
      {3, {0, 2, 1, 2, 0, 2}, {0, 2, 2, 2, 2, 2}},
      {2, {0, 1, 0, 1, 0, 1}, {0, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layers);
    // Loaded again for each case together with the index below, so both layer counts see the
    // stream from its IDR picture.
    g_units = access_units(path);
    ASSERT_EQ(g_units.size(), 6u);
    g_next_unit = 0;
    entry_.name = "layers-encoder";
    entry_.media_kind = MEDIA_CODEC_KIND_VIDEO;
    entry_.standard = MEDIA_CODEC_STANDARD_HEVC;
    entry_.provider = 908;
    entry_.send_frame = encode_units;
    ctx_ = media_codec_context_alloc("layers", &entry_, false);
    media_codec_video_set_width(ctx_, 64);
    media_codec_video_set_height(ctx_, 64);
    media_codec_video_set_pixel_format(ctx_, ZV_PIX_FMT_I420);
    media_codec_video_set_temporal_layers(ctx_, c.layers);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
    std::vector<int32_t> expect, temporal;
    for (size_t i = 0; i < g_units.size(); ++i) {
      zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(64, 64), nullptr);
      ASSERT_EQ(media_codec_send_frame(ctx_, f, nullptr), 0);
      zv_media_frame_unref(f);
      zv_media_packet* p = nullptr;
      media_codec_attach_data* a = nullptr;
      ASSERT_EQ(media_codec_receive_packet(ctx_, &p, &a), 0);
      // Type 1 is the IDR picture at the start and type 3 the P pictures after it.
      EXPECT_EQ(a->video.frame_type, i == 0 ? 1u : 3u) << i;
      // P pictures that look back have negative references: never IBC.
      EXPECT_EQ(a->video.bits & MEDIA_CODEC_ATTACH_HEVC_IBC, 0u) << i;
      expect.push_back(a->video.expect_temporal_id);
      temporal.push_back(a->video.temporal_id);
      zv_media_packet_unref(p);
      media_codec_attach_data_unref(a);
    }
    EXPECT_EQ(expect, c.expect);
    EXPECT_EQ(temporal, c.temporal);
    media_codec_context_free(ctx_);
    ctx_ = nullptr;
  }
}

zv_pixel_format g_decoded_format = ZV_PIX_FMT_I420;  // what the fake decoder's pictures say
// Gives one picture for each packet, described by g_decoded_format, whatever the stream says. The
// context holds on to the frame for the later receive, so the reference made here is dropped after
// the handover.
int decode_to_frame(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  zv_media_frame* f = zv_video_frame_alloc(carvo_test::video_desc(g_decoded_format, 64, 64), nullptr);
  f->desc.video.format = g_decoded_format;  // as the codec describes it, unset fields included
  int rc = media_codec_done(ctx, f, a);
  zv_media_frame_unref(f);
  return rc;
}

// Builds an I420 format from its four colour fields. 0 means the decoder left that field unset.
zv_pixel_format colour(uint32_t range, uint32_t matrix, uint32_t primaries, uint32_t transfer) {
  zv_pixel_format f = ZV_PIX_FMT_I420;
  f = zv_pixel_format_set_color_range(f, range);
  f = zv_pixel_format_set_color_matrix(f, matrix);
  f = zv_pixel_format_set_color_primaries(f, primaries);
  return zv_pixel_format_set_color_transfer(f, transfer);
}

// The stream signals range 2 and the value 1 for matrix, primaries and transfer. Unset matrix,
// primaries and transfer are filled from it, while a matrix the decoder did set is kept and the
// difference logged. An unset range stays unset for a software decoder.
TEST_F(CodecWalk, DecodedPicturesTakeTheColourTheStreamSignals) {
  // Full-range BT.709 in the SPS's VUI.
  std::string path = carvo_test::fixture(
      "walk_bt709_full.h264",
      "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 -pix_fmt yuv420p -c:v libx264 "
      "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range pc");
  std::string au = carvo_test::read_file(path);
  struct Case {
    const char* name;
    // The last two cases start from the same colour and differ in this flag: range 1 is kept
    // silently for software, but becomes 2, with a log line, for hardware.
    bool hardware;
    zv_pixel_format in;
    zv_pixel_format out;
    const char* line;  // or null
  } cases[] = {
      {"unset colour is completed", false, colour(0, 0, 0, 0), colour(0, 1, 1, 1), nullptr},
      {"own matrix kept and reported", false, colour(0, 6, 0, 0), colour(0, 6, 1, 1),
       "'walk' decoder color matrix 6 not equal stream matrix 1"},
      {"same matrix", false, colour(0, 1, 0, 0), colour(0, 1, 1, 1), nullptr},
      {"software range kept", false, colour(1, 1, 1, 1), colour(1, 1, 1, 1), nullptr},
      {"hardware range follows the stream", true, colour(1, 1, 1, 1), colour(2, 1, 1, 1),
       "'walk' decoder color range 1 not equal stream range 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry_.name = "colour-decoder";
    entry_.media_kind = MEDIA_CODEC_KIND_VIDEO;
    entry_.standard = MEDIA_CODEC_STANDARD_H264;
    entry_.provider = 909;
    entry_.flags = c.hardware ? MEDIA_CODEC_FLAG_HARDWARE : 0;
    entry_.send_packet = decode_to_frame;
    ctx_ = media_codec_context_alloc("walk", &entry_, false);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
    // Must be set before the send, because the fake decoder makes its picture during that call.
    g_decoded_format = c.in;
    zv_media_packet* p = media_codec_alloc_packet(ctx_, static_cast<uint32_t>(au.size()));
    std::copy(au.begin(), au.end(), zv_media_packet_data(p));
    carvo_test::BaseLogCapture log;
    ASSERT_EQ(media_codec_send_packet(ctx_, p, nullptr), 0);
    zv_media_packet_unref(p);
    zv_media_frame* f = nullptr;
    ASSERT_EQ(media_codec_receive_frame(ctx_, &f, nullptr), 0);
    EXPECT_EQ(f->desc.video.format, c.out);
    // Works in both directions: a case without a line must log no mismatch of any kind, not merely
    // lack one certain text.
    EXPECT_EQ(log.contains(" not equal stream "), c.line != nullptr);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    zv_media_frame_unref(f);
    media_codec_context_free(ctx_);
    ctx_ = nullptr;
  }
}

}  // namespace
