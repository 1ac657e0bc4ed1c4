// libk264 over libx264. The caller's record is never written back: the codec entry
// compares its fields against its own values to decide when to reconfigure.
#include "k264/k264.h"

#include "k264/k264_slice.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
}

static_assert(offsetof(k264_param, keyint_max) == 32);
static_assert(offsetof(k264_param, rc_mode) == 76);
static_assert(offsetof(k264_param, crf) == 92);
static_assert(offsetof(k264_param, crf_max) == 100);
static_assert(offsetof(k264_param, vbv_init) == 120);
static_assert(offsetof(k264_param, crop_left) == 148);
static_assert(offsetof(k264_param, log_level) == 184);
static_assert(offsetof(k264_param, log) == 192);
static_assert(offsetof(k264_param, log_user) == 200);
static_assert(offsetof(k264_param, temporal_layers) == 236);
static_assert(offsetof(k264_param, threads) == 248);
static_assert(offsetof(k264_param, memory_preference) == 256);
static_assert(sizeof(k264_picture_in) == 96);
static_assert(offsetof(k264_picture_in, plane) == 32);
static_assert(sizeof(k264_nal) == 24);
static_assert(offsetof(k264_nal, payload) == 16);
static_assert(offsetof(k264_picture_out, nal) == 32);
static_assert(offsetof(k264_picture_out, qp) == 848);
static_assert(sizeof(k264_picture_out) == 872);

