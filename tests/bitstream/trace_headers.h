// What FFmpeg's trace_headers bitstream filter says of a stream: the syntax elements of
// each packet (and of the extradata before the first packet), as name -> value lists.
#ifndef CARVO_TEST_TRACE_HEADERS_H
#define CARVO_TEST_TRACE_HEADERS_H

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace trace_test {

struct Element {
  std::string name;
  long long value;
};

struct TraceSection {
  std::vector<Element> elements;
  bool key = false;  // the packet line says "key frame"
  // Last value of a name in this section, or def.
  long long last(const std::string& name, long long def = -1) const {
    long long v = def;
    for (const Element& e : elements)
      if (e.name == name) v = e.value;
    return v;
  }
};

struct Trace {
  TraceSection extradata;          // before the first packet
  std::vector<TraceSection> packets;
  // Last value of a name over the whole stream, or def.
  long long last(const std::string& name, long long def = -1) const {
    long long v = extradata.last(name, def);
    for (const TraceSection& p : packets) v = p.last(name, v);
    return v;
  }
};

inline Trace trace_headers(const std::string& path) {
  carvo_test::CmdResult r = carvo_test::run_cmd(
      "ffmpeg -nostdin -hide_banner -v trace -i " + carvo_test::shell_quote(path) +
      " -c copy -bsf:v trace_headers -f null - 2>&1");
  Trace t;
  TraceSection* cur = &t.extradata;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Progress lines can share a line with the filter's output.
    size_t at = line.find("[trace_headers @");
    if (at == std::string::npos) continue;
    line = line.substr(at);
    if (line.find("] Packet: ") != std::string::npos) {
      t.packets.emplace_back();
      cur = &t.packets.back();
      cur->key = line.find("key frame") != std::string::npos;
      continue;
    }
    // "<bit position> <name> <bits> = <value>"
    size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string pos, name, bits, eq, value;
    if (!(fields >> pos >> name >> bits >> eq >> value) || eq != "=") continue;
    if (pos.find_first_not_of("0123456789") != std::string::npos) continue;
    if (bits.find_first_not_of("01") != std::string::npos) continue;
    if (value.find_first_not_of("-0123456789") != std::string::npos) continue;
    cur->elements.push_back({name, std::stoll(value)});
  }
  return t;
}

}  // namespace trace_test

#endif
