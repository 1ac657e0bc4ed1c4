// The metadata SEI decoder over arbitrary SEI RBSPs (inflation, JSON, zip groups, scene
// messages). Besides memory errors and leaks it checks that a decoded "scene" survives
// being encoded and decoded again.
//
// Input layout: one mode byte (bit 0: HEVC instead of H.264), then the RBSP.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util.h"
#include "bitstream/sei_codec.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

void check(bool ok) {
  if (!ok) abort();
}

sei_codec* make(bool encoder, uint32_t standard) {
  zv_variant* params = zv_variant_new_dict();
  zv_variant_dict_set_int32(params, "encoder", encoder ? 1 : 0);
  zv_variant_dict_set_uint32(params, "standard", standard);
  sei_codec* c = nullptr;
  int rc = sei_codec_create(&c, nullptr, params, nullptr);
  zv_variant_unref(params);
  return rc == ZV_OK ? c : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv_log_set_hook(quiet_log);
  if (size < 2) return 0;
  uint32_t standard = (data[0] & 1) ? SEI_STANDARD_HEVC : SEI_STANDARD_H264;
  sei_codec* dec = make(false, standard);
  if (!dec) return 0;
  zv_variant* result = nullptr;
  int rc = sei_codec_decode(dec, data + 1, size - 1, &result);
  check(rc == ZV_OK || rc == ZV_ENOMEM);
  if (rc == ZV_OK && zv_variant_dict_has(result, "scene")) {
    uint32_t scene = zv_variant_dict_get_uint32(result, "scene", 0);
    zv_variant* msg = sei_codec_build_message(result);
    sei_codec* enc = make(true, standard);
    h2645_buffer* nal = nullptr;
    if (enc && msg && sei_codec_encode(enc, msg, &nal) == ZV_OK) {
      // The escaped form goes back to an RBSP before decoding.
      uint8_t* rbsp = static_cast<uint8_t*>(malloc(nal->length ? nal->length : 1));
      int64_t src = static_cast<int64_t>(nal->length), dst = src;
      int64_t n = avc_nal_to_rbsp(nal->data, &src, rbsp, &dst);
      zv_variant* again = nullptr;
      check(n > 0 && sei_codec_decode(dec, rbsp, static_cast<uint64_t>(n), &again) == ZV_OK);
      check(zv_variant_dict_get_uint32(again, "scene", scene + 1) == scene);
      zv_variant_unref(again);
      free(rbsp);
    }
    h2645_buffer_destroy(nal);
    sei_codec_destroy(enc);
    zv_variant_unref(msg);
  }
  zv_variant_unref(result);
  sei_codec_destroy(dec);
  return 0;
}
