// The NAL unit finder, the NAL header parsers, the bit reader and the emulation-
// prevention helpers over arbitrary bytes. Besides memory errors it checks the
// contracts: units lie inside the buffer in order and begin with a start code, a reset
// finder finds the same units, and removing then inserting emulation prevention gives
// back every well-formed payload (and inserting then removing gives back any input).
//
// Input layout: one mode byte (bits 0-1: H.264, HEVC or no header parser; bit 2: walk
// with final sizes), then the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/zv_log.h"
#include "bitstream/h2645_util.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

void check(bool ok) {
  if (!ok) abort();
}

struct Unit {
  uint64_t offset, size;
  uint8_t type;
};

std::vector<Unit> walk(zv_nalu_finder* f, const uint8_t* data, size_t size, int flags) {
  std::vector<Unit> units;
  int i = zv_nalu_find_next(f, -1, flags);
  for (; i >= 0; i = zv_nalu_find_next(f, i, flags)) {
    const zv_nalu_entry* e = zv_nalu_get(f, i);
    check(e != nullptr && e->start >= data && e->start < data + size);
    check(e->start_code_length == 3 || e->start_code_length == 4);
    uint64_t off = static_cast<uint64_t>(e->start - data);
    check(units.empty() || off >= units.back().offset + units.back().size);
    units.push_back({off, e->size, e->header.bytes[0]});
  }
  check(i == -206 || i == -1 || i == -3);
  // Every unit's size is final once the walk is over; units stay inside the data.
  for (size_t k = 0; k < units.size(); ++k) {
    uint64_t s = zv_nalu_size(f, static_cast<int>(k));
    check(s >= 3 && units[k].offset + s <= size);
    const zv_nalu_entry* e = zv_nalu_get(f, static_cast<int>(k));
    check(h2645_has_start_code(e->start, s));
    units[k].size = s;
  }
  return units;
}

// No 00 00 00/01/02 anywhere, every 00 00 03 followed by a byte of at most 3, no final
// 00 00 03: what an escaped payload looks like.
bool well_formed(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] || p[i + 1]) continue;
    if (p[i + 2] <= 2) return false;
    if (p[i + 2] == 3 && (i + 3 == n || p[i + 3] > 3)) return false;
  }
  return true;
}

void emulation_prevention(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  // Inserting then removing gives back any input.
  std::vector<uint8_t> nal(size + size / 2 + 1), back(size + size / 2 + 1);
  int64_t nal_len = avc_rbsp_to_nal(nal.data(), data, n);
  check(nal_len >= n && nal_len <= n + (n > 0 ? (n - 1) / 2 : 0));
  check(well_formed(nal.data(), static_cast<size_t>(nal_len)));
  int64_t consumed = nal_len, out_len = -1;
  int64_t r = avc_nal_to_rbsp(nal.data(), &consumed, back.data(), &out_len);
  check(r == n && out_len == n && consumed == nal_len);
  check(memcmp(back.data(), data, size) == 0);

  // The leading-zero form escapes the same way behind its zero byte.
  std::vector<uint8_t> z(static_cast<size_t>(nal_len) + 1);
  int64_t cap = static_cast<int64_t>(z.size());
  check(avc_rbsp_to_nal_with_zero(data, n, z.data(), &cap) == nal_len + 1 && cap == nal_len + 1);
  check(z[0] == 0 && memcmp(z.data() + 1, nal.data(), static_cast<size_t>(nal_len)) == 0);
  cap = nal_len;  // one byte short
  if (nal_len > 0) check(avc_rbsp_to_nal_with_zero(data, n, z.data(), &cap) == -1);

  // Removing then inserting gives back every well-formed payload.
  std::vector<uint8_t> rbsp(size + 1), again(size + size / 2 + 1);
  consumed = n;
  out_len = -1;
  r = avc_nal_to_rbsp(data, &consumed, rbsp.data(), &out_len);
  check(r == out_len && r <= consumed && consumed <= n);
  if (well_formed(data, size)) {
    check(consumed == n);
    int64_t len = avc_rbsp_to_nal(again.data(), rbsp.data(), r);
    check(len == n && memcmp(again.data(), data, size) == 0);
    int64_t src = n, dcap = n;
    check(avc_nal_to_rbsp_checked(data, &src, again.data(), &dcap) == r);
    check(dcap == r && memcmp(again.data(), rbsp.data(), static_cast<size_t>(r)) == 0);
  }
}

void bits(const uint8_t* data, size_t size) {
  bit_reader br;
  bit_reader_init(&br, data, size);
  std::vector<uint32_t> values;
  for (int i = 0; i < 256 && !bit_reader_at_end(&br); ++i) {
    values.push_back(bit_read_ue(&br));
    check(br.cur <= br.end && br.bits_left >= 1 && br.bits_left <= 8);
    bit_read_se(&br);
  }
  // What the writer writes the reader reads back.
  std::vector<uint8_t> buf(values.size() * 9 + 1, 0xA5);
  bit_reader bw;
  bit_reader_init(&bw, buf.data(), buf.size());
  for (uint32_t v : values) bit_write_ue(&bw, v);
  bit_reader_init(&br, buf.data(), buf.size());
  for (uint32_t v : values) check(bit_read_ue(&br) == v);
  uint32_t a = 0, b = 0;
  h2645_read_two_ue(data, size, &a, &b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv_log_set_hook(quiet_log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  static const zv_nalu_header_parser parsers[] = {zv_h264_parse_nal_unit_header,
                                                  zv_hevc_parse_nal_unit_header, nullptr,
                                                  zv_h264_parse_nal_unit_header};
  const int header_len = (mode & 3) == 1 ? 2 : 1;
  const int flags = (mode & 4) ? 1 : 0;

  zv_nalu_finder f;
  zv_nalu_finder_init(&f, parsers[mode & 3]);
  zv_nalu_finder_reset(&f, data, size);
  std::vector<Unit> first = walk(&f, data, size, flags);
  h2645_buffer rbsp{};
  for (size_t k = 0; k < first.size(); ++k) {
    int64_t n = nalu_to_rbsp(zv_nalu_get(&f, static_cast<int>(k)), header_len, &rbsp);
    check(n < 0 || static_cast<uint64_t>(n) <= first[k].size);
  }
  // A reset finder reuses its table and finds the same units.
  zv_nalu_finder_reset(&f, data, size);
  std::vector<Unit> second = walk(&f, data, size, flags ^ 1);
  check(second.size() == first.size());
  for (size_t k = 0; k < first.size(); ++k)
    check(second[k].offset == first[k].offset && second[k].size == first[k].size &&
          second[k].type == first[k].type);
  zv_nalu_finder_release(&f);
  h2645_buffer_free(&rbsp);

  h2645_hevc_has_irap(data, size);
  emulation_prevention(data, size);
  bits(data, size);
  return 0;
}
