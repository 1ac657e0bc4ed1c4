// Helpers of the H.264 tests: encodes made with ffmpeg, split into the access units
// ffmpeg's own parser finds, and what trace_headers says of each of them.
#ifndef CARVO_TEST_H264_TEST_UTIL_H
#define CARVO_TEST_H264_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/h2645_util.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace carvo_test {

using Bytes = std::vector<uint8_t>;

inline Bytes read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// The packets of a raw H.264 file as ffmpeg's demuxer cuts them (one access unit each).
inline std::vector<Bytes> access_units(const std::string& path) {
  std::vector<Bytes> out;
  for (const std::string& p : packet_bytes(path)) out.emplace_back(p.begin(), p.end());
  return out;
}

// One record per packet from the trace_headers bitstream filter: the last slice's fields.
struct TracedUnit {
  bool idr = false;
  int slice_type = -1;
  long frame_num = -1;
  long poc_lsb = -1;
};

inline std::vector<TracedUnit> trace_units(const std::string& path) {
  CmdResult r = run_cmd("ffmpeg -nostdin -hide_banner -i " + shell_quote(path) +
                        " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<TracedUnit> out;
  std::istringstream in(r.output);
  std::string line;
  auto value = [](const std::string& l) {
    return std::strtol(l.c_str() + l.rfind('=') + 1, nullptr, 10);
  };
  auto has = [](const std::string& l, const char* name) {
    size_t p = l.find(name);
    if (p == std::string::npos) return false;
    char after = l[p + std::string(name).size()];
    return l[p - 1] == ' ' && after == ' ';
  };
  while (std::getline(in, line)) {
    if (line.find("] Packet: ") != std::string::npos) {
      out.emplace_back();
      continue;
    }
    if (out.empty()) continue;
    if (has(line, "nal_unit_type") && value(line) == 5) out.back().idr = true;
    if (has(line, "slice_type")) out.back().slice_type = static_cast<int>(value(line));
    if (has(line, "frame_num")) out.back().frame_num = value(line);
    if (has(line, "pic_order_cnt_lsb")) out.back().poc_lsb = value(line);
  }
  return out;
}

struct NalUnit {
  size_t offset;  // of the start code
  size_t size;    // start code included
  uint8_t type;
};

inline std::vector<NalUnit> nal_units(const Bytes& b) {
  std::vector<NalUnit> out;
  zv_nalu_finder f;
  zv_nalu_finder_init_h264(&f);
  zv_nalu_finder_reset(&f, b.data(), b.size());
  for (int i = zv_nalu_find_next(&f, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&f, i, ZV_NALU_FIND_SIZED)) {
    const zv_nalu_entry* e = zv_nalu_get(&f, i);
    out.push_back({static_cast<size_t>(e->start - b.data()), static_cast<size_t>(e->size),
                   e->header.bytes[0]});
  }
  zv_nalu_finder_release(&f);
  return out;
}

}  // namespace carvo_test

#endif
