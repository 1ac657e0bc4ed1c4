// Sample conversion between audio frames: one kernel per (source, destination) format pair.
// Values map by their sample types whatever the layouts: integers by shifts (the top byte
// of a value goes to u8 with 128 added, modulo 256), integers to floating point by one
// product in the destination's precision, float and double by widening or rounding. No
// clipping, no dither, nothing from floating point to integer, nothing for 64-bit integers.
#include <string.h>

#include <type_traits>
#include <utility>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/zv_audio_frame.h"

namespace {

template <typename S, typename D>
inline D map_value(S v) {
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (std::is_same_v<S, uint8_t>) {
    const int32_t c = int32_t{v} - 128;
    if constexpr (std::is_same_v<D, int16_t>) return static_cast<int16_t>(c * 256);
    else if constexpr (std::is_same_v<D, int32_t>) return c * (1 << 24);
    else return static_cast<D>(c) * static_cast<D>(1.0 / 128);
  } else if constexpr (std::is_same_v<S, int16_t>) {
    if constexpr (std::is_same_v<D, uint8_t>) return static_cast<uint8_t>((v >> 8) + 128);
    else if constexpr (std::is_same_v<D, int32_t>) return int32_t{v} * 65536;
    else return static_cast<D>(v) * static_cast<D>(1.0 / 32768);
  } else if constexpr (std::is_same_v<S, int32_t>) {
    if constexpr (std::is_same_v<D, uint8_t>) return static_cast<uint8_t>((v >> 24) + 128);
    else if constexpr (std::is_same_v<D, int16_t>) return static_cast<int16_t>(v >> 16);
    else return static_cast<D>(v) * static_cast<D>(1.0 / 2147483648.0);
  } else {
    return static_cast<D>(v);  // float <-> double
  }
}

template <typename S, typename D, bool SrcPlanar, bool DstPlanar>
void kernel(const zv_frame_buffer* src, zv_frame_buffer* dst, uint8_t channels, uint32_t samples) {
  if constexpr (!SrcPlanar && !DstPlanar) {
    const S* in = reinterpret_cast<const S*>(src->data[0]);
    D* out = reinterpret_cast<D*>(dst->data[0]);
    const uint64_t n = uint64_t{channels} * samples;
    for (uint64_t i = 0; i < n; ++i) out[i] = map_value<S, D>(in[i]);
  } else if constexpr (SrcPlanar && DstPlanar) {
    for (uint32_t c = 0; c < channels; ++c) {
      const S* in = reinterpret_cast<const S*>(src->data[c]);
      D* out = reinterpret_cast<D*>(dst->data[c]);
      for (uint32_t s = 0; s < samples; ++s) out[s] = map_value<S, D>(in[s]);
    }
  } else if constexpr (!SrcPlanar) {
    const S* in = reinterpret_cast<const S*>(src->data[0]);
    if (channels == 2) {  // the common stereo case without the stride multiply
      D* l = reinterpret_cast<D*>(dst->data[0]);
      D* r = reinterpret_cast<D*>(dst->data[1]);
      for (uint32_t s = 0; s < samples; ++s) {
        l[s] = map_value<S, D>(in[2 * s]);
        r[s] = map_value<S, D>(in[2 * s + 1]);
      }
      return;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      D* out = reinterpret_cast<D*>(dst->data[c]);
      for (uint32_t s = 0; s < samples; ++s) out[s] = map_value<S, D>(in[uint64_t{s} * channels + c]);
    }
  } else {
    D* out = reinterpret_cast<D*>(dst->data[0]);
    for (uint32_t c = 0; c < channels; ++c) {
      const S* in = reinterpret_cast<const S*>(src->data[c]);
      for (uint32_t s = 0; s < samples; ++s) out[uint64_t{s} * channels + c] = map_value<S, D>(in[s]);
    }
  }
}

// Sample types by packed format; void marks formats without kernels (s64).
template <uint32_t F> struct sample_type { using type = void; };
template <> struct sample_type<ZV_SAMPLE_FMT_U8> { using type = uint8_t; };
template <> struct sample_type<ZV_SAMPLE_FMT_S16> { using type = int16_t; };
template <> struct sample_type<ZV_SAMPLE_FMT_S32> { using type = int32_t; };
template <> struct sample_type<ZV_SAMPLE_FMT_FLT> { using type = float; };
template <> struct sample_type<ZV_SAMPLE_FMT_DBL> { using type = double; };

template <uint32_t SF, uint32_t DF>
constexpr zv_audio_convert_kernel pick() {
  constexpr uint32_t sp = SF % 6, dp = DF % 6;  // the packed twins
  using S = typename sample_type<sp>::type;
  using D = typename sample_type<dp>::type;
  if constexpr (std::is_void_v<S> || std::is_void_v<D>) {
    return nullptr;
  } else if constexpr (std::is_floating_point_v<S> && !std::is_floating_point_v<D>) {
    return nullptr;
  } else {
    return kernel<S, D, (SF >= 6), (DF >= 6)>;
  }
}

template <uint32_t SF, uint32_t... DF>
constexpr void fill_row(zv_audio_convert_kernel* row, std::integer_sequence<uint32_t, DF...>) {
  ((row[DF] = pick<SF, DF>()), ...);
}

template <uint32_t... SF>
constexpr auto make_table(std::integer_sequence<uint32_t, SF...>) {
  struct table {
    zv_audio_convert_kernel k[ZV_SAMPLE_FMT_COUNT][ZV_SAMPLE_FMT_COUNT] = {};
  } t;
  (fill_row<SF>(t.k[SF], std::make_integer_sequence<uint32_t, ZV_SAMPLE_FMT_COUNT>{}), ...);
  return t;
}

constexpr auto kKernels = make_table(std::make_integer_sequence<uint32_t, ZV_SAMPLE_FMT_COUNT>{});

// A view must hold what the descriptor says before a kernel walks it.
bool view_holds(const zv_frame_buffer& v, const zv_audio_frame_desc& d) {
  const uint64_t bytes = zv_sample_format_bytes(d.format);
  if (zv_sample_format_is_planar(d.format)) {
    if (v.planes < d.num_channels) return false;
    for (uint32_t c = 0; c < d.num_channels; ++c)
      if (!v.data[c] || v.linesize[c] < bytes * d.num_samples) return false;
    return true;
  }
  return v.planes >= 1 && v.data[0] && v.linesize[0] >= bytes * d.num_channels * d.num_samples;
}

}  // namespace

