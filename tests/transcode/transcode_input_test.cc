// The transcoder input on its own: creation, opening with its parameters and presets,
// the operations it forwards, the SEI removal of key packets, and sources it must refuse
// or convert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "base/zv_alloc.h"
#include "base/zv_json.h"
#include "base/zv_process.h"
#include "codec/media_codec_context.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using carvo_test::fixture;
using carvo_test::LogCapture;

// At 30 fps, 0.2 s gives 6 frames, and the reading test counts on exactly that number. A non-empty
// extra replaces the pixel format option instead of being added to it. Callers that share a file
// name must also pass the same size and options.
std::string mp4_of(const std::string& name, const std::string& size, const std::string& extra = "") {
  return fixture(name, "-f lavfi -i testsrc2=size=" + size +
                           ":rate=30 -t 0.2 -c:v libx264 -preset ultrafast -g 30 " +
                           (extra.empty() ? "-pix_fmt yuv420p" : extra));
}

// A file input and a transcoder over it; both closed at the end.
struct Transcoder {
  carvo_input* source = nullptr;
  carvo_input* tc = nullptr;
  // Starts at a value that no row expects, so a creation result that was never stored cannot pass
  // for success.
  int create = -12345;
  // The creation result is stored and not asserted, because some tests want a refusal. The
  // parameters are freed right after creation, so the transcoder must not depend on the caller
  // keeping them.
  Transcoder(const std::string& path, const char* params_json) {
    EXPECT_EQ(carvo_file_input_open(&source, path.c_str(), nullptr, 1), 0);
    zv_variant* params = params_json ? zv_json_to_variant(params_json) : nullptr;
    create = carvo_transcoder_input_open(&tc, source, params);
    carvo_param_free(params);
  }
  // The transcoder goes first because it reads from the source; closing the source before it would
  // leave it with a dead input. After a refused creation tc is null, so only the end call is
  // guarded and the close gets a pointer to null.
  ~Transcoder() {
    if (tc) carvo_input_end(tc);
    carvo_input_close(&tc);
    carvo_input_close(&source);
  }
  // The cast works only while the carvo_input is the first member of carvo_transcoder_input.
  carvo_transcoder_input* t() { return reinterpret_cast<carvo_transcoder_input*>(tc); }
  int open() { return carvo_input_open(tc); }
};

// ---- creation ----

struct CreateRow {
  const char* name;
  const char* params;
  int expected;
};

// Leaving the rate out is accepted, but an explicit 0 is not read as "unset". The cap is
// inclusive: 240 passes and 241 is refused.
const CreateRow kCreateRows[] = {
    {"NoParameters", nullptr, 0},
    {"FrameRateZero", R"({"frame-rate":0})", CARVO_EINVAL},
    {"FrameRateNegative", R"({"frame-rate":-30})", CARVO_EINVAL},
    {"FrameRateAboveTheCap", R"({"frame-rate":241})", CARVO_EINVAL},
    {"FrameRateAtTheCap", R"({"frame-rate":240})", 0},
    {"FrameRateOfNinety", R"({"frame-rate":90})", 0},
};

class TranscodeCreate : public ::testing::TestWithParam<CreateRow> {};

