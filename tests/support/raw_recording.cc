/*
 * Writes index files as bytes and works out where the packets of a real stream lie, so that an
 * index can describe it. packet_spans parses ffprobe's listing; raw_index_for turns those spans
 * into a header and blocks, and packet_bytes uses the same spans to cut up the content. Numbers go
 * through put_le, which makes the output independent of the host's byte order.
 */
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/test_util.h"

namespace carvo_test {

namespace {

// Writes the lowest byte first and drops bits beyond the given width: 0x1234 in 2 bytes becomes 34
// 12.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The fields take 4 + 2 + 2 + 8 + 2 = 18 bytes, with the magic cut or zero-padded to 4. A
// header_size below 18 is stored as given, though all 18 bytes are still written.
std::string raw_header_bytes(uint16_t record_type, uint16_t header_size, uint16_t version,
                             const std::string& magic) {
  std::string out = magic.substr(0, 4);
  out.resize(4, '\0');
  put_le(out, header_size, 2);
  put_le(out, version, 2);
  put_le(out, 1700000000000ull, 8);
  put_le(out, record_type, 2);
  if (header_size > 18) out.append(header_size - 18, '\0');
  return out;
}

// The fields take 2 + 4 + 8 + 4 = 18 bytes, and block_size counts itself.
std::string raw_block_bytes(uint32_t data_size, uint64_t data_offset, uint32_t timestamp_ms,
                            uint16_t block_size) {
  std::string out;
  put_le(out, block_size, 2);
  put_le(out, data_size, 4);
  put_le(out, data_offset, 8);
  put_le(out, timestamp_ms, 4);
  if (block_size > 18) out.append(block_size - 18, '\0');
  return out;
}

std::vector<PacketSpan> packet_spans(const std::string& path) {
  CmdResult r = run_cmd("ffprobe -v error -select_streams 0 -show_entries packet=pos,size,flags "
                        "-of csv=p=0 " + shell_quote(path));
  // A failed ffprobe marks the test as failed, but parsing goes on with whatever was printed.
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<PacketSpan> spans;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Fields in ffprobe's order: size, pos, flags.
    std::istringstream fields(line);
    std::string size, pos, flags;
    if (!std::getline(fields, size, ',') || !std::getline(fields, pos, ',')) continue;
    std::getline(fields, flags, ',');
    PacketSpan s;
    s.size = std::atoll(size.c_str());
    // atoll turns a position of N/A into 0, which the loop below treats as unknown.
    s.pos = std::atoll(pos.c_str());
    s.key = !flags.empty() && flags[0] == 'K';
    spans.push_back(s);
  }
  // A raw video stream gives no positions: they follow from the sizes.
  int64_t off = 0;
  // Sizes 700, 120 and 90 without positions give 0, 700 and 820. A known position is kept, and
  // counting continues from its end.
  for (auto& s : spans) {
    if (s.pos <= 0 && off > 0) s.pos = off;
    off = s.pos + s.size;
  }
  return spans;
}

std::vector<std::string> packet_bytes(const std::string& path) {
  const std::string all = read_file(path);
  std::vector<std::string> out;
  // Spans reaching outside the file are left out, so the result can be shorter than packet_spans
  // and its indexes may then differ.
  for (const PacketSpan& s : packet_spans(path))
    if (s.pos >= 0 && s.size >= 0 && static_cast<uint64_t>(s.pos + s.size) <= all.size())
      out.push_back(all.substr(static_cast<size_t>(s.pos), static_cast<size_t>(s.size)));
  return out;
}

std::string raw_index_for(const std::vector<PacketSpan>& spans, uint16_t record_type,
                          double ms_per_packet) {
  std::string out = raw_header_bytes(record_type);
  // Each time is computed from i and then truncated, so rounding does not add up: at 1000/30 ms
  // the blocks get 0, 33, 66, 100.
  for (size_t i = 0; i < spans.size(); i++)
    out += raw_block_bytes(static_cast<uint32_t>(spans[i].size),
                           static_cast<uint64_t>(spans[i].pos),
                           static_cast<uint32_t>(static_cast<double>(i) * ms_per_packet));
  return out;
}

std::string h264_annexb_12s() {
  // Without B-frames, decoding and display order agree, so one timestamp per block is enough. A
  // group of 30 at 30 fps puts a key frame at least every second.
  return fixture("v320x240_30_12s.h264",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -t 12 -c:v libx264 -preset ultrafast "
                 "-g 30 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb");
}

std::string aac_adts_12s() {
  return fixture("a48k_stereo_12s.aac",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 -ac 2 -c:a aac -b:a 256k");
}

}  // namespace carvo_test
