// Parameter mapping, VBV values, raw parameters and reconfiguration of the k264 entry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/zv_log.h"
#include "codec/k264encoder_internal.h"
#include "codec/media_codec_color.h"

namespace {

// Translates the context settings and private options into the library's parameter block, in full
// at start and by differences before each frame. The full pass works in layers, with library
// defaults first, then preset and tune, then individual settings, then raw parameters, so that
// later layers can override earlier ones. Reconfiguration compares the settings with that same
// block, which therefore also records what was last asked of the encoder. Library messages are
// sent on to the base log under the context's name.
constexpr size_t kItemMax = 4095;

// Constant QP returns early, as bitrate, QP bounds and VBV play no part in it. The remaining modes
// get the bounds and the VBV values, with the CRF fields added only in CRF mode.
void set_rate_control(media_codec_context* ctx, k264encoder_private* p, k264_param* param) {
  const media_codec_video_params& v = ctx->params.video;
  if (p->rc_mode == K264_RC_CQP) {
    // A value below 1 counts as unset and becomes 24.
    param->qp_constant = v.qp_const < 1 ? 24 : v.qp_const;
    return;
  }
  if (p->rate_tolerance >= 0) param->rate_tolerance = p->rate_tolerance;
  param->qp_min = v.qp_min;
  param->qp_max = v.qp_max;
  if (p->rc_mode == K264_RC_CRF) {
    if (v.crf >= 0) param->crf = static_cast<float>(v.crf);
    if (v.crf_max >= 0) param->crf_max = static_cast<float>(v.crf_max);
  }
  // The bitrate has to be in the block before encoder_set_vbv runs, because the VBV factors
  // multiply param->bitrate.
  if (p->rc_mode == K264_RC_ABR) param->bitrate = v.bitrate;
  encoder_set_vbv(ctx, p, param, v.bitrate);
}

}  // namespace

// An absolute value of at least 1 wins over a factor, and with neither the field stays as it is.
// With a bitrate of 4000, a buffer factor of 1.5 gives 6000, and an initial size of 3000 then
// becomes a fill of 3000 / 6000 = 0.5.
void encoder_set_vbv(media_codec_context* ctx, k264encoder_private* p, k264_param* param,
                     int32_t bitrate) {
  const media_codec_video_params& v = ctx->params.video;
  if (v.vbv_buffer_size >= 1)
    param->vbv_buffer_size = v.vbv_buffer_size;
  else if (v.vbv_buffer_factor > 0)
    param->vbv_buffer_size = static_cast<int32_t>(param->bitrate * v.vbv_buffer_factor);
  // A buffer of no size has no fraction to fill.
  if (v.vbv_init_size >= 1) {
    if (param->vbv_buffer_size > 0)
      param->vbv_init = static_cast<double>(v.vbv_init_size) / param->vbv_buffer_size;
  } else if (v.vbv_init_factor > 0) {
    param->vbv_init = v.vbv_init_factor;
  }
  if (v.vbv_max_rate >= 1)
    param->vbv_max_bitrate = v.vbv_max_rate;
  else if (v.vbv_max_rate_factor > 0)
    param->vbv_max_bitrate = static_cast<int32_t>(param->bitrate * v.vbv_max_rate_factor);
  // Comes last so that it overrides explicit sizes and factors: peak rate and buffer both equal
  // the bitrate.
  if (p->cbr) {
    param->vbv_max_bitrate = bitrate;
    param->vbv_buffer_size = bitrate;
  }
}