TEST_P(TranscodeCreate, Result) {
  Transcoder x(mp4_of("tc_in_320x240.mp4", "320x240"), GetParam().params);
  EXPECT_EQ(x.create, GetParam().expected);
  // A refusal must leave the handle null, and a success must set it; the comparison covers both
  // directions in one line.
  EXPECT_EQ(x.tc != nullptr, GetParam().expected == 0);
  if (x.tc) {
    EXPECT_EQ(x.tc->kind, (uint32_t)CARVO_INPUT_KIND_TRANSCODER);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeCreate, ::testing::ValuesIn(kCreateRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeCreateArgs, MissingArgumentsAreRefused) {
  // The handle starts as its own address, a non-null value that is never dereferenced. The null
  // check after the call therefore proves that a refusal clears the output and does not merely
  // leave it alone.
  carvo_input* tc = reinterpret_cast<carvo_input*>(&tc);
  EXPECT_EQ(carvo_transcoder_input_open(&tc, nullptr, nullptr), CARVO_EINVAL);
  EXPECT_EQ(tc, nullptr);
  EXPECT_EQ(carvo_transcoder_input_open(nullptr, nullptr, nullptr), CARVO_EINVAL);
}

// ---- opening ----

struct OpenRow {
  const char* name;
  // A function and not a path, so the fixture is made when the test runs. A path would have to be
  // made while the table is initialised, before main.
  std::string (*source)();
  const char* params;
  int expected;
};

std::string src_320() { return mp4_of("tc_in_320x240.mp4", "320x240"); }
std::string src_hevc() { return carvo_test::mp4_hevc(); }

// These rows are the errors that show up only on opening. The crops of 10 and 310 add up to 320,
// the full width, so no column would be left. The name libx264 asks for an encoder that cannot be
// found, while the unknown name x264 opens with the built-in one.
const OpenRow kOpenRows[] = {
    {"Defaults", src_320, nullptr, 0},
    {"LibX264HasNoEncoder", src_320, R"({"codec_name":"libx264"})", AVERROR_ENCODER_NOT_FOUND},
    {"UnknownCodecNameUsesTheBuiltEncoder", src_320, R"({"codec_name":"x264"})", 0},
    {"CropsSumToTheWidth", src_320, R"({"crop_left":10,"crop_right":310})", CARVO_EINVAL},
    {"NegativeCrop", src_320, R"({"crop_top":-2})", CARVO_EINVAL},
    {"HevcSourceHasNoDecoder", src_hevc, nullptr, CARVO_EDECODER},
};

class TranscodeOpen : public ::testing::TestWithParam<OpenRow> {};

TEST_P(TranscodeOpen, Result) {
  Transcoder x(GetParam().source(), GetParam().params);
  // Creation succeeds even for the rows that fail later: crops, encoder and decoder are judged on
  // opening, unlike the frame rate.
  ASSERT_EQ(x.create, 0);
  EXPECT_EQ(x.open(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeOpen, ::testing::ValuesIn(kOpenRows),
                         [](const auto& info) { return std::string(info.param.name); });

// What the encoder was opened with, read back from its context.
struct EncoderRow {
  const char* name;
  const char* size;
  const char* params;
  int64_t preset, vbv_max_rate, keyint_min, gop, crf, frame_rate;
  const char* config = nullptr;  // "transcode.json" beside the executable
  int64_t threads = 0;
};

// The group lengths follow from the frame rate and a number of seconds: 30 x 5 = 150 by default,
// 90 x 5 = 450 at the caller's rate, and 30 x 10 = 300 for veryfast, whose keyint_min is 30 x 5 =
// 150. A keyint_min of -1 is what the encoder reports when the preset leaves it unset. In the last
// row the file's 2 threads win over the caller's 4, while the caller's crf of 20 stays.
const EncoderRow kEncoderRows[] = {
    {"DefaultK264", "1920x1080", nullptr, 6, 4000, -1, 150, 29, 30},
    {"VeryfastAt1080p", "1920x1080", R"({"codec_name":"x264"})", 8, 4000, 150, 300, 26, 30},
    {"VeryfastAt2160p", "3840x2160", R"({"codec_name":"x264"})", 8, 8000, 150, 300, 26, 30},
    {"EncoderParamsWin", "1920x1080", R"({"encoder_params":{"crf":20}})", 6, 4000, -1, 150, 20, 30},
    {"CallerFrameRate", "1920x1080", R"({"frame-rate":90})", 6, 4000, -1, 450, 29, 90},
    {"ConfigFileOverridesTheCaller", "1920x1080", R"({"threads":4,"encoder_params":{"crf":20}})",
     6, 4000, -1, 150, 20, 30, R"({"threads":2,"encoder_params":{"crf":40}})", 2},
};

class TranscodeEncoder : public ::testing::TestWithParam<EncoderRow> {};

TEST_P(TranscodeEncoder, OpenedWithThePresetsValues) {
  const EncoderRow& r = GetParam();
  LogCapture log(5);
  carvo_test::TempDir app_dir;
  if (r.config) {
    carvo_test::write_file(app_dir.file("transcode.json"), r.config);
    // Must come before the transcoder is created, because creation is when the file is read.
    zv_set_app_dir_for_test(app_dir.path().c_str());
  }
  Transcoder x(mp4_of(std::string("tc_in_") + r.size + ".mp4", r.size), r.params);
  // The override is global, so it is taken back before the first ASSERT that could leave the test
  // early. Opening happens after this and no longer sees the folder.
  zv_set_app_dir_for_test(nullptr);
  ASSERT_EQ(x.create, 0);
  ASSERT_EQ(x.open(), 0);
  media_codec_context* enc = x.t()->encoder;
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(media_codec_get_option_int(enc, "preset"), r.preset);
  EXPECT_EQ(media_codec_get_option_int(enc, "vbv_max_rate"), r.vbv_max_rate);
  EXPECT_EQ(media_codec_get_option_int(enc, "keyint_min"), r.keyint_min);
  EXPECT_EQ(media_codec_video_get_gop(enc), r.gop);
  EXPECT_EQ(media_codec_video_get_crf(enc), r.crf);
  EXPECT_EQ(media_codec_video_get_frame_rate(enc), r.frame_rate);
  EXPECT_EQ(media_codec_video_get_threads(enc), r.threads);
  AVRational fps{0, 0};
  EXPECT_EQ(x.tc->get_frame_rate(x.tc, &fps), 0);
  // The rate the transcoder reports must agree with the encoder's, or the muxer would be told a
  // different rate from the one encoded.
  EXPECT_EQ(fps.num, r.frame_rate);
  // Options reach the encoder by name and as text, so a rejected one could slip past the few
  // values read back here. The log must hold neither message.
  EXPECT_FALSE(log.contains("bad option"));
  EXPECT_FALSE(log.contains("opt convert str"));

  // The output stream as the session's muxer sees it.
  AVCodecParameters* par = nullptr;
  EXPECT_EQ(x.tc->get_codec_parameters(x.tc, 0, &par), 0);
  ASSERT_NE(par, nullptr);
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(par->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(par->profile, 100);
  EXPECT_GT(par->level, 0);
  ASSERT_GT(par->extradata_size, 0);
  // FFmpeg's parsers may read past the end of the extradata, so this many zeroed bytes must follow
  // it. They are not counted in extradata_size.
  for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++) ASSERT_EQ(par->extradata[par->extradata_size + i], 0);
  uint8_t* extra = nullptr;
  uint32_t size = 0;
  // This hands out a copy that the caller frees with zv_free, while the codec parameters above are
  // only borrowed from the transcoder.
  EXPECT_EQ(x.tc->get_extradata(x.tc, 0, &extra, &size), 0);
  ASSERT_EQ(size, (uint32_t)par->extradata_size);
  EXPECT_EQ(memcmp(extra, par->extradata, size), 0);
  zv_free(extra);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeEncoder, ::testing::ValuesIn(kEncoderRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeEncoderPreset, NamesBecomeTheEncodersNumbers) {
  struct Row {
    const char* name;
    int expected;  // -100: removed
  } rows[] = {{"veryfast", 8}, {"superfast", 9}, {"medium", 5}, {"ripping", -1}, {"warp", -100}};
  // An unknown name is removed and still counts as success, so the encoder keeps its own default.
  // Note that -1 is a real result, for "ripping"; the fallback of -50 keeps a missing key from
  // being mistaken for it.
  for (const Row& r : rows) {
    zv_variant* d = zv_variant_new_dict();
    zv_variant_dict_set_string(d, "preset", r.name);
    EXPECT_EQ(transcoder_map_preset_name(d), 0);
    if (r.expected == -100) {
      EXPECT_FALSE(zv_variant_dict_has(d, "preset")) << r.name;
    } else {
      EXPECT_EQ(zv_variant_dict_get_int32(d, "preset", -50), r.expected) << r.name;
    }
    zv_variant_unref(d);
  }
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "preset", 6);
  transcoder_map_preset_name(d);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "preset", -50), 6) << "a number stays";
  zv_variant_unref(d);
}

// ---- forwarded operations ----

TEST(TranscodeForwarding, TimeBaseIsTheSourcesWithItsResult) {
  // The transcoder must pass on the source's failure as it is, and not replace it with a default
  // time base. The time base is checked only when the call succeeded.
  for (int result : {0, CARVO_EMISSING}) {
    carvo_test::TestInputScript script;
    script.time_base = {1, 90000};
    script.time_base_result = result;
    carvo_input* src = carvo_test::make_test_input(script);
    carvo_input* tc = nullptr;
    ASSERT_EQ(carvo_transcoder_input_open(&tc, src, nullptr), 0);
    AVRational tb{7, 7};
    EXPECT_EQ(tc->get_time_base(tc, 0, &tb), result);
    if (result == 0) {
      EXPECT_EQ(tb.den, 90000);
    }
    EXPECT_EQ(tc->get_media_type(tc), 0);
    // Any non-null address will do: it is not dereferenced and only shows that the call resets the
    // pointer.
    AVCodecParameters* par = reinterpret_cast<AVCodecParameters*>(&tb);
    EXPECT_EQ(tc->get_codec_parameters(tc, 0, &par), 0);
    EXPECT_EQ(par, nullptr) << "nothing before open";
    uint8_t* extra = nullptr;
    uint32_t size = 1;
    // Before opening, the two getters differ: the codec parameters succeed with a null result,
    // while the extradata call fails. Both clear the pointer they were given.
    EXPECT_EQ(tc->get_extradata(tc, 0, &extra, &size), CARVO_EFAIL);
    EXPECT_EQ(extra, nullptr);
    // The operation is absent, not a stub that fails, so code that wants to rewind an input has to
    // test the pointer first.
    EXPECT_EQ(tc->rewind, nullptr);
    carvo_input_close(&tc);
    carvo_input_close(&src);
  }
}

// ---- reading ----

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const uint8_t* d, uint32_t n) {
  std::vector<int> types;
  // Written as i + 3 < n because n - 3 would wrap around for a buffer shorter than three bytes. It
  // also guarantees that the byte after the start code exists.
  for (uint32_t i = 0; i + 3 < n; i++) {
    // Looking for the three-byte start code finds the four-byte one too, one byte later. In 00 00
    // 00 01 65 the match is at index 1, and 0x65 & 0x1f gives type 5.
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      types.push_back(d[i + 3] & 0x1f);
      // Together with the loop's own step this moves past the start code and the header byte.
      i += 3;
    }
  }
  return types;
}

