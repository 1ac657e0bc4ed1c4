// The SSSE3 full-range U/V row, compiled for SSSE3 alone so the rest of the library keeps
// the baseline instruction set; callers pick it only when the CPU reports SSSE3.
#include <stddef.h>
#include <string.h>
#include <tmmintrin.h>

#include "media/convert_ext.h"

namespace zv_yuv {
namespace {

#define ZV_SSSE3 __attribute__((target("ssse3")))

// Byte coefficients for B, G, R, A of each pixel.
ZV_SSSE3 inline __m128i sum4(__m128i a, __m128i b, __m128i k) {
  return _mm_srai_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(a, k), _mm_maddubs_epi16(b, k)), 8);
}

}  // namespace

// Multiply-add, shift right by 8 without the rounding term, saturate to -128..127, add 128:
// truncation where the C row rounds, so a result can be 1 below it.
ZV_SSSE3 void ARGBToUVJ444Row_SSSE3(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v,
                                    int width) {
  const __m128i ku = _mm_setr_epi8(127, -84, -43, 0, 127, -84, -43, 0, 127, -84, -43, 0, 127,
                                   -84, -43, 0);
  const __m128i kv = _mm_setr_epi8(-20, -107, 127, 0, -20, -107, 127, 0, -20, -107, 127, 0,
                                   -20, -107, 127, 0);
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  for (int x = 0; x < width; x += 16) {
    const __m128i* p = reinterpret_cast<const __m128i*>(src_argb + static_cast<ptrdiff_t>(x) * 4);
    const __m128i a0 = _mm_loadu_si128(p), a1 = _mm_loadu_si128(p + 1);
    const __m128i a2 = _mm_loadu_si128(p + 2), a3 = _mm_loadu_si128(p + 3);
    const __m128i u = _mm_packs_epi16(sum4(a0, a1, ku), sum4(a2, a3, ku));
    const __m128i v = _mm_packs_epi16(sum4(a0, a1, kv), sum4(a2, a3, kv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_u + x), _mm_add_epi8(u, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_v + x), _mm_add_epi8(v, bias));
  }
}

void ARGBToUVJ444Row_Any_SSSE3(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v,
                               int width) {
  const int n = width & ~15, r = width & 15;
  if (n > 0) ARGBToUVJ444Row_SSSE3(src_argb, dst_u, dst_v, n);
  if (r) {
    alignas(16) uint8_t in[64] = {0}, u[16], v[16];
    memcpy(in, src_argb + static_cast<ptrdiff_t>(n) * 4, static_cast<size_t>(r) * 4);
    ARGBToUVJ444Row_SSSE3(in, u, v, 16);
    memcpy(dst_u + n, u, static_cast<size_t>(r));
    memcpy(dst_v + n, v, static_cast<size_t>(r));
  }
}

}  // namespace zv_yuv