extern "C" {

zv_audio_convert_kernel zv_audio_convert_kernel_for(uint32_t src_format, uint32_t dst_format) {
  if (src_format >= ZV_SAMPLE_FMT_COUNT || dst_format >= ZV_SAMPLE_FMT_COUNT) return nullptr;
  return kKernels.k[src_format][dst_format];
}

int zv_audio_frame_convert(zv_media_frame* src, zv_media_frame* dst) {
  if (!src || !dst || src == dst || src->type != ZV_MEDIA_TYPE_AUDIO ||
      dst->type != ZV_MEDIA_TYPE_AUDIO)
    return ZV_EUNSUPPORTED;
  const zv_audio_frame_desc sd = src->desc.audio, dd = dst->desc.audio;
  if (sd.num_channels != dd.num_channels || sd.num_samples != dd.num_samples)
    return ZV_EUNSUPPORTED;
  zv_frame_buffer in, out;
  memset(&in, 0, sizeof(in));
  memset(&out, 0, sizeof(out));
  if (zv_media_frame_map(src, &in, ZV_FRAME_MAP_READ) != ZV_OK) return ZV_EFAIL;
  if (zv_media_frame_map(dst, &out, ZV_FRAME_MAP_WRITE) != ZV_OK) {
    zv_media_frame_unmap(src, ZV_FRAME_MAP_READ);
    return ZV_EFAIL;
  }
  int rc = ZV_OK;
  if (zv_audio_desc_equal(&sd, &dd)) {
    const uint32_t planes = in.planes < out.planes ? in.planes : out.planes;
    for (uint32_t i = 0; i < planes && i < ZV_FRAME_MAX_PLANES; ++i) {
      const uint32_t n = in.linesize[i] < out.linesize[i] ? in.linesize[i] : out.linesize[i];
      if (in.data[i] && out.data[i]) memcpy(out.data[i], in.data[i], n);
    }
  } else if (zv_audio_convert_kernel k = zv_audio_convert_kernel_for(sd.format, dd.format)) {
    if (view_holds(in, sd) && view_holds(out, dd)) {
      k(&in, &out, sd.num_channels, sd.num_samples);
    } else {
      ZV_LOGE("audio convert: mapped planes smaller than %u channels x %u samples",
              sd.num_channels, sd.num_samples);
      rc = ZV_EINVAL;
    }
  } else {
    rc = ZV_EUNSUPPORTED;
  }
  zv_media_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
  zv_media_frame_unmap(src, ZV_FRAME_MAP_READ);
  return rc;
}

}  // extern "C"