TEST(TranscodeRead, EveryFrameThenTheEndOnEveryCall) {
  LogCapture log;
  Transcoder x(mp4_of("tc_in_320x240.mp4", "320x240"), nullptr);
  ASSERT_EQ(x.create, 0);
  ASSERT_EQ(x.open(), 0);
  int packets = 0, keys = 0;
  int64_t last_dts = -1, pts_out = -1;
  for (;;) {
    carvo_packet pkt = {};
    int r = x.tc->read_packet(x.tc, 0, &pkt, &pts_out);
    // The end is the only result that leaves the loop; any other non-zero result fails the test at
    // once, so the loop cannot spin on an error.
    if (r == CARVO_EEND) break;
    ASSERT_EQ(r, 0);
    ASSERT_GT(pkt.size, 0u);
    if (pkt.flags & CARVO_PACKET_FLAG_KEY) {
      keys++;
      std::vector<int> types = nal_types(pkt.data, pkt.size);
      for (int t : types) {
        // Types 1 and 5 are slices. The SEI rule covers only what comes before the first one, so
        // the scan stops there.
        if (t == 1 || t == 5) break;
        EXPECT_NE(t, 6) << "a key packet starts without its SEI";
      }
    }
    EXPECT_GT(pkt.duration, 0);
    // The first packet has no predecessor, and its decode time may be negative, so it is not
    // compared with the starting value.
    if (packets > 0) {
      EXPECT_GT(pkt.dts, last_dts) << "decode times increase";
    }
    last_dts = pkt.dts;
    packets++;
    carvo_packet_release(&pkt);
  }
  // 0.2 s at 30 fps is 6 frames, so none may be lost in the encoder when the source ends. The
  // default group of 150 frames is far longer, which leaves one key packet.
  EXPECT_EQ(packets, 6);
  EXPECT_EQ(keys, 1);
  // It started at -1, so this also shows that the reads filled it in.
  EXPECT_GE(pts_out, 0) << "the timestamp of the last frame sent";
  // The end must be repeatable: further calls give the same result and leave the packet empty.
  // They also show that the timestamp pointer may be null.
  for (int i = 0; i < 3; i++) {
    carvo_packet pkt = {};
    EXPECT_EQ(x.tc->read_packet(x.tc, 0, &pkt, nullptr), CARVO_EEND);
    EXPECT_EQ(pkt.data, nullptr);
  }
  x.tc->cancel(x.tc);
  EXPECT_TRUE(log.contains("num frames 6 keyframes 1 avg_distance 0.00:0.00"));
  EXPECT_TRUE(log.contains("encoder send frame eof"));
}

