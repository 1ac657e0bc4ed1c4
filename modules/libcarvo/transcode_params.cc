// Transcoder parameters, "transcode.json", the preset table and the checks made at open.
#include <stdio.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_json.h"
#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "base/zv_process.h"
#include "base/zv_string.h"
#include "codec/media_codec.h"
#include "media/zv_pixel_format.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"

namespace {

// Ceiling used by transcoder_output_frame_rate: a faster rate is replaced by 60/1, and exactly 60
// passes unchanged.
constexpr int32_t kMaxFrameRate = 60;

// One row matches only when the preset and the codec name both match; fn then fills the encoder
// dictionary.
struct preset_row {
  const char* preset;
  const char* codec_name;
  carvo_preset_fn fn;
};

// "fast" stands here twice, so a preset name alone does not pick a row. Rows are tried from the
// top and the first match wins.
constexpr preset_row kPresets[] = {
    {"fast", "vera264", carvo_preset_default_k264},
    {"fast", "libx264", carvo_preset_veryfast},
    {"faster", "libx264", carvo_preset_superfast},
    {"best", "libx264", carvo_preset_best},
    {"quality", "libx264", carvo_preset_quality},
};

// Whole frames per second, or 0 when the key is missing. The presets multiply by it, so
// transcoder_encoder_dict must store "frame_rate" before it calls one.
int32_t dict_fps(const zv_variant* dict) { return zv_variant_dict_get_int32(dict, "frame_rate", 0); }

// "transcode.json" beside the executable, without its "encoder_params", or null.
zv_variant* read_config_file() {
  const char* dir = zv_app_dir();
  if (!dir) return nullptr;
  zv_string* path = zv_path_join(dir, CARVO_TRANSCODER_CONFIG_FILE);
  if (!path) return nullptr;
  zv_variant* file = nullptr;
  if (zv_file_exists(path->data)) file = zv_json_file_to_variant(path->data, false);
  zv_string_free(path);
  // A file whose top level is an array or a plain value is dropped, since the caller merges the
  // result into a dictionary.
  if (file && file->type != ZV_VARIANT_DICT) {
    zv_variant_unref(file);
    return nullptr;
  }
  // Encoder options come from the caller only.
  if (file) zv_variant_dict_remove(file, "encoder_params");
  return file;
}

// Keys shared by the four libx264-style presets.
void x264_common(zv_variant* d, const carvo_transcoder_input* t) {
  int32_t fps = dict_fps(d);
  zv_variant_dict_set_int32(d, "qp_min", 20);
  zv_variant_dict_set_int32(d, "iframe_qp_min", 30);
  zv_variant_dict_set_int32(d, "iframe_qp_max", 38);
  zv_variant_dict_set_int32(d, "profile", 100);
  zv_variant_dict_set_int32(d, "level", 51);
  zv_variant_dict_set_int32(d, "mbtree", 1);
  zv_variant_dict_set_int32(d, "rc_method", 5);
  zv_variant_dict_set_int32(d, "crf", 26);
  zv_variant_dict_set_int32(d, "aq", 1);
  zv_variant_dict_set_int32(d, "trellis", 1);
  zv_variant_dict_set_int32(d, "cabac", 1);
  zv_variant_dict_set_int32(d, "aud", 0);
  // The GOP limits are given in seconds and stored in frames: at 30 frames per second, a min_gop
  // of 5 and a max_gop of 10 become 150 and 300.
  zv_variant_dict_set_int32(d, "keyint_min", fps * t->min_gop);
  zv_variant_dict_set_int32(d, "gop", fps * t->max_gop);
}

// Derives the other two values from the rate, so that they keep their proportion: 6000 gives an
// initial size of 3000 and a buffer of 12000.
void x264_rate(zv_variant* d, int32_t rate) {
  zv_variant_dict_set_int32(d, "vbv_max_rate", rate);
  zv_variant_dict_set_int32(d, "vbv_init_size", rate / 2);
  zv_variant_dict_set_int32(d, "vbv_buffer_size", rate * 2);
}

// Rates for {<=15, <=25, above} frames per second at 2160p and 1440p-class sizes.
int32_t size_rate(const zv_variant* d, const int32_t (&big)[3], const int32_t (&mid)[3]) {
  // The product is widened to 64 bits before multiplying. Only the area counts, so a portrait
  // picture gets the same rate as a landscape one, and a missing side gives 0 and the lowest rate.
  int64_t pixels = (int64_t)zv_variant_dict_get_int32(d, "width", 0) *
                   zv_variant_dict_get_int32(d, "height", 0);
  float fps = (float)dict_fps(d);
  // Both limits are inclusive: 15 takes the first column, 25 the second and 26 the third.
  int i = fps <= 15.0f ? 0 : fps <= 25.0f ? 1 : 2;
  // 3840x2160 is exactly 8294400 pixels and 2560x1440 exactly 3686400, so both belong to their
  // class. 1920x1080 has 2073600 and falls through to 4000 at any frame rate.
  if (pixels >= 8294400) return big[i];
  if (pixels >= 3686400) return mid[i];
  return 4000;
}

// Second half of the veryfast and superfast presets. It must follow x264_common, whose "crf" it
// replaces with the caller's value.
void x264_fast_tail(zv_variant* d, const char* preset, int32_t crf, int32_t rate) {
  zv_variant_dict_set_bool(d, "stream_decode_enabled", false);
  zv_variant_dict_set_bool(d, "vfr", true);
  zv_variant_dict_set_int32(d, "qp_max", 38);
  zv_variant_dict_set_string(d, "preset", preset);
  zv_variant_dict_set_int32(d, "crf", crf);
  zv_variant_dict_set_int32(d, "crf_max", 42);
  zv_variant_dict_set_int32(d, "b_frame_strategy", 0);
  zv_variant_dict_set_int32(d, "ref_frames", 3);
  zv_variant_dict_set_int32(d, "repeat_headers", 0);
  zv_variant_dict_set_float(d, "ip_factor", 0.3f);
  zv_variant_dict_set_float(d, "pb_factor", 1.5f);
  x264_rate(d, rate);
}

}  // namespace

