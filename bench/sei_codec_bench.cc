// Metadata SEI per frame: encode plus decode of a scene-only dictionary and of 200 bytes
// and 8 KB of keyvalues, beside plain zlib compress2/uncompress at the same level on the
// same JSON bytes, measured in the same loop. Goal: under 1 ms per frame for 8 KB and
// within 1.5x of plain zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/zv_json.h"
#include "bitstream/h2645_util.h"
#include "bitstream/sei_codec.h"

namespace {

sei_codec* make(bool encoder) {
  zv_variant* params = zv_variant_new_dict();
  zv_variant_dict_set_int32(params, "encoder", encoder ? 1 : 0);
  zv_variant_dict_set_uint32(params, "standard", SEI_STANDARD_H264);
  sei_codec* c = nullptr;
  sei_codec_create(&c, nullptr, params, nullptr);
  zv_variant_unref(params);
  return c;
}

// Keyvalues of about n bytes of JSON: frame statistics as a recorder might attach them.
zv_variant* keyvalues(size_t n) {
  zv_variant* kv = zv_variant_new_dict();
  for (int i = 0; n; ++i) {
    std::string key = "stat" + std::to_string(i);
    zv_variant_dict_set_int32(kv, key.c_str(), i * 7919 % 100003);
    zv_string* s = zv_json_from_variant(kv, true);
    size_t len = static_cast<size_t>(s->length);
    zv_string_free(s);
    if (len >= n) break;
  }
  return kv;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SeiEncodeDecodePerFrame(benchmark::State& state) {
  const size_t kv_bytes = static_cast<size_t>(state.range(0));
  sei_codec* enc = make(true);
  sei_codec* dec = make(false);
  zv_variant* kv = kv_bytes ? keyvalues(kv_bytes) : nullptr;
  zv_string* text = kv ? zv_json_from_variant(kv, true) : nullptr;
  std::vector<uint8_t> rbsp(1 << 16);
  std::vector<uint8_t> zbuf(compressBound(text ? text->length : 1));
  std::vector<uint8_t> plain(text ? text->length : 1);

  double carvo = 0, zlib = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    zv_variant* dict = zv_variant_new_dict();
    zv_variant_dict_set_uint32(dict, "scene", 12);
    if (kv) zv_variant_dict_set(dict, "keyvalues", kv);
    h2645_buffer* nal = nullptr;
    sei_codec_encode(enc, dict, &nal);
    int64_t src = static_cast<int64_t>(nal->length), dst = static_cast<int64_t>(rbsp.size());
    int64_t n = avc_nal_to_rbsp(nal->data, &src, rbsp.data(), &dst);
    zv_variant* result = nullptr;
    sei_codec_decode(dec, rbsp.data(), static_cast<uint64_t>(n), &result);
    benchmark::DoNotOptimize(result);
    zv_variant_unref(result);
    h2645_buffer_destroy(nal);
    zv_variant_unref(dict);
    carvo += seconds_since(t0);

    if (text) {
      t0 = std::chrono::steady_clock::now();
      uLongf zn = zbuf.size();
      compress2(zbuf.data(), &zn, reinterpret_cast<const Bytef*>(text->data), text->length, 9);
      uLongf pn = plain.size();
      uncompress(plain.data(), &pn, zbuf.data(), zn);
      benchmark::DoNotOptimize(plain.data());
      zlib += seconds_since(t0);
    }
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["carvo_us_per_frame"] = carvo / iters * 1e6;
  if (text) {
    state.counters["zlib_us_per_frame"] = zlib / iters * 1e6;
    state.counters["ratio_to_zlib"] = carvo / zlib;
  }
  state.SetLabel(kv_bytes ? std::to_string(text->length) + " bytes of keyvalues" : "scene only");
  zv_string_free(text);
  zv_variant_unref(kv);
  sei_codec_destroy(enc);
  sei_codec_destroy(dec);
}

BENCHMARK(BM_SeiEncodeDecodePerFrame)->Arg(0)->Arg(200)->Arg(8192)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
