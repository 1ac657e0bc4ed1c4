// What FFmpeg's trace_headers bitstream filter says of a stream: the syntax elements of
// each packet (and of the extradata before the first packet), as name -> value lists.
#ifndef CARVO_TEST_TRACE_HEADERS_H
#define CARVO_TEST_TRACE_HEADERS_H

#include <map>
#include <regex>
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
  static const std::regex element(R"(^\[trace_headers @ [0-9a-fx]+\] \d+\s+(\S+)\s+[01]+ = (-?\d+))");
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
    std::smatch m;
    if (std::regex_search(line, m, element)) cur->elements.push_back({m[1], std::stoll(m[2])});
  }
  return t;
}

}  // namespace trace_test

#endif