namespace {

// The record the caller sees comes first, so a k264_param* is the whole object.
struct param_impl {
  k264_param pub;
  std::string tune;
  std::vector<std::pair<std::string, std::string>> raw;
};
static_assert(offsetof(param_impl, pub) == 0);

// Keys handed on to x264. Anything that names a file (dump-yuv, stats, pass, cqmfile, a
// cqm path, opencl's kernel cache) is missing on purpose: these come from the host.
// "zones" is missing too: libx264 leaks the zone table of every encoder opened with it.
const char* const kAllowed[] = {
    "asm", "threads", "lookahead-threads", "sliced-threads", "sync-lookahead",
    "deterministic", "cpu-independent", "level", "bluray-compat", "sar", "overscan",
    "videoformat", "fullrange", "colorprim", "transfer", "colormatrix", "chromaloc",
    "alternative-transfer", "mastering-display", "cll", "fps", "ref", "frameref",
    "dpb-size", "keyint", "min-keyint", "keyint-min", "scenecut", "intra-refresh",
    "b-adapt", "b-bias", "b-pyramid", "open-gop", "nf", "deblock", "filter",
    "slices", "slices-max", "cabac", "cabac-idc", "interlaced", "tff", "bff",
    "constrained-intra", "cqm4", "cqm4i", "cqm4iy", "cqm4ic", "cqm4p", "cqm4py", "cqm4pc",
    "cqm8", "cqm8i", "cqm8p", "log", "analyse", "partitions", "8x8dct", "weightb",
    "weightp", "direct", "direct-pred", "chroma-qp-offset", "me", "merange", "me-range",
    "mvrange", "mv-range", "mvrange-thread", "mv-range-thread", "subme", "subq",
    "psy-rd", "psy", "chroma-me", "mixed-refs", "trellis", "fast-pskip", "dct-decimate",
    "deadzone-inter", "deadzone-intra", "nr", "bitrate", "qp", "qp_constant", "crf",
    "crf-max", "rc-lookahead", "qpmin", "qp-min", "qpmax", "qp-max", "qpstep", "qp-step",
    "ratetol", "vbv-maxrate", "vbv-bufsize", "vbv-init", "ipratio", "pbratio", "qcomp",
    "qblur", "cplxblur", "cplx-blur", "crop-rect", "psnr", "ssim",
    "repeat-headers", "force-cfr", "nal-hrd", "filler", "pic-struct", "fake-interlaced",
    "frame-packing", "stitchable", "aq-mode", "aq-strength", "mbtree", "bframes",
    "aud", "annexb", "global-header", "sps-id", "slice-max-size", "slice-max-mbs",
    "slice-min-mbs", "input-range", "avcintra-class", "avcintra-flavor",
};

const char* const kPresets[] = {"placebo", "veryslow", "slower", "slow",   "medium", "medium",
                                "fast",    "faster",   "veryfast", "superfast", "ultrafast"};

param_impl* impl_of(k264_param* p) { return reinterpret_cast<param_impl*>(p); }

// x264 spells its keys with dashes and takes underscores too; "no-" and "no" prefixes
// negate booleans. The check looks at the key x264 will finally resolve.
std::string canonical_key(const char* name) {
  std::string k(name);
  for (char& c : k) {
    if (c == '_') c = '-';
  }
  return k;
}

bool key_allowed(const std::string& key, const char* value) {
  std::string k = key;
  for (const char* neg : {"no-", "no"}) {
    size_t n = strlen(neg);
    if (k.size() > n && k.compare(0, n, neg) == 0) {
      std::string rest = k.substr(n);
      for (const char* a : kAllowed) {
        if (rest == a) return true;
      }
    }
  }
  if (k == "cqm") {
    // Only the two built-in matrices; any other value is read as a file name.
    return value && (strcmp(value, "flat") == 0 || strcmp(value, "jvt") == 0);
  }
  for (const char* a : kAllowed) {
    if (k == a) return true;
  }
  return false;
}

bool tune_known(const std::string& tune) {
  // x264 takes a comma or plus separated list; it must be all names it knows.
  static const char* const known[] = {"film", "animation", "grain", "stillimage", "psnr",
                                      "ssim", "fastdecode", "zerolatency", "touhou"};
  if (tune.empty()) return false;
  size_t pos = 0;
  while (pos <= tune.size()) {
    size_t end = tune.find_first_of(",./-+", pos);
    if (end == std::string::npos) end = tune.size();
    std::string one = tune.substr(pos, end - pos);
    bool ok = false;
    for (const char* k : known) {
      if (one == k) ok = true;
    }
    if (!ok) return false;
    pos = end + 1;
  }
  return true;
}

void k264_log(const k264_param* p, int level, const char* fmt, ...) {
  if (!p->log || level > p->log_level) return;
  va_list ap;
  va_start(ap, fmt);
  p->log(p->log_user, level, fmt, ap);
  va_end(ap);
}

int x264_csp_of(int csp) {
  switch (csp) {
    case K264_CSP_I400: return X264_CSP_I400;
    case K264_CSP_I444: return X264_CSP_I444;
    default: return X264_CSP_I420;
  }
}

int planes_of(int csp) { return csp == K264_CSP_I400 ? 1 : 3; }

// What the caller's record says about rate control, on top of x264's current settings.
void apply_rate(const k264_param& r, x264_param_t* x) {
  switch (r.rc_mode) {
    case K264_RC_CQP:
      x->rc.i_rc_method = X264_RC_CQP;
      x->rc.i_qp_constant = r.qp_constant;
      break;
    case K264_RC_ABR:
      x->rc.i_rc_method = X264_RC_ABR;
      break;
    case K264_RC_ABR_NOVBV:
      // Bitrate without VBV; with no bitrate yet the quality target stands in.
      x->rc.i_rc_method = r.bitrate > 0 ? X264_RC_ABR : X264_RC_CRF;
      break;
    default:
      x->rc.i_rc_method = X264_RC_CRF;
      break;
  }
  if (r.bitrate > 0) x->rc.i_bitrate = r.bitrate;
  if (r.crf > 0) x->rc.f_rf_constant = r.crf;
  if (r.crf_max > 0) x->rc.f_rf_constant_max = r.crf_max;
  if (r.rc_mode != K264_RC_ABR_NOVBV) {
    if (r.vbv_max_bitrate > 0) x->rc.i_vbv_max_bitrate = r.vbv_max_bitrate;
    if (r.vbv_buffer_size > 0) x->rc.i_vbv_buffer_size = r.vbv_buffer_size;
  } else {
    x->rc.i_vbv_max_bitrate = 0;
    x->rc.i_vbv_buffer_size = 0;
  }
  if (r.vbv_init > 0) x->rc.f_vbv_buffer_init = static_cast<float>(r.vbv_init);
  // -1 is "the library's default"; x264 would otherwise clip a maximum of -1 to 0.
  if (r.qp_min >= 0) x->rc.i_qp_min = r.qp_min;
  if (r.qp_max >= 0) x->rc.i_qp_max = r.qp_max;
  if (x->rc.i_qp_max < x->rc.i_qp_min) x->rc.i_qp_max = x->rc.i_qp_min;
}

}  // namespace

