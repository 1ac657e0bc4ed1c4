// Transcoder parameters: the caller's dictionary with "transcode.json" over it, the preset
// table, the encoder dictionary, crops and the output frame rate.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_json.h"
#include "base/zv_log.h"
#include "base/zv_process.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"
#include "support/test_util.h"

namespace {

// A null text gives a null dictionary, which stands for a caller that passed no parameters. The
// caller releases the result.
zv_variant* json(const char* text) { return text ? zv_json_to_variant(text) : nullptr; }

// Owns what transcoder_parse_params allocates into the struct, so each test releases it even when
// an ASSERT leaves early. Tests that fill a carvo_transcoder_input by hand do their own cleanup.
struct parsed {
  carvo_transcoder_input t = {};
  ~parsed() {
    zv_variant_unref(t.params);
    zv_variant_unref(t.encoder_params);
    zv_free(t.preset);
  }
};

// Parses caller's parameters with an optional "transcode.json" in a fixture folder that
// stands for the executable's directory.
void parse(parsed* out, const char* caller, const char* file) {
  carvo_test::TempDir dir;
  if (file) carvo_test::write_file(dir.file("transcode.json"), file);
  // Set even when there is no file: an empty folder keeps a transcode.json that happens to lie
  // beside the test program from changing the results.
  zv_set_app_dir_for_test(dir.path().c_str());
  zv_variant* params = json(caller);
  std::string before;
  if (params) {
    // The dictionary is compared as text, so a change in a nested value such as encoder_params
    // would show up as well.
    zv_string* text = zv_json_from_variant_with_options(params, true, false, 0);
    before = text->data;
    zv_string_free(text);
  }
  // Parsing succeeds for every row, including those with a malformed file; a bad file is ignored
  // and not reported as an error.
  EXPECT_EQ(transcoder_parse_params(&out->t, params), 0);
  if (params) {
    zv_string* after = zv_json_from_variant_with_options(params, true, false, 0);
    EXPECT_EQ(before, after->data) << "the caller's dictionary is never changed";
    zv_string_free(after);
    // The caller's reference ends here, while the tests go on reading out->t, so the parsed values
    // must not depend on it.
    zv_variant_unref(params);
  }
  zv_set_app_dir_for_test(nullptr);
}

struct param_row {
  const char* name;
  const char* caller;
  const char* file;  // "transcode.json", or null for none
  const char* codec_name;
  int32_t threads, min_gop, max_gop, content_type, memory_preference;
  const char* preset;  // null: none
  int32_t encoder_crf;  // "crf" of encoder_params, -1 when there are none
};

// The file overrides plain values: threads of 2 wins over 4. Its encoder_params do not take part:
// the caller's crf of 20 survives a 40 in the file, and with none from the caller the field stays
// null. A file that is broken or not an object counts as no file. With the hevc standard the codec
// name is dropped even though libx264 is otherwise a known one.
const param_row kParamRows[] = {
    {"Defaults", nullptr, nullptr, "vera264", 0, 5, 10, 0, 0, nullptr, -1},
    {"CallerValues",
     R"({"codec_name":"x264","threads":4,"min_gop":2,"max_gop":4,"content_type":1,)"
     R"("memory_preference":3,"preset":"faster","encoder_params":{"crf":20}})",
     nullptr, "x264", 4, 2, 4, 1, 3, "faster", 20},
    {"FileOverridesTheCaller", R"({"threads":4,"encoder_params":{"crf":20}})",
     R"({"threads":2,"encoder_params":{"crf":40}})", "vera264", 2, 5, 10, 0, 0, nullptr, 20},
    {"FileEncoderParamsHaveNoEffect", nullptr, R"({"encoder_params":{"crf":40}})", "vera264", 0,
     5, 10, 0, 0, nullptr, -1},
    {"MalformedFileIsIgnored", R"({"threads":4})", "{not json", "vera264", 4, 5, 10, 0, 0,
     nullptr, -1},
    {"FileThatIsNotAnObjectIsIgnored", R"({"threads":4})", "[1,2]", "vera264", 4, 5, 10, 0, 0,
     nullptr, -1},
    {"HevcStandardKeepsTheDefaultCodec", R"({"standard":"hevc","codec_name":"libx264"})",
     nullptr, "vera264", 0, 5, 10, 0, 0, nullptr, -1},
    {"EmptyCodecNameIsTheDefault", R"({"codec_name":""})", nullptr, "vera264", 0, 5, 10, 0, 0,
     nullptr, -1},
    {"CodecNameThatIsNotAStringIsIgnored", R"({"codec_name":7})", nullptr, "vera264", 0, 5, 10,
     0, 0, nullptr, -1},
};

class TranscodeParams : public ::testing::TestWithParam<param_row> {};

TEST_P(TranscodeParams, Parsed) {
  const param_row& r = GetParam();
  parsed p;
  parse(&p, r.caller, r.file);
  EXPECT_STREQ(p.t.codec_name, r.codec_name);
  EXPECT_EQ(p.t.threads, r.threads);
  EXPECT_EQ(p.t.min_gop, r.min_gop);
  EXPECT_EQ(p.t.max_gop, r.max_gop);
  EXPECT_EQ(p.t.content_type, r.content_type);
  EXPECT_EQ(p.t.memory_preference, r.memory_preference);
  if (r.preset) {
    EXPECT_STREQ(p.t.preset, r.preset);
  } else {
    EXPECT_EQ(p.t.preset, nullptr);
  }
  if (r.encoder_crf < 0) {
    // Without encoder parameters the pointer is null and not an empty dictionary, so code that
    // reads it must check first.
    EXPECT_EQ(p.t.encoder_params, nullptr);
  } else {
    ASSERT_NE(p.t.encoder_params, nullptr);
    EXPECT_EQ(zv_variant_dict_get_int32(p.t.encoder_params, "crf", -1), r.encoder_crf);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeParams, ::testing::ValuesIn(kParamRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeParamsLog, LongCodecNameIsCutAt127) {
  std::string name(300, 'n');
  std::string caller = "{\"codec_name\":\"" + name + "\"}";
  parsed p;
  parse(&p, caller.c_str(), nullptr);
  // The name lives in a fixed array inside the struct, so 300 characters are cut to 127 plus the
  // terminator and do not spill into the next fields.
  EXPECT_EQ(std::string(p.t.codec_name), name.substr(0, 127));
  // A name that is not libx264 falls back to this provider, the cut one included.
  EXPECT_EQ(transcoder_encoder_provider(&p.t), CARVO_TRANSCODER_PROVIDER_K264);
}

// Global because the callback ignores its context argument. Lines are only added, so a second test
// that used collect would have to clear them first.
std::vector<std::string> g_lines;
std::mutex g_mu;
void collect(void*, uint32_t, const char*, uint32_t, const char* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The text is taken with its length, so it does not have to end in a zero byte.
  g_lines.emplace_back(text, length);
}

TEST(TranscodeParamsLog, ParamsAreLoggedAndBaseLogLinesReachTheDefaultLogger) {
  // Must come before parse, since the lines under test are written during parsing.
  ASSERT_EQ(carvo_default_logger_open_with_callback(collect, nullptr, 0), 0);
  parsed p;
  parse(&p, R"({"preset":"fast","memory_preference":2})", nullptr);
  ZV_LOGI("a base log line %d", 42);
  // Closing comes before the lines are read: the loop below takes no lock and relies on the
  // callback no longer running.
  carvo_default_logger_close();
  // The pieces are joined before searching, so the checks do not depend on how the messages were
  // split into callbacks.
  std::string all;
  for (const std::string& l : g_lines) all += l;
  EXPECT_NE(all.find("transcode params:\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\"memory_preference\""), std::string::npos) << all;
  EXPECT_NE(all.find("preset 'fast', memory_preference 2"), std::string::npos) << all;
  EXPECT_NE(all.find("a base log line 42"), std::string::npos) << all;
  EXPECT_EQ(zv_log_get_level(), (uint32_t)ZV_LOG_INFO);
}

// ---- presets ----

struct kv {
  const char* key;
  double value;  // ints, floats and bools compared as numbers
};

struct preset_row {
  const char* name;
  const char* preset;      // null: none
  const char* codec_name;  // as parsed
  int32_t width, height, fps;
  const char* preset_value;  // the string "preset", or null when it is the int 6
  std::vector<kv> expected;
  // These keys must be missing altogether; an entry of 0 would count as present and fail.
  std::vector<const char*> absent;
};

// Codec name and preset name together pick the row, so "faster" with vera264 matches none and gets
// the default values. In the veryfast and superfast rows keyint_min is 5 s and gop 10 s of frames:
// 150 and 300 at 30 fps, 75 and 150 at 15. Where they are listed, the VBV buffer is twice the
// maximum rate, and outside "best" the initial size is half of it: 8000 gives 16000 and 4000.
// "quality" uses 8000 even at 1080p, where the others use 4000.
const preset_row kPresetRows[] = {
    {"DefaultK264At30", nullptr, "vera264", 1280, 720, 30, nullptr,
     {{"gop", 150}, {"qp_min", 20}, {"qp_max", 51}, {"vbv_max_rate", 4000}, {"crf", 29},
      {"aq_strength", 1.0}, {"mbtree", 0}, {"memory_preference", 0}, {"preset", 6}},
     {"keyint_min"}},
    {"FasterWithK264MatchesNoRow", "faster", "vera264", 1920, 1080, 30, nullptr,
     {{"gop", 150}, {"crf", 29}},
     {"keyint_min"}},
    {"OtherCodecGetsVeryfast", nullptr, "x264", 1920, 1080, 30, "veryfast",
     {{"keyint_min", 150}, {"gop", 300}, {"vbv_max_rate", 4000}, {"vbv_init_size", 2000},
      {"vbv_buffer_size", 8000}, {"crf", 26}, {"stream_decode_enabled", 0}, {"vfr", 1}},
     {}},
    {"VeryfastAt2160p", "fast", "libx264", 3840, 2160, 30, "veryfast",
     {{"vbv_max_rate", 8000}, {"vbv_init_size", 4000}, {"vbv_buffer_size", 16000}},
     {}},
    {"VeryfastAt1440pAnd25", "fast", "libx264", 2560, 1440, 25, "veryfast",
     {{"vbv_max_rate", 5000}, {"vbv_init_size", 2500}},
     {}},
    {"SuperfastAt2160pAnd15", "faster", "libx264", 3840, 2160, 15, "superfast",
     {{"vbv_max_rate", 6000}, {"crf", 22}, {"keyint_min", 75}, {"gop", 150}},
     {}},
    {"SuperfastAt1080p", "faster", "libx264", 1920, 1080, 30, "superfast",
     {{"vbv_max_rate", 4000}},
     {}},
    {"QualityIgnoresTheSize", "quality", "libx264", 1920, 1080, 60, "veryfast",
     {{"vbv_max_rate", 8000}, {"b_frame_strategy", 1}, {"ip_factor", 0.3f}},
     {"stream_decode_enabled", "vfr", "repeat_headers"}},
    {"Best", "best", "libx264", 1920, 1080, 30, "medium",
     {{"gop", -1}, {"qp_min", 24}, {"ref_frames", 5}, {"trellis", 2}, {"vbv_max_rate", 2200},
      {"vbv_init_size", 1000}, {"vbv_buffer_size", 4400}, {"keyint_min", 150}},
     {"qp_max", "crf_max", "ip_factor"}},
};

double number(const zv_variant* d, const char* key) {
  zv_variant* v = zv_variant_dict_get(d, key);
  // A missing key becomes a number that no row expects, so it shows up as a failed comparison and
  // not as a valid 0.
  if (!v) return -12345;
  zv_string* s = zv_variant_scalar_to_string(v);
  double x = atof(s->data);
  // atof turns "true" into 0, so that case is set by hand; "false" already comes out as 0.
  if (std::string(s->data) == "true") x = 1;
  zv_string_free(s);
  // The lookup returns a reference of its own, which is released here apart from the dictionary's.
  zv_variant_unref(v);
  return x;
}

class TranscodePresets : public ::testing::TestWithParam<preset_row> {};

TEST_P(TranscodePresets, EncoderDictionary) {
  const preset_row& r = GetParam();
  carvo_transcoder_input t = {};
  // Parsing is skipped in this test, so the defaults it would have set are filled in by hand. Left
  // at 0 they would make the group lengths 0.
  t.min_gop = 5;
  t.max_gop = 10;
  t.output_width = (uint32_t)r.width;
  t.output_height = (uint32_t)r.height;
  t.frame_rate = AVRational{r.fps, 1};
  snprintf(t.codec_name, sizeof t.codec_name, "%s", r.codec_name);
  t.preset = r.preset ? zv_strdup(r.preset) : nullptr;
  // The first member is the colour range: the dictionary is expected to hold 2 here, and 1 in the
  // test below that passes 1.
  transcoder_source_color color = {2, 1, 1, 1};
  zv_variant* d = transcoder_encoder_dict(&t, AVRational{1, 90000}, &color);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(number(d, "width"), r.width);
  EXPECT_EQ(number(d, "frame_rate"), r.fps);
  EXPECT_EQ(number(d, "timebase_den"), 90000);
  EXPECT_EQ(number(d, "pixel_format"), 6);
  EXPECT_EQ(number(d, "color_range"), 2);
  // The values went through text and some are floats: 0.3f differs from 0.3 by about 0.00000001,
  // well inside the tolerance.
  for (const kv& e : r.expected) EXPECT_NEAR(number(d, e.key), e.value, 1e-6) << e.key;
  for (const char* key : r.absent) EXPECT_FALSE(zv_variant_dict_has(d, key)) << key;
  // A name would read as 0 through number(), so it is compared as text. Rows with a numeric preset
  // list it among the expected values instead.
  if (r.preset_value) {
    EXPECT_STREQ(zv_variant_dict_get_string(d, "preset", ""), r.preset_value);
  }
  zv_variant_unref(d);
  zv_free(t.preset);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodePresets, ::testing::ValuesIn(kPresetRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeEncoderDict, EncoderParamsWinOverThePreset) {
  carvo_transcoder_input t = {};
  t.min_gop = 5;
  t.output_width = 640;
  t.output_height = 360;
  t.frame_rate = AVRational{30, 1};
  snprintf(t.codec_name, sizeof t.codec_name, "vera264");
  t.encoder_params = json(R"({"crf":20,"gop":7})");
  transcoder_source_color color = {1, 1, 1, 1};
  zv_variant* d = transcoder_encoder_dict(&t, AVRational{1, 1000}, &color);
  // The merge goes key by key. The preset's gop would be 30 x 5 = 150 and its crf 29, and both
  // give way to the caller's, while crf_max, which the caller did not mention, keeps the preset's
  // 42.
  EXPECT_EQ(number(d, "crf"), 20);
  EXPECT_EQ(number(d, "gop"), 7);
  EXPECT_EQ(number(d, "crf_max"), 42);
  EXPECT_EQ(number(d, "color_range"), 1);
  zv_variant_unref(d);
  zv_variant_unref(t.encoder_params);
}

TEST(TranscodeEncoderDict, LibX264AsksForItsOwnProvider) {
  // The provider is chosen from the codec name alone, so a zeroed struct is enough here.
  carvo_transcoder_input t = {};
  snprintf(t.codec_name, sizeof t.codec_name, "libx264");
  EXPECT_EQ(transcoder_encoder_provider(&t), CARVO_TRANSCODER_PROVIDER_LIBX264);
  snprintf(t.codec_name, sizeof t.codec_name, "vera264");
  EXPECT_EQ(transcoder_encoder_provider(&t), CARVO_TRANSCODER_PROVIDER_K264);
}

// ---- crops ----

struct crop_row {
  const char* name;
  int32_t left, top, right, bottom;
  int expected;
};

// At least one column and one row must remain: with a width of 1280, crops of 10 and 1269 leave
// one column, and 10 and 1270 leave none. In the last row the sum is 4294967294, which would wrap
// to -2 in 32 bits and look smaller than the height, so the sum needs a wider type.
const crop_row kCropRows[] = {
    {"None", 0, 0, 0, 0, 0},
    {"AllSidesInside", 10, 20, 30, 40, 0},
    {"LeftPlusRightIsTheWidth", 10, 0, 1270, 0, CARVO_EINVAL},
    {"LeftPlusRightJustInside", 10, 0, 1269, 0, 0},
    {"LeftAloneIsTheWidth", 1280, 0, 0, 0, CARVO_EINVAL},
    {"TopPlusBottomIsTheHeight", 0, 700, 0, 20, CARVO_EINVAL},
    {"BottomAloneIsTheHeight", 0, 0, 0, 720, CARVO_EINVAL},
    {"NegativeCrop", -2, 0, 0, 0, CARVO_EINVAL},
    {"SumOverflowsInt32", 0, 0x7fffffff, 0, 0x7fffffff, CARVO_EINVAL},
};

class TranscodeCrops : public ::testing::TestWithParam<crop_row> {};

TEST_P(TranscodeCrops, CheckedAgainstTheOutputSize) {
  const crop_row& r = GetParam();
  carvo_transcoder_input t = {};
  t.crop_left = r.left;
  t.crop_top = r.top;
  t.crop_right = r.right;
  t.crop_bottom = r.bottom;
  EXPECT_EQ(transcoder_check_crops(&t, 1280, 720), r.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeCrops, ::testing::ValuesIn(kCropRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- output frame rate ----

struct fps_row {
  const char* name;
  AVRational source;
  int32_t min_fps, max_fps;
  int expected;
  AVRational out;
};

// Equal minimum and maximum keep the source's exact fraction: 30000/1001 stays as it is and does
// not become 29. If they differ, as 25 and 30 do, the maximum becomes the rate. A minimum above
// the maximum means that the scan found nothing, and the source rate is kept. The cap of 60
// applies to a rate taken from the source; a rate the caller asks for may be higher.
const fps_row kFpsRows[] = {
    {"SourceRate", {30, 1}, 30, 30, 0, {30, 1}},
    {"NtscKept", {30000, 1001}, 29, 29, 0, {30000, 1001}},
    {"MixedRatesTakeTheMaximum", {25, 1}, 25, 30, 0, {30, 1}},
    {"CappedAt60", {120, 1}, 0, 0, 0, {60, 1}},
    {"ScanThatParsedNothingKeepsTheSource", {25, 1}, 2147483647, 0, 0, {25, 1}},
    {"ZeroDenominator", {30, 0}, 0, 0, CARVO_EMISSING, {0, 0}},
    {"ZeroNumerator", {0, 1}, 0, 0, CARVO_EMISSING, {0, 0}},
    {"NegativeRate", {-30, 1}, 0, 0, CARVO_EMISSING, {0, 0}},
};

class TranscodeFrameRate : public ::testing::TestWithParam<fps_row> {};

TEST_P(TranscodeFrameRate, Output) {
  const fps_row& r = GetParam();
  carvo_transcoder_input t = {};
  t.min_fps = r.min_fps;
  t.max_fps = r.max_fps;
  // Starts at 0/0, which is also what the failing rows expect, so a refused rate must not leave a
  // half-filled result behind.
  AVRational out = {0, 0};
  EXPECT_EQ(transcoder_output_frame_rate(&t, r.source, &out), r.expected);
  EXPECT_EQ(out.num, r.out.num);
  EXPECT_EQ(out.den, r.out.den);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeFrameRate, ::testing::ValuesIn(kFpsRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
