// Helpers of the NAL unit tests: a finder that releases itself, the units of a walk, and
// emulation prevention removed or inserted over whole byte strings.
#ifndef CARVO_TEST_H2645_TEST_UTIL_H
#define CARVO_TEST_H2645_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "bitstream/h2645_util.h"

namespace carvo_test {

using Bytes = std::vector<uint8_t>;

// Wraps the NAL unit finder and the emulation prevention calls for use with byte vectors. A Finder
// pairs init with release; reset() hands it the bytes, after which walk() collects the units,
// while to_rbsp and to_nal convert whole strings.
struct Finder {
  zv_nalu_finder f;
  explicit Finder(zv_nalu_header_parser parser = zv_h264_parse_nal_unit_header) {
    zv_nalu_finder_init(&f, parser);
  }
  ~Finder() { zv_nalu_finder_release(&f); }
  void reset(const Bytes& b) { zv_nalu_finder_reset(&f, b.data(), b.size()); }
};

struct Unit {
  uint64_t offset;
  uint64_t size;
  uint64_t scl;
  uint8_t type;
};

// Starts from -1 and feeds each index back until a negative code ends the walk; last receives that
// code.
inline std::vector<Unit> walk(Finder& fd, int flags, int* last = nullptr) {
  std::vector<Unit> out;
  int i = zv_nalu_find_next(&fd.f, -1, flags);
  for (; i >= 0; i = zv_nalu_find_next(&fd.f, i, flags)) {
    const zv_nalu_entry* e = zv_nalu_get(&fd.f, i);
    out.push_back({static_cast<uint64_t>(e->start - fd.f.data), e->size, e->start_code_length,
                   e->header.bytes[0]});
  }
  if (last) *last = i;
  return out;
}

inline Bytes to_rbsp(const Bytes& in) {
  // The spare byte keeps data() non-null for empty input.
  Bytes out(in.size() + 1);
  int64_t n = static_cast<int64_t>(in.size()), o = 0;
  avc_nal_to_rbsp(in.data(), &n, out.data(), &o);
  out.resize(static_cast<size_t>(o));
  return out;
}

inline Bytes to_nal(const Bytes& in) {
  // Room for one escape per two bytes: five zeros grow to 7.
  Bytes out(in.size() + in.size() / 2 + 1);
  int64_t o = avc_rbsp_to_nal(out.data(), in.data(), static_cast<int64_t>(in.size()));
  out.resize(static_cast<size_t>(o));
  return out;
}

}  // namespace carvo_test

#endif
