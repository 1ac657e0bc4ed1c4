// Sample conversion between audio frames: one kernel per (source, destination) format pair.
// Values map by their sample types whatever the layouts: integers by shifts (the top byte
// of a value goes to u8 with 128 added, modulo 256), integers to floating point by one
// product in the destination's precision, float and double by widening or rounding. No
// clipping, no dither, nothing from floating point to integer, nothing for 64-bit integers.
#include <string.h>

#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <libyuv/cpu_id.h>
#define ZV_AUDIO_X86 1
#endif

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

// The loops take restrict parameters so that the compiler may vectorise them: the two
// frames of a conversion never share memory.
// Indexes are size_t: with 32-bit ones the compiler must allow for 2 * s wrapping and
// cannot treat the stereo loads as contiguous.
template <typename S, typename D>
void run_contiguous(const S* __restrict in, D* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = map_value<S, D>(in[i]);
}

#if defined(ZV_AUDIO_X86)
// s16 stereo to planar float, the capture path's conversion. Left is the sign-extended low
// half of each 32-bit pair, right the high half; int16 values convert to float exactly, so
// these loops give the plain loop's bits. Each returns how many pairs it converted. The
// AVX2 one is chosen through libyuv's CPU flags, which tests mask to reach the SSE2 one.
__attribute__((target("avx2"))) size_t split_s16_flt_avx2(const int16_t* __restrict in,
                                                           float* __restrict l,
                                                           float* __restrict r, size_t n) {
  const __m256 k = _mm256_set1_ps(1.0f / 32768);
  size_t s = 0;
  for (; s + 8 <= n; s += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * s));
    const __m256i left = _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16);
    _mm256_storeu_ps(l + s, _mm256_mul_ps(_mm256_cvtepi32_ps(left), k));
    _mm256_storeu_ps(r + s, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(a, 16)), k));
  }
  return s;
}

size_t split_s16_flt_sse2(const int16_t* __restrict in, float* __restrict l,
                          float* __restrict r, size_t n) {
  const __m128 k = _mm_set1_ps(1.0f / 32768);
  size_t s = 0;
  for (; s + 4 <= n; s += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * s));
    const __m128i left = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    _mm_storeu_ps(l + s, _mm_mul_ps(_mm_cvtepi32_ps(left), k));
    _mm_storeu_ps(r + s, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(a, 16)), k));
  }
  return s;
}
#endif

template <typename S, typename D>
void run_split_stereo(const S* __restrict in, D* __restrict l, D* __restrict r, size_t n) {
  size_t s = 0;
#if defined(ZV_AUDIO_X86)
  if constexpr (std::is_same_v<S, int16_t> && std::is_same_v<D, float>) {
    s = libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) ? split_s16_flt_avx2(in, l, r, n)
                                                 : split_s16_flt_sse2(in, l, r, n);
  }
#endif
  for (; s < n; ++s) {
    l[s] = map_value<S, D>(in[2 * s]);
    r[s] = map_value<S, D>(in[2 * s + 1]);
  }
}

template <typename S, typename D>
void run_split(const S* __restrict in, D* __restrict out, size_t stride, size_t n) {
  for (size_t s = 0; s < n; ++s) out[s] = map_value<S, D>(in[s * stride]);
}

template <typename S, typename D>
void run_merge(const S* __restrict in, D* __restrict out, size_t stride, size_t n) {
  for (size_t s = 0; s < n; ++s) out[s * stride] = map_value<S, D>(in[s]);
}

template <typename S, typename D, bool SrcPlanar, bool DstPlanar>
void kernel(const zv_frame_buffer* src, zv_frame_buffer* dst, uint8_t channels, uint32_t samples) {
  const auto in = [src](uint32_t c) { return reinterpret_cast<const S*>(src->data[c]); };
  const auto out = [dst](uint32_t c) { return reinterpret_cast<D*>(dst->data[c]); };
  if constexpr (!SrcPlanar && !DstPlanar) {
    run_contiguous(in(0), out(0), size_t{channels} * samples);
  } else if constexpr (SrcPlanar && DstPlanar) {
    for (uint32_t c = 0; c < channels; ++c) run_contiguous(in(c), out(c), samples);
  } else if constexpr (!SrcPlanar) {
    if (channels == 2) {
      run_split_stereo(in(0), out(0), out(1), samples);
      return;
    }
    for (uint32_t c = 0; c < channels; ++c) run_split(in(0) + c, out(c), channels, samples);
  } else {
    for (uint32_t c = 0; c < channels; ++c) run_merge(in(c), out(0) + c, channels, samples);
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