struct k264_encoder {
  x264_t* h = nullptr;
  k264_param rec{};  // the record as opened, for logging what x264 cannot change
  int csp = K264_CSP_I420;
  k264_nal headers[K264_MAX_NAL]{};
  k264_stream_state stream;  // what reading back a slice's QP needs
};

// x264 reports no QP per picture: it is read from the first slice, after any parameter
// sets the picture carries.
static int picture_qp(k264_encoder* enc, const x264_nal_t* nals, int n) {
  int qp = -1;
  for (int i = 0; i < n; i++) {
    const uint8_t* data = nals[i].p_payload;
    const size_t size = static_cast<size_t>(nals[i].i_payload > 0 ? nals[i].i_payload : 0);
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
      k264_stream_read_parameter_set(&enc->stream, data, size);
    } else if (qp < 0 && (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)) {
      qp = k264_stream_slice_qp(&enc->stream, data, size);
    }
  }
  return qp;
}

extern "C" {

int k264_version(void) { return X264_BUILD; }

k264_param* k264_param_alloc(void) {
  param_impl* p = new (std::nothrow) param_impl();
  if (!p) return nullptr;
  k264_param_default(&p->pub);
  return &p->pub;
}

void k264_param_free(k264_param* param) { delete impl_of(param); }

void k264_param_default(k264_param* param) {
  if (!param) return;
  x264_param_t x;
  x264_param_default(&x);
  param_impl* p = impl_of(param);
  p->tune.clear();
  p->raw.clear();
  k264_param& r = p->pub;
  r = k264_param{};
  r.csp = K264_CSP_I420;
  r.fps_num = static_cast<int32_t>(x.i_fps_num);
  r.fps_den = static_cast<int32_t>(x.i_fps_den);
  r.timebase_num = 1;
  r.timebase_den = r.fps_num;
  r.preset = 5;
  // Fields the caller writes only when it has a value stay unset (-1), so the preset's
  // own choice holds for them.
  r.keyint_max = -1;
  r.keyint_min = -1;
  r.qp_constant = x.rc.i_qp_constant;
  r.qp_min = -1;
  r.qp_max = -1;
  r.iframe_qp_min = -1;
  r.iframe_qp_max = -1;
  r.rc_mode = K264_RC_CRF;
  r.bitrate = x.rc.i_bitrate;
  r.vbv_max_bitrate = x.rc.i_vbv_max_bitrate;
  r.vbv_buffer_size = x.rc.i_vbv_buffer_size;
  r.crf = x.rc.f_rf_constant;
  r.crf_max = x.rc.f_rf_constant_max;
  r.rate_tolerance = -1.0f;
  r.aq_mode = -1;
  r.aq_strength = -1.0f;
  r.vbv_init = 0.0;
  r.ip_factor = -1.0f;
  r.repeat_headers = -1;
  r.color_primaries = 2;
  r.color_transfer = 2;
  r.color_matrix = 2;
  r.log_level = K264_LOG_INFO;
}

int k264_param_parse(k264_param* param, const char* name, const char* value) {
  if (!param || !name) return K264_PARAM_BAD_NAME;
  param_impl* p = impl_of(param);
  std::string key = canonical_key(name);
  if (!value) value = "1";
  if (key == "tune") {
    // Unknown tunes are accepted and left out; x264 would refuse the whole preset.
    p->tune = tune_known(value) ? value : "";
    if (p->tune.empty()) k264_log(param, K264_LOG_DEBUG, "k264: tune '%s' ignored\n", value);
    return K264_PARAM_OK;
  }
  if (key == "vui") return K264_PARAM_OK;  // x264 always writes the VUI
  if (!key_allowed(key, value)) {
    k264_log(param, K264_LOG_DEBUG, "k264: option '%s' refused\n", name);
    return K264_PARAM_BAD_NAME;
  }
  // Checked now against scratch settings, applied at open after the record's own fields.
  x264_param_t scratch;
  x264_param_default(&scratch);
  int ret = x264_param_parse(&scratch, key.c_str(), value);
  x264_param_cleanup(&scratch);  // some keys make x264 copy their text
  if (ret == X264_PARAM_BAD_NAME) return K264_PARAM_BAD_NAME;
  if (ret < 0) return K264_PARAM_BAD_VALUE;
  try {
    p->raw.emplace_back(key, value);
  } catch (...) {
    return K264_PARAM_BAD_VALUE;
  }
  return K264_PARAM_OK;
}

int k264_param_config_preset(k264_param* param) {
  if (!param) return -1;
  if (param->preset < K264_PRESET_RIPPING || param->preset > K264_PRESET_ULTRAFAST) return -1;
  return 0;
}

k264_encoder* k264_encoder_open(k264_param* param) {
  if (!param) return nullptr;
  const param_impl* p = impl_of(param);
  const k264_param& r = p->pub;
  if (r.width <= 0 || r.height <= 0 || (r.width & 1) || (r.height & 1)) {
    k264_log(param, K264_LOG_ERROR, "k264: invalid size %dx%d\n", r.width, r.height);
    return nullptr;
  }
  int preset = r.preset;
  if (preset < K264_PRESET_RIPPING || preset > K264_PRESET_ULTRAFAST) preset = 5;
  const char* preset_name = preset < 0 ? "slow" : kPresets[preset];
  x264_param_t x;
  if (x264_param_default_preset(&x, preset_name, p->tune.empty() ? nullptr : p->tune.c_str()) < 0) {
    k264_log(param, K264_LOG_ERROR, "k264: preset %s/%s refused\n", preset_name, p->tune.c_str());
    return nullptr;
  }
  x.i_width = r.width;
  x.i_height = r.height;
  x.i_csp = x264_csp_of(r.csp);
  x.i_fps_num = r.fps_num > 0 ? r.fps_num : 1;
  x.i_fps_den = r.fps_den > 0 ? r.fps_den : 1;
  x.b_vfr_input = r.vfr ? 1 : 0;
  x.i_timebase_num = r.timebase_num > 0 ? r.timebase_num : 1;
  x.i_timebase_den = r.timebase_den > 0 ? r.timebase_den : 1;
  if (r.keyint_max > 0) x.i_keyint_max = r.keyint_max;
  if (r.keyint_min > 0) x.i_keyint_min = r.keyint_min;
  apply_rate(r, &x);
  if (r.rate_tolerance >= 0) x.rc.f_rate_tolerance = r.rate_tolerance;
  if (r.aq_mode >= 0) x.rc.i_aq_mode = r.aq_mode;
  if (r.aq_strength > 0) x.rc.f_aq_strength = r.aq_strength;
  if (r.ip_factor > 0) x.rc.f_ip_factor = r.ip_factor;
  // A constant QP means that QP in every slice, intra pictures included.
  else if (r.rc_mode == K264_RC_CQP) x.rc.f_ip_factor = 1.0f;
  if (r.repeat_headers >= 0) x.b_repeat_headers = r.repeat_headers ? 1 : 0;
  x.crop_rect.i_left = static_cast<unsigned>(r.crop_left > 0 ? r.crop_left : 0);
  x.crop_rect.i_top = static_cast<unsigned>(r.crop_top > 0 ? r.crop_top : 0);
  x.crop_rect.i_right = static_cast<unsigned>(r.crop_right > 0 ? r.crop_right : 0);
  x.crop_rect.i_bottom = static_cast<unsigned>(r.crop_bottom > 0 ? r.crop_bottom : 0);
  x.vui.b_fullrange = r.full_range ? 1 : 0;
  if (r.color_description) {
    x.vui.i_colorprim = r.color_primaries;
    x.vui.i_transfer = r.color_transfer;
    x.vui.i_colmatrix = r.color_matrix;
  }
  if (r.threads >= 0) x.i_threads = r.threads;
  x.i_log_level = r.log_level;
  if (r.log) {
    x.pf_log = r.log;
    x.p_log_private = r.log_user;
  }
  for (const auto& kv : p->raw) {
    if (x264_param_parse(&x, kv.first.c_str(), kv.second.c_str()) < 0) {
      k264_log(param, K264_LOG_WARNING, "k264: option '%s' not applied\n", kv.first.c_str());
    }
  }
  // The output record has room for 34 units and the caller labels every packet either IDR
  // or P from its timestamps: no B-frames, no delimiters, Annex B, a bounded slice count.
  x.i_bframe = 0;
  x.b_aud = 0;
  x.b_annexb = 1;
  x.i_slice_max_size = 0;
  x.i_slice_max_mbs = 0;
  x.i_slice_min_mbs = 0;
  if (x.i_slice_count > 24) x.i_slice_count = 24;
  if (x.i_slice_count_max > 24) x.i_slice_count_max = 24;
  if (x.b_sliced_threads && (x.i_threads == 0 || x.i_threads > 24)) x.i_threads = 24;
  if (x.rc.i_rc_method == X264_RC_ABR && x.rc.i_bitrate <= 0) {
    k264_log(param, K264_LOG_ERROR, "k264: bitrate mode without a bitrate\n");
    x264_param_cleanup(&x);
    return nullptr;
  }
  if (r.csp == K264_CSP_I400 || r.csp == K264_CSP_I444) x264_param_apply_profile(&x, "high444");

  k264_encoder* enc = new (std::nothrow) k264_encoder();
  if (!enc) {
    x264_param_cleanup(&x);
    return nullptr;
  }
  enc->rec = r;
  enc->csp = r.csp;
  enc->h = x264_encoder_open(&x);  // the encoder keeps copies of what it needs
  x264_param_cleanup(&x);
  if (!enc->h) {
    delete enc;
    return nullptr;
  }
  // The headers are read once here, so QPs are known even when none is repeated in-band.
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(enc->h, &nals, &n) >= 0) picture_qp(enc, nals, n);
  return enc;
}