// Splits a colon-separated list and passes each pair to the library. In "a=3:b" the first item
// gives key a and value 3. The second has only a key, so sscanf returns 1 and the value becomes
// "1". A rejected item is logged and the ones after it still apply.
void parse_k264_opts(media_codec_context* ctx, const k264_api* api, k264_param* param,
                     const char* list) {
  // The extra byte holds the terminator, as sscanf below stores up to 4095 characters. The width
  // in its format and kItemMax have to change together.
  std::vector<char> key(kItemMax + 1), value(kItemMax + 1);
  const char* item = list;
  while (item && *item) {
    const char* end = std::strchr(item, ':');
    size_t len = end ? static_cast<size_t>(end - item) : std::strlen(item);
    const char* next = end ? end + 1 : nullptr;
    // An empty item ("a=1::b") has no key: skip it rather than reuse the previous one.
    if (len == 0 || item[0] == '=') {
      item = next;
      continue;
    }
    // The copy ends at the colon, so sscanf cannot read on into the next item.
    std::string one(item, len);
    key[0] = value[0] = '\0';
    int n = std::sscanf(one.c_str(), "%4095[^:=]=%4095[^:]", key.data(), value.data());
    if (n < 1) {
      item = next;
      continue;
    }
    if (n == 1) std::strcpy(value.data(), "1");
    int rc = api->k264_param_parse(param, key.data(), value.data());
    if (rc == K264_PARAM_BAD_NAME)
      ZV_LOGE("'%s' bad option '%s': '%s'", ctx->name, key.data(), value.data());
    else if (rc < 0)
      ZV_LOGE("'%s' bad value for '%s': '%s'", ctx->name, key.data(), value.data());
    item = next;
  }
}

// Nothing is returned: a preset or raw parameter that the library rejects is logged, and the setup
// carries on.
void encoder_update_config(media_codec_context* ctx, const k264_api* api, k264encoder_private* p,
                           k264_param* param) {
  const media_codec_video_params& v = ctx->params.video;
  api->k264_param_default(param);
  // Preset and tune may each set several fields at once, so they come before the individual
  // settings, which they could otherwise undo.
  if (p->preset >= 0) {
    param->preset = p->preset;
    if (api->k264_param_config_preset(param) < 0)
      ZV_LOGE("Error setting preset %d, preset should between[-1,7]", p->preset);
  }
  if (p->tune && *p->tune) api->k264_param_parse(param, "tune", p->tune);

  param->width = p->width;
  param->height = p->height;
  param->crop_left = p->crop_left;
  param->crop_top = p->crop_top;
  param->crop_right = p->crop_right;
  param->crop_bottom = p->crop_bottom;
  const bool full = v.color_range == 2;
  const int32_t primaries = color_primaries_or_unspecified(v.color_primaries);
  const int32_t transfer = color_transfer_or_unspecified(v.color_transfer);
  const int32_t matrix = color_matrix_or_unspecified(v.color_matrix, true);
  // 2 is the standard code for unspecified, so the description is switched on only when there is
  // something to tell. Full range alone is enough, and so is a single known colour value.
  param->color_description = (full || primaries != 2 || transfer != 2 || matrix != 2) ? 1 : 0;
  param->full_range = full ? 1 : 0;
  param->color_primaries = primaries;
  param->color_transfer = transfer;
  param->color_matrix = matrix;
  param->rc_mode = p->rc_mode;
  param->vfr = v.vfr;
  param->timebase_num = v.timebase_num;
  // A zero time-base denominator or frame rate is replaced by 1, so the library is not given a
  // zero here.
  param->timebase_den = v.timebase_den == 0 ? 1 : v.timebase_den;
  param->fps_num = v.frame_rate == 0 ? 1 : v.frame_rate;
  param->fps_den = 1;
  if (p->input_kind == 2)
    param->csp = K264_CSP_I400;
  else if (v.encoder_input_format == 8 && p->profile == 144)
    param->csp = K264_CSP_I444;
  else
    param->csp = K264_CSP_I420;

  if (p->repeat_headers >= 0) param->repeat_headers = p->repeat_headers;
  if (p->ip_factor >= 0) param->ip_factor = p->ip_factor;
  // One less than the configured number of layers: 3 gives 2, while 0 and 1 both give 0.
  param->temporal_layers = v.temporal_layers >= 2 ? v.temporal_layers - 1 : 0;
  if (p->iframe_qp_min >= 0) param->iframe_qp_min = p->iframe_qp_min;
  if (p->iframe_qp_max >= 0) param->iframe_qp_max = p->iframe_qp_max;
  if (v.threads >= 0) param->threads = v.threads;
  if (p->keyint_min >= 0) param->keyint_min = p->keyint_min;
  // The general GOP length goes in first, so the private keyint_max option wins when both are set.
  if (v.gop >= 0) param->keyint_max = v.gop;
  if (p->keyint_max >= 0) param->keyint_max = p->keyint_max;
  if (p->aq >= 0) param->aq_mode = p->aq;
  if (p->aq_strength > 0) param->aq_strength = p->aq_strength;

  set_rate_control(ctx, p, param);
  if (p->raw_params && *p->raw_params) parse_k264_opts(ctx, api, param, p->raw_params);
  if (p->memory_preference >= 0) {
    ZV_LOGI("'%s' memory_preference %d", ctx->name, p->memory_preference);
    param->memory_preference = p->memory_preference;
  }
}

