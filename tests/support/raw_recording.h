// Hand-made raw recordings for tests: index headers and blocks as bytes, and the packet
// layout of an elementary stream as ffprobe sees it, to index a real content file.
#ifndef CARVO_TEST_RAW_RECORDING_H
#define CARVO_TEST_RAW_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

namespace carvo_test {

// 18-byte index header (little-endian); a header_size above 18 pads with zero bytes.
std::string raw_header_bytes(uint16_t record_type, uint16_t header_size = 18,
                             uint16_t version = 1237, const std::string& magic = "zmrf");
// One index block; a block_size above 18 pads with zero bytes.
std::string raw_block_bytes(uint32_t data_size, uint64_t data_offset, uint32_t timestamp_ms,
                            uint16_t block_size = 18);

struct PacketSpan {
  int64_t pos = 0;
  int64_t size = 0;
  bool key = false;
};
// Packets of the first stream of an elementary stream file (ffprobe's pos and size).
std::vector<PacketSpan> packet_spans(const std::string& path);
// The bytes of each of those packets (for a raw stream, one access unit each).
std::vector<std::string> packet_bytes(const std::string& path);
// Header plus one block per span, timestamps i * ms_per_packet.
std::string raw_index_for(const std::vector<PacketSpan>& spans, uint16_t record_type,
                          double ms_per_packet);

// Longer fixtures (12 s): enough stream for FFmpeg's analysis while a file still grows,
// and for the near-end rule (at least 10 s).
std::string h264_annexb_12s();
std::string aac_adts_12s();

}  // namespace carvo_test

#endif