static int translate_nals(const x264_nal_t* nals, int n, k264_nal* out) {
  if (n > K264_MAX_NAL) return -1;
  for (int i = 0; i < n; i++) {
    out[i] = k264_nal{};
    out[i].type = nals[i].i_type;
    out[i].size = nals[i].i_payload;
    out[i].payload = nals[i].p_payload;
  }
  return 0;
}

int k264_encoder_header(k264_encoder* enc, k264_nal** nal, int* count) {
  if (!enc || !nal || !count) return -1;
  x264_nal_t* nals = nullptr;
  int n = 0;
  int ret = x264_encoder_headers(enc->h, &nals, &n);
  if (ret < 0) return ret;
  if (translate_nals(nals, n, enc->headers) < 0) return -1;
  picture_qp(enc, nals, n);
  *nal = enc->headers;
  *count = n;
  return ret;
}

int k264_encoder_encode(k264_encoder* enc, const k264_picture_in* in, k264_picture_out* out) {
  if (!enc || !out) return -1;
  x264_picture_t pic_in;
  x264_picture_t pic_out;
  x264_picture_init(&pic_out);
  x264_picture_t* pin = nullptr;
  if (in) {
    x264_picture_init(&pic_in);
    pic_in.i_type = in->type;
    pic_in.i_pts = in->pts;
    pic_in.img.i_csp = x264_csp_of(enc->csp);
    pic_in.img.i_plane = planes_of(enc->csp);
    for (int i = 0; i < pic_in.img.i_plane; i++) {
      if (!in->plane[i] || in->stride[i] <= 0) return -1;
      pic_in.img.i_stride[i] = in->stride[i];
      pic_in.img.plane[i] = in->plane[i];
    }
    pin = &pic_in;
  } else if (x264_encoder_delayed_frames(enc->h) <= 0) {
    out->nal_count = 0;
    return 0;
  }
  x264_nal_t* nals = nullptr;
  int n = 0;
  int ret = x264_encoder_encode(enc->h, &nals, &n, pin, &pic_out);
  // A flush may return nothing while the look-ahead thread still holds frames: keep
  // asking until a picture comes out or none is left, so one flush call never ends early.
  while (!pin && ret == 0 && x264_encoder_delayed_frames(enc->h) > 0)
    ret = x264_encoder_encode(enc->h, &nals, &n, nullptr, &pic_out);
  out->nal_count = 0;
  if (ret <= 0) return ret;
  if (translate_nals(nals, n, out->nal) < 0) {
    k264_log(&enc->rec, K264_LOG_ERROR, "k264: %d units in one picture\n", n);
    return -1;
  }
  out->nal_count = n;
  out->pts = pic_out.i_pts;
  out->dts = pic_out.i_dts;
  out->qp = picture_qp(enc, nals, n);
  out->rc_qp = out->qp;
  out->temporal_id = 0;
  return ret;
}