extern "C" {

void transcoder_codec_log_callback(uint32_t level, const char* file, const void* unused,
                                   uint32_t line, const char* text, int length) {
  (void)unused;
  (void)length;
  // A level outside the logger's range is written as information instead of being lost.
  if (level < ZV_LOG_CRITICAL || level > ZV_LOG_VERBOSE) level = ZV_LOG_INFO;
  // The text goes in as an argument, not as the format, so a percent sign in a codec's message is
  // printed as it is.
  zv_logger_write(zv_logger_default(), file ? file : "", line, level, 0, "%s", text ? text : "");
}

// Fills t from the caller's parameters and the configuration file; a missing key gets the default
// given at its read below. On CARVO_ENOMEM the fields after the failing step are not filled in.
int transcoder_parse_params(carvo_transcoder_input* t, const zv_variant* params) {
  zv_log_set_level(ZV_LOG_INFO);
  zv_log_set_hook(transcoder_codec_log_callback);

  // The file is merged into this dictionary, so the work is done on a clone and the caller's own
  // stays as it was. With no parameters an empty dictionary stands in, and the reads below need no
  // null check.
  t->params = params ? zv_variant_clone(params) : zv_variant_new_dict();
  if (!t->params) return CARVO_ENOMEM;
  if (t->params->type != ZV_VARIANT_DICT) {
    // A caller that gave something else than a dictionary gets the defaults.
    zv_variant_unref(t->params);
    t->params = zv_variant_new_dict();
    if (!t->params) return CARVO_ENOMEM;
  }
  zv_variant* file = read_config_file();
  if (file) {
    // The merge comes before the log line and before any field is read, so both see the combined
    // settings.
    zv_variant_copy(t->params, file);
    zv_variant_unref(file);
  }
  zv_string* text = zv_json_from_variant_with_options(t->params, false, false, 0);
  ZV_LOGGER_I("transcode params:\n%s", text && text->data ? text->data : "{}");
  zv_string_free(text);

  const zv_variant* p = t->params;
  t->standard_fourcc =
      media_codec_standard_from_name(zv_variant_dict_get_string(p, "standard", "h264"));
  // The default goes in first and is replaced only for H.264 with a non-empty "codec_name". A
  // codec name given together with another standard is ignored.
  snprintf(t->codec_name, sizeof t->codec_name, "%s", CARVO_TRANSCODER_DEFAULT_CODEC);
  if (t->standard_fourcc == media_codec_standard_from_name("h264")) {
    const char* name = zv_variant_dict_get_string(p, "codec_name", nullptr);
    if (name && name[0]) snprintf(t->codec_name, sizeof t->codec_name, "%s", name);
  }
  t->threads = zv_variant_dict_get_int32(p, "threads", 0);
  // min_gop and max_gop are in seconds; the presets turn them into frames with the output frame
  // rate.
  t->min_gop = zv_variant_dict_get_int32(p, "min_gop", 5);
  t->max_gop = zv_variant_dict_get_int32(p, "max_gop", 10);
  t->content_type = zv_variant_dict_get_int32(p, "content_type", 0);
  t->crop_left = zv_variant_dict_get_int32(p, "crop_left", 0);
  t->crop_top = zv_variant_dict_get_int32(p, "crop_top", 0);
  t->crop_right = zv_variant_dict_get_int32(p, "crop_right", 0);
  t->crop_bottom = zv_variant_dict_get_int32(p, "crop_bottom", 0);
  zv_variant* enc = zv_variant_dict_get(p, "encoder_params");
  if (enc && enc->type == ZV_VARIANT_DICT) {
    // The reference returned by the lookup is kept here for transcoder_encoder_dict; a value of
    // another type is released instead.
    t->encoder_params = enc;
  } else {
    zv_variant_unref(enc);
  }
  const char* preset = zv_variant_dict_get_string(p, "preset", nullptr);
  if (preset) {
    // t keeps its own copy of the name. Without a "preset" key the pointer is not set here, and
    // transcoder_find_preset accepts null.
    t->preset = zv_strdup(preset);
    if (!t->preset) return CARVO_ENOMEM;
  }
  t->memory_preference = zv_variant_dict_get_int32(p, "memory_preference", 0);
  ZV_LOGGER_I("preset '%s', memory_preference %d", t->preset ? t->preset : "",
         t->memory_preference);
  return 0;
}

// Unlike the libx264-style presets, this one takes a numeric "preset" and derives "gop" from
// min_gop, not max_gop. Its rate values are fixed, whatever the picture size or frame rate.
void carvo_preset_default_k264(zv_variant* d, const carvo_transcoder_input* t) {
  int32_t fps = dict_fps(d);
  zv_variant_dict_set_int32(d, "log_level", zv_log_level_enabled(ZV_LOG_DEBUG) ? 3 : 2);
  zv_variant_dict_set_int32(d, "qp_min", 20);
  zv_variant_dict_set_int32(d, "qp_max", 51);
  zv_variant_dict_set_int32(d, "profile", 100);
  zv_variant_dict_set_int32(d, "level", 51);
  // At 25 frames per second and a min_gop of 5 this is 125 frames.
  zv_variant_dict_set_int32(d, "gop", fps * t->min_gop);
  zv_variant_dict_set_int32(d, "vbv_max_rate", 4000);
  zv_variant_dict_set_int32(d, "vbv_init_size", 2000);
  zv_variant_dict_set_int32(d, "vbv_buffer_size", 8000);
  zv_variant_dict_set_int32(d, "preset", 6);
  zv_variant_dict_set_int32(d, "rc_method", 5);
  zv_variant_dict_set_int32(d, "crf", 29);
  zv_variant_dict_set_int32(d, "crf_max", 42);
  zv_variant_dict_set_int32(d, "aq", 1);
  zv_variant_dict_set_float(d, "aq_strength", 1.0f);
  zv_variant_dict_set_int32(d, "mbtree", 0);
  zv_variant_dict_set_string(d, "tune", "meetingRecord");
  zv_variant_dict_set_string(d, "raw_params", "vui=1");
  zv_variant_dict_set_int32(d, "memory_preference", t->memory_preference);
}

void carvo_preset_veryfast(zv_variant* d, const carvo_transcoder_input* t) {
  x264_common(d, t);
  // A 2560x1440 picture at 20 frames per second takes the middle entry of the second list, 5000,
  // which gives an initial size of 2500 and a buffer of 10000.
  x264_fast_tail(d, "veryfast", 26, size_rate(d, {6000, 7000, 8000}, {4000, 5000, 6000}));
}

void carvo_preset_superfast(zv_variant* d, const carvo_transcoder_input* t) {
  x264_common(d, t);
  // Differs from veryfast in the preset name, a "crf" of 22 and higher rates for the middle size
  // class: the same 2560x1440 picture at 20 frames per second gets 6000.
  x264_fast_tail(d, "superfast", 22, size_rate(d, {6000, 7000, 8000}, {5000, 6000, 7000}));
}

// Leaves "crf" at the 26 set by x264_common. The rate depends on the frame rate alone, not on the
// picture size.
void carvo_preset_quality(zv_variant* d, const carvo_transcoder_input* t) {
  x264_common(d, t);
  float fps = (float)dict_fps(d);
  zv_variant_dict_set_int32(d, "qp_max", 38);
  zv_variant_dict_set_string(d, "preset", "veryfast");
  zv_variant_dict_set_int32(d, "crf_max", 42);
  zv_variant_dict_set_int32(d, "b_frame_strategy", 1);
  zv_variant_dict_set_int32(d, "ref_frames", 3);
  zv_variant_dict_set_float(d, "ip_factor", 0.3f);
  zv_variant_dict_set_float(d, "pb_factor", 1.5f);
  // The middle step reaches to 30 here, not to 25 as in size_rate: 30 frames per second gets 6000,
  // and 31 gets 8000.
  x264_rate(d, fps <= 15.0f ? 4000 : fps <= 30.0f ? 6000 : 8000);
}

void carvo_preset_best(zv_variant* d, const carvo_transcoder_input* t) {
  // Has to come first: "qp_min", "trellis" and "gop" are set again below, and the later value must
  // stand.
  x264_common(d, t);
  zv_variant_dict_set_bool(d, "stream_decode_enabled", false);
  zv_variant_dict_set_bool(d, "vfr", true);
  zv_variant_dict_set_int32(d, "qp_min", 24);
  zv_variant_dict_set_string(d, "preset", "medium");
  zv_variant_dict_set_int32(d, "b_frame_strategy", 1);
  zv_variant_dict_set_int32(d, "ref_frames", 5);
  zv_variant_dict_set_int32(d, "trellis", 2);
  zv_variant_dict_set_int32(d, "repeat_headers", 0);
  zv_variant_dict_set_int32(d, "gop", -1);
  zv_variant_dict_set_int32(d, "vbv_max_rate", 2200);
  // Not half of the maximum rate, which is why these three are written out and x264_rate is not
  // called.
  zv_variant_dict_set_int32(d, "vbv_init_size", 1000);
  zv_variant_dict_set_int32(d, "vbv_buffer_size", 4400);
}

// Never returns null, so transcoder_encoder_dict can call the result directly. "faster" with
// "libx264" gives the superfast preset; a pair that is not in the table is settled by the codec
// name alone.
carvo_preset_fn transcoder_find_preset(const char* preset, const char* codec_name) {
  const char* name = codec_name ? codec_name : "";
  if (preset) {
    for (const preset_row& r : kPresets)
      if (strcmp(r.preset, preset) == 0 && strcmp(r.codec_name, name) == 0) return r.fn;
  }
  return strcmp(name, CARVO_TRANSCODER_DEFAULT_CODEC) == 0 ? carvo_preset_default_k264
                                                           : carvo_preset_veryfast;
}

// Any name other than "libx264" selects the K264 provider, including one that no table row knows.
int transcoder_encoder_provider(const carvo_transcoder_input* t) {
  return strcmp(t->codec_name, "libx264") == 0 ? CARVO_TRANSCODER_PROVIDER_LIBX264
                                                : CARVO_TRANSCODER_PROVIDER_K264;
}

// At least one column and one row must remain. With a width of 1920, crops of 1000 and 919 pass
// and leave one column, while 1000 and 920 are refused. A width or height of 0 fails even without
// crops.
int transcoder_check_crops(const carvo_transcoder_input* t, uint32_t width, uint32_t height) {
  // Negative crops are as wrong as oversized ones; the sums are made in 64 bits.
  int64_t w = width, h = height;
  if (t->crop_left < 0 || t->crop_right < 0 || t->crop_left >= w || t->crop_right >= w ||
      (int64_t)t->crop_left + t->crop_right >= w) {
    ZV_LOGGER_E("crop_left or crop_right is invalid");
    return CARVO_EINVAL;
  }
  if (t->crop_top < 0 || t->crop_bottom < 0 || t->crop_top >= h || t->crop_bottom >= h ||
      (int64_t)t->crop_top + t->crop_bottom >= h) {
    ZV_LOGGER_E("crop_top or crop_bottom is invalid");
    return CARVO_EINVAL;
  }
  return 0;
}

// Picks the source's own rate, or the highest scanned one when the scan saw the rate change: 15
// and 30 give 30/1. A constant 30000/1001 keeps its exact fraction. On failure *out is left
// untouched.
int transcoder_output_frame_rate(const carvo_transcoder_input* t, AVRational source,
                                 AVRational* out) {
  AVRational r = source;
  // A scan that parsed nothing leaves its maximum at 0: the source's own rate stands.
  if (t->min_fps != t->max_fps && t->max_fps > 0) r = AVRational{t->max_fps, 1};
  // Checked before the divisions below, and it also catches a source that reports no rate.
  if (r.num <= 0 || r.den <= 0) {
    ZV_LOGGER_E("no frame rate %d/%d", r.num, r.den);
    return CARVO_EMISSING;
  }
  if ((double)r.num / r.den > kMaxFrameRate) r = AVRational{kMaxFrameRate, 1};
  ZV_LOGGER_I("fps %.2f", (double)r.num / r.den);
  *out = r;
  return 0;
}

// Builds the encoder's options in three layers: stream facts, preset, caller's options. The output
// size and frame rate in t must already be settled. The caller owns the returned dictionary; null
// means it could not be allocated.
zv_variant* transcoder_encoder_dict(const carvo_transcoder_input* t, AVRational time_base,
                                    const transcoder_source_color* color) {
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  zv_variant_dict_set_int32(d, "width", (int32_t)t->output_width);
  zv_variant_dict_set_int32(d, "height", (int32_t)t->output_height);
  zv_variant_dict_set_int32(d, "crop_left", t->crop_left);
  zv_variant_dict_set_int32(d, "crop_top", t->crop_top);
  zv_variant_dict_set_int32(d, "crop_right", t->crop_right);
  zv_variant_dict_set_int32(d, "crop_bottom", t->crop_bottom);
  zv_variant_dict_set_int32(d, "threads", t->threads);
  zv_variant_dict_set_int32(d, "timebase_den", time_base.den);
  zv_variant_dict_set_int32(d, "timebase_num", time_base.num);
  // Truncated to whole frames: 30000/1001 becomes 29, so a min_gop of 5 then gives 145 frames. A
  // denominator of 0 or less yields 0 instead of a division by zero.
  zv_variant_dict_set_int32(d, "frame_rate",
                            t->frame_rate.den > 0 ? t->frame_rate.num / t->frame_rate.den : 0);
  zv_variant_dict_set_int32(d, "pixel_format", ZV_PIX_FMT_I420);
  // Anything but 2 is passed on as 1, so an unset range also becomes 1.
  zv_variant_dict_set_int32(d, "color_range", color->range == 2 ? 2 : 1);
  zv_variant_dict_set_int32(d, "color_matrix", color->matrix);
  zv_variant_dict_set_int32(d, "color_primaries", color->primaries);
  zv_variant_dict_set_int32(d, "color_transfer", color->transfer);
  // The preset reads width, height and frame rate back from d, so it can run only after they are
  // stored.
  transcoder_find_preset(t->preset, t->codec_name)(d, t);
  // Copied after the preset has run, so a size or frame rate given here has no influence on the
  // rates and GOP lengths the preset worked out.
  if (t->encoder_params) zv_variant_copy(d, t->encoder_params);
  return d;
}

}  // extern "C"