TEST(TranscodeRead, UnopenedTranscoderIsRefused) {
  Transcoder x(mp4_of("tc_in_320x240.mp4", "320x240"), nullptr);
  ASSERT_EQ(x.create, 0);
  carvo_packet pkt = {};
  EXPECT_EQ(x.tc->read_packet(x.tc, 0, &pkt, nullptr), CARVO_ENOTOPEN);
  // The transcoder is still not open, so CARVO_EINVAL shows that the packet pointer is checked
  // before the open state.
  EXPECT_EQ(x.tc->read_packet(x.tc, 0, nullptr, nullptr), CARVO_EINVAL);
}

// ---- SEI removal of key packets ----

const std::string kSc = std::string("\0\0\0\1", 4);
// These strings are built at start-up from top to bottom and kSeiRows copies them, so they must
// stay between kSc and that table.
const std::string kAud = kSc + "\x09\xf0";
const std::string kSei = kSc + "\x06\x05\x02\xaa\xbb\x80";
// The length is given explicitly because the literal begins with zero bytes; as a plain C string
// it would be empty.
const std::string kSei3 = std::string("\0\0\1", 3) + "\x06\x05\x01\xcc\x80";
const std::string kSps = kSc + "\x67\x64\x00\x1f\xac";
const std::string kPps = kSc + "\x68\xee\x3c\x80";
const std::string kIdr = kSc + "\x65\x88\x84\x00\x33";
const std::string kSlice = kSc + "\x41\x9a\x02";