int k264_encoder_reconfig(k264_encoder* enc, const k264_param* param) {
  if (!enc || !param) return -1;
  const k264_param& r = *param;
  x264_param_t x;
  x264_encoder_parameters(enc->h, &x);
  int method = x.rc.i_rc_method;
  if (r.fps_num != enc->rec.fps_num || r.fps_den != enc->rec.fps_den) {
    k264_log(param, K264_LOG_DEBUG, "k264: frame rate %d/%d kept, x264 cannot change it\n",
             x.i_fps_num, x.i_fps_den);
  }
  if (r.qp_min != enc->rec.qp_min || r.qp_max != enc->rec.qp_max) {
    k264_log(param, K264_LOG_DEBUG, "k264: qp range %d-%d kept, x264 cannot change it\n",
             x.rc.i_qp_min, x.rc.i_qp_max);
  }
  if (r.bitrate > 0) x.rc.i_bitrate = r.bitrate;
  if (r.crf > 0) x.rc.f_rf_constant = r.crf;
  if (r.crf_max > 0) x.rc.f_rf_constant_max = r.crf_max;
  // x264 takes bitrate and VBV changes only when VBV was on from the start.
  if (x.rc.i_vbv_max_bitrate > 0 && x.rc.i_vbv_buffer_size > 0) {
    if (r.vbv_max_bitrate > 0) x.rc.i_vbv_max_bitrate = r.vbv_max_bitrate;
    if (r.vbv_buffer_size > 0) x.rc.i_vbv_buffer_size = r.vbv_buffer_size;
  } else if (r.bitrate != enc->rec.bitrate) {
    k264_log(param, K264_LOG_DEBUG, "k264: bitrate kept without VBV\n");
  }
  x.rc.i_rc_method = method;
  int ret = x264_encoder_reconfig(enc->h, &x);
  if (ret < 0) return ret;
  enc->rec = r;
  return 0;
}

void k264_encoder_close(k264_encoder* enc) {
  if (!enc) return;
  if (enc->h) x264_encoder_close(enc->h);
  delete enc;
}

}  // extern "C"