// Gathers all differences first, so the library is reconfigured at most once per frame. New values
// are stored in p->param as they are found, so the same change is not picked up again with the
// next frame.
void reconfig_encoder(media_codec_context* ctx, const k264_api* api, k264encoder_private* p) {
  const media_codec_video_params& v = ctx->params.video;
  k264_param* param = p->param;
  bool changed = false;
  if ((p->rc_mode == K264_RC_ABR || p->rc_mode == K264_RC_ABR_NOVBV) && v.bitrate > 0 &&
      v.bitrate != param->bitrate) {
    ZV_LOGD("'%s' br %d->%u", ctx->name, param->bitrate, static_cast<unsigned>(v.bitrate));
    param->bitrate = v.bitrate;
    // VBV values may derive from the bitrate. With a buffer factor of 1.5, going from 4000 to 2000
    // shrinks the buffer from 6000 to 3000.
    if (p->vbv) encoder_set_vbv(ctx, p, param, v.bitrate);
    changed = true;
  }
  // A rate of 0 is ignored, so a variable-rate source keeps the value set at start.
  if (p->rc_mode != K264_RC_CQP && v.frame_rate > 0 && v.frame_rate != param->fps_num) {
    ZV_LOGI("'%s' fps %d->%u", ctx->name, param->fps_num, static_cast<unsigned>(v.frame_rate));
    param->fps_num = v.frame_rate;
    param->fps_den = 1;
    changed = true;
  }
  if (v.qp_min != param->qp_min || v.qp_max != param->qp_max) {
    ZV_LOGI("'%s' qp min %d->%u max %d->%u", ctx->name, param->qp_min,
            static_cast<unsigned>(v.qp_min), param->qp_max, static_cast<unsigned>(v.qp_max));
    param->qp_min = v.qp_min;
    param->qp_max = v.qp_max;
    changed = true;
  }
  // The block holds a float, so the setting is converted before comparing. Small whole numbers
  // convert exactly, so an unchanged value compares equal.
  if (v.crf > 0 && static_cast<float>(v.crf) != param->crf) {
    ZV_LOGI("'%s' crf %d -> %d", ctx->name, static_cast<int>(param->crf), v.crf);
    param->crf = static_cast<float>(v.crf);
    changed = true;
  }
  if (v.crf_max > 0 && static_cast<float>(v.crf_max) != param->crf_max) {
    ZV_LOGI("'%s' crf %d -> %d", ctx->name, static_cast<int>(param->crf_max), v.crf_max);
    param->crf_max = static_cast<float>(v.crf_max);
    changed = true;
  }
  if (changed && api->k264_encoder_reconfig(p->handle, param) < 0)
    ZV_LOGE("'%s' reconfig failed", ctx->name);
}

// user is the context that encoder_start stored in log_user. A null user or name still logs, with
// an empty name in the prefix.
void k264_log_callback(void* user, int level, const char* fmt, va_list args) {
  const char* name = user ? static_cast<media_codec_context*>(user)->name : "";
  char line[8192];
  int n = std::snprintf(line, sizeof line, "'%s' ", name ? name : "");
  if (n < 0) return;
  // The message is written right after the prefix with only the remaining space as its limit, so a
  // long one is cut short but stays terminated.
  if (static_cast<size_t>(n) < sizeof line) std::vsnprintf(line + n, sizeof line - n, fmt, args);
  // The library ends its lines; the base log ends them again.
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  // A level that the switch does not know is logged as info.
  uint32_t base = ZV_LOG_INFO;
  switch (level) {
    case K264_LOG_ERROR: base = ZV_LOG_ERROR; break;
    case K264_LOG_WARNING: base = ZV_LOG_WARNING; break;
    case K264_LOG_INFO: base = ZV_LOG_INFO; break;
    case K264_LOG_DEBUG: base = ZV_LOG_DEBUG; break;
    default: break;
  }
  // The text is passed as an argument to "%s", so a percent sign in a library message is not read
  // as a format.
  zv_log_write(__FILE__, __LINE__, __func__, base, 1, "%s", line);
}