struct SeiRow {
  const char* name;
  std::string in, out;
  const char* log;  // a line expected, or null
};

// The first SEI ahead of the first slice is cut out together with its start code, whether that has
// three bytes or four. Once a slice has been met nothing more is removed, and a second SEI stays
// even when it precedes the slice. A slice of type 1 ends the search just as an IDR does.
const SeiRow kSeiRows[] = {
    {"SeiAfterAudGoes", kAud + kSei + kSps + kPps + kIdr, kAud + kSps + kPps + kIdr, "remove sei"},
    {"SeiAfterTheSliceStays", kSps + kPps + kIdr + kSei, kSps + kPps + kIdr + kSei, nullptr},
    {"OnlyTheFirstSeiGoes", kSei + kSei3 + kIdr, kSei3 + kIdr, "remove sei"},
    {"ThreeByteStartCode", kSps + kSei3 + kSlice, kSps + kSlice, "remove sei"},
    {"NoSliceNoSei", kSps + kPps, kSps + kPps, "avc|nalu find end, nalu count:2"},
};

class TranscodeRemoveSei : public ::testing::TestWithParam<SeiRow> {};

TEST_P(TranscodeRemoveSei, FirstSeiBeforeTheSliceOnly) {
  const SeiRow& r = GetParam();
  LogCapture log;
  std::string buf = r.in;
  uint32_t size = (uint32_t)buf.size();
  // The removal works in place: later units move down and only the size shrinks. The string keeps
  // its old length with stale bytes at the end, so the comparison takes just the first size bytes.
  transcoder_remove_sei(nullptr, reinterpret_cast<uint8_t*>(buf.data()), &size);
  EXPECT_EQ(buf.substr(0, size), r.out);
  // A null entry means that the log is not checked, not that it must be empty.
  if (r.log) {
    EXPECT_TRUE(log.contains(r.log)) << r.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeRemoveSei, ::testing::ValuesIn(kSeiRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
