// NAL unit primitives: the bit reader and writer, the NAL unit finder and header parsers,
// key-frame detection, and the small helpers and buffer (emulation prevention lives in
// h2645_util_rbsp_test.cc).
#include "bitstream/h2645_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/h2645_test_util.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

using carvo_test::BaseLogCapture;
using carvo_test::Bytes;
using carvo_test::Finder;
using carvo_test::Unit;
using carvo_test::walk;

// ---------------------------------------------------------------------------------------
// Bit reader and writer

TEST(BitReader, ReadsMsbFirstAndStopsAtTheEnd) {
  // In binary this is 1010 0101, 0000 1111, 1000 0000. The reads below take 3, 9, 4 and 8 bits, 24
  // in total, so the last one ends exactly at the end of the data.
  const Bytes d = {0xA5, 0x0F, 0x80};
  bit_reader br;
  bit_reader_init(&br, d.data(), d.size());
  EXPECT_EQ(bit_reader_bits_available(&br), 24);
  EXPECT_EQ(bit_read_bits(&br, 3), 0b101u);
  // bits_left counts the unread bits of the byte at cur: 8 minus the 3 just read.
  EXPECT_EQ(br.bits_left, 5);
  // The 5 bits left in the first byte, 00101, come first and the top 4 bits of the second byte,
  // 0000, follow.
  EXPECT_EQ(bit_read_bits(&br, 9), 0b001010000u);  // crosses into the second byte
  EXPECT_EQ(bit_reader_bits_available(&br), 12);
  EXPECT_EQ(bit_read_bits(&br, 4), 0xFu);
  EXPECT_EQ(bit_read_bits(&br, 8), 0x80u);  // whole byte at bits_left 8
  EXPECT_TRUE(bit_reader_at_end(&br));
  // On a byte boundary bits_left is 8, not 0, because cur has already moved to the next byte.
  // Other code relies on this to tell a started byte from an untouched one.
  EXPECT_EQ(br.bits_left, 8);
  // Past the end: zeros, and the cursor never passes end.
  EXPECT_EQ(bit_read_bits(&br, 32), 0u);
  EXPECT_EQ(bit_read_bit(&br), 0u);
  EXPECT_EQ(br.cur, br.end);
  EXPECT_EQ(bit_reader_bits_available(&br), 0);

  // A read that runs off the end pads with zero bits.
  bit_reader_init(&br, d.data(), 1);
  // This consumes 1010 of 0xA5. The next read finds only 0101 and fills its low half with zeros,
  // which gives 0x50.
  bit_read_bits(&br, 4);
  EXPECT_EQ(bit_read_bits(&br, 8), 0x50u);
  EXPECT_EQ(br.cur, br.end);
}

TEST(BitReader, ExpGolombTable) {
  // Bit strings, their ue value and the se mapping of that value.
  struct Case {
    const char* bits;
    uint32_t ue;
    int32_t se;
  };
  // A code is n zeros, a 1 and n more bits, worth 2^n - 1 plus those bits: 00101 has n = 2 and
  // gives 3 + 1 = 4. The signed mapping turns an odd value k into (k + 1) / 2 and an even one into
  // -k / 2, so 4 becomes -2 and 7 becomes 4.
  const Case cases[] = {{"1", 0, 0},          {"010", 1, 1},        {"011", 2, -1},
                        {"00100", 3, 2},      {"00101", 4, -2},     {"00111", 6, -3},
                        {"0001000", 7, 4},    {"000010001", 16, -8}};
  for (const auto& c : cases) {
    Bytes buf(8, 0);
    bit_reader bw;
    bit_reader_init(&bw, buf.data(), buf.size());
    // One struct, bit_reader, is the cursor for both reading and writing. The code is laid down
    // bit by bit here, so the reader is checked without relying on the Exp-Golomb writer.
    for (const char* p = c.bits; *p; ++p) bit_write_bit(&bw, *p == '1');
    bit_reader br;
    bit_reader_init(&br, buf.data(), buf.size());
    EXPECT_EQ(bit_read_ue(&br), c.ue) << c.bits;
    // The value alone would not show a reader that takes one bit too many, so the position must
    // equal the length of the code.
    EXPECT_EQ(bit_reader_position(&br), static_cast<int64_t>(std::strlen(c.bits))) << c.bits;
    bit_reader_init(&br, buf.data(), buf.size());
    EXPECT_EQ(bit_read_se(&br), c.se) << c.bits;

    // The writers produce exactly these codes.
    Bytes w(8, 0xFF);
    // The buffer is all ones, so the leading zeros of a code are right only if the writer clears
    // bits as well as setting them.
    bit_reader_init(&bw, w.data(), w.size());
    bit_write_ue(&bw, c.ue);
    EXPECT_EQ(bit_reader_position(&bw), static_cast<int64_t>(std::strlen(c.bits))) << c.bits;
    bit_reader_init(&br, w.data(), w.size());
    // Reading as many bits as the string is long yields the code itself as a number: "00101"
    // compares as 5.
    EXPECT_EQ(bit_read_bits(&br, static_cast<int>(std::strlen(c.bits))),
              std::stoul(c.bits, nullptr, 2))
        << c.bits;
    Bytes s(8, 0);
    bit_reader_init(&bw, s.data(), s.size());
    // The signed writer is checked by its round trip alone, as its code for the same row is
    // already covered by the unsigned one.
    bit_write_se(&bw, c.se);
    bit_reader_init(&br, s.data(), s.size());
    EXPECT_EQ(bit_read_se(&br), c.se) << c.bits;
  }
}

TEST(BitReader, DamagedExpGolombStaysInsideTheData) {
  // 48 zero bits hold no 1 to end the prefix. The value returned is left open; the promise tested
  // is that the cursor stays within the buffer.
  const Bytes zeros(6, 0);
  bit_reader br;
  bit_reader_init(&br, zeros.data(), zeros.size());
  bit_read_ue(&br);
  EXPECT_LE(br.cur, br.end);
  EXPECT_LE(bit_reader_position(&br), 48);
  // Runs out of data before the 1 bit: nothing read past the end.
  const Bytes one = {0x00, 0x01};
  // The size of 1 hides the second byte, which holds the 1 bit that would complete the prefix. A
  // reader that ignored its end would find it.
  bit_reader_init(&br, one.data(), 1);
  bit_read_ue(&br);
  EXPECT_EQ(br.cur, br.end);
}

TEST(BitWriter, WritesInPlaceAndDropsPastTheEnd) {
  Bytes buf = {0xFF, 0xFF, 0xAB};
  bit_reader bw;
  bit_reader_init(&bw, buf.data(), 2);  // the third byte is a guard
  bit_write_bits(&bw, 4, 0x0);          // clears bits of a non-zero buffer
  bit_write_bits(&bw, 8, 0x5A);
  // 4 + 8 bits are already used out of 16, so only the top 4 bits of this value have room.
  bit_write_bits(&bw, 16, 0xFFFF);  // 4 bits fit, the rest are dropped
  // The bits written are 0000, 0101 1010 and 1111, which regroup into the bytes 0000 0101 and 1010
  // 1111.
  EXPECT_EQ(buf[0], 0x05);
  EXPECT_EQ(buf[1], 0xAF);
  EXPECT_EQ(buf[2], 0xAB);
  EXPECT_EQ(bw.cur, bw.end);

  // Values that need more than 32 bits of code still round-trip.
  Bytes big(16, 0);
  bit_reader_init(&bw, big.data(), big.size());
  // The value plus one fills 32 bits, so the code has 31 leading zeros and 63 bits in total. The
  // signed value after it maps to 246912 and takes 35 bits, starting in the middle of a byte.
  bit_write_ue(&bw, 0xFFFFFFFEu);
  bit_write_se(&bw, -123456);
  bit_reader br;
  bit_reader_init(&br, big.data(), big.size());
  EXPECT_EQ(bit_read_ue(&br), 0xFFFFFFFEu);
  EXPECT_EQ(bit_read_se(&br), -123456);
}

// ---------------------------------------------------------------------------------------
// NAL unit finder

TEST(NaluFinder, ShortAndStartCodeOnlyBuffers) {
  BaseLogCapture log;
  Finder fd;
  Bytes two = {0x00, 0x00};
  fd.reset(two);
  // Fewer than 3 bytes cannot hold a start code. That is reported as -3 with a log line, apart
  // from the -206 that marks a normal end.
  EXPECT_EQ(zv_nalu_find_internal(&fd.f), -3);
  EXPECT_TRUE(log.contains("payload size 2 is invalid"));

  Bytes sc = {0x00, 0x00, 0x01};
  fd.reset(sc);
  // An index of -1 asks for the first unit. Three bytes pass the size check, but the start code
  // has no header byte behind it, so the walk ends with no entry added.
  EXPECT_EQ(zv_nalu_find_next(&fd.f, -1, 0), -206);
  EXPECT_EQ(fd.f.count, 0);
  EXPECT_EQ(zv_nalu_find_internal(&fd.f), -206);  // stays at the end

  Bytes one = {0x00, 0x00, 0x01, 0x65};
  fd.reset(one);
  auto units = walk(fd, ZV_NALU_FIND_SIZED);
  ASSERT_EQ(units.size(), 1u);
  // A unit's size includes its start code: 3 bytes plus the header byte.
  EXPECT_EQ(units[0].size, 4u);
  EXPECT_EQ(units[0].type, 5);

  // A start code with nothing after it is never found.
  Bytes tail = {0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x01};
  // The last three bytes look like a start code but have no byte after them. They stay part of the
  // first unit, so its size is 8 and not 5.
  fd.reset(tail);
  units = walk(fd, ZV_NALU_FIND_SIZED);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].size, 8u);
}

TEST(NaluFinder, StartCodeLengthsAndZeroBytes) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Unit> want;  // offset, size, start code length, type
  };
  // Offsets and sizes count from the first byte of the start code. In the trailing-zero row the
  // unit ends at 5 and the next four-byte start code begins at 6, so the zero at 5 lies in
  // neither; the last unit ends at 12 and the two zeros behind it are dropped.
  const Case cases[] = {
      {"four-byte start code at 0",
       {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84},
       {{0, 7, 4, 5}}},
      {"a zero before 00 00 01 joins the next start code",
       {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE},
       {{0, 5, 3, 7}, {5, 6, 4, 8}}},
      {"trailing zero bytes belong to no unit",
       {0x00, 0x00, 0x01, 0x65, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0xBB, 0x00, 0x00},
       {{0, 5, 3, 5}, {6, 6, 4, 1}}},
      {"a unit made of its header byte keeps it",
       {0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01, 0x65, 0x11},
       {{0, 4, 3, 9}, {4, 6, 4, 5}}},
      {"the step of three never skips a start code",
       {0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0x06, 0x05, 0x10, 0x00, 0x00, 0x01, 0x01, 0x9A},
       {{4, 6, 3, 6}, {10, 5, 3, 1}}},
  };
  for (const auto& c : cases) {
    // Flag 0 hands units out before their size is known, and the other flag settles it first. Both
    // must give the same units.
    for (int flags : {0, ZV_NALU_FIND_SIZED}) {
      Finder fd;
      fd.reset(c.data);
      int last = 0;
      auto got = walk(fd, flags, &last);
      // The walk must stop because the data ran out, not because a header failed to parse.
      EXPECT_EQ(last, -206) << c.name;
      ASSERT_EQ(got.size(), c.want.size()) << c.name;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, c.want[i].offset) << c.name << " unit " << i;
        // The size is taken from zv_nalu_size and not from the walked unit, because with flag 0
        // the entry may still have had size 0 when it was handed out.
        EXPECT_EQ(zv_nalu_size(&fd.f, static_cast<int>(i)), c.want[i].size)
            << c.name << " unit " << i;
        EXPECT_EQ(got[i].scl, c.want[i].scl) << c.name << " unit " << i;
        EXPECT_EQ(got[i].type, c.want[i].type) << c.name << " unit " << i;
      }
    }
  }
}

TEST(NaluFinder, SizesAreFinalOnlyWhenAskedFor) {
  // Three units of 5 bytes start at 0, 5 and 10, with types 7, 8 and 5.
  const Bytes d = {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xCE,
                   0x00, 0x00, 0x01, 0x65, 0x88};
  {
    Finder fd;
    fd.reset(d);
    int i = zv_nalu_find_next(&fd.f, -1, 0);
    ASSERT_EQ(i, 0);
    EXPECT_EQ(zv_nalu_get(&fd.f, 0)->size, 0u);  // the next start code is not known yet
    i = zv_nalu_find_next(&fd.f, 0, 0);
    ASSERT_EQ(i, 1);
    // Finding the second start code at offset 5 closes the first unit: 5 - 0 = 5.
    EXPECT_EQ(zv_nalu_get(&fd.f, 0)->size, 5u);
    i = zv_nalu_find_next(&fd.f, 1, 0);
    ASSERT_EQ(i, 2);
    EXPECT_EQ(zv_nalu_get(&fd.f, 2)->size, 0u);  // the last unit stays open ...
    EXPECT_EQ(zv_nalu_find_next(&fd.f, 2, 0), -206);
    EXPECT_EQ(zv_nalu_get(&fd.f, 2)->size, 5u);  // ... until the scan reaches the end
  }
  {
    Finder fd;
    fd.reset(d);
    // With the third argument 1 even the last unit has its size when it is returned, as the scan
    // goes on to the end of the data first.
    for (int i = zv_nalu_find_next(&fd.f, -1, 1); i >= 0; i = zv_nalu_find_next(&fd.f, i, 1))
      EXPECT_NE(zv_nalu_get(&fd.f, i)->size, 0u) << i;
  }
  {
    // Sizes asked for out of order scan as far as needed.
    Finder fd;
    fd.reset(d);
    // No find call came before this one, so the lookup itself scans up to unit 2 and past it to
    // the end. That also settles unit 0, read next.
    EXPECT_EQ(zv_nalu_size(&fd.f, 2), 5u);
    EXPECT_EQ(zv_nalu_size(&fd.f, 0), 5u);
    EXPECT_EQ(zv_nalu_size(&fd.f, 3), 0u);
    EXPECT_EQ(zv_nalu_size(&fd.f, -1), 0u);
    EXPECT_EQ(zv_nalu_type(&fd.f, 1), 8);
    // Outside the table the lookups answer with neutral values: type 0, size 0 or a null entry.
    EXPECT_EQ(zv_nalu_type(&fd.f, 7), 0);
    EXPECT_EQ(zv_nalu_get(&fd.f, 3), nullptr);
    // Only -1 means "from the start". Another negative index comes back unchanged.
    EXPECT_EQ(zv_nalu_find_next(&fd.f, -5, 1), -5);
  }
}

TEST(NaluFinder, TableGrowsAndSurvivesReset) {
  // Declared outside the inner scope, so that live() can be read after the finder is gone.
  carvo_test::CountingAllocator alloc;
  Bytes d;
  for (int i = 0; i < 5; ++i) d.insert(d.end(), {0x00, 0x00, 0x01, 0x41, 0x9A});
  {
    Finder fd;
    fd.reset(d);
    EXPECT_EQ(walk(fd, 1).size(), 5u);
    // Five entries sit in a table of 8 slots, so capacity and count must not be confused.
    EXPECT_EQ(fd.f.capacity, 8);
    const zv_nalu_entry* table = fd.f.entries;
    const long allocations = alloc.total();
    // A reset drops the entries but keeps the table: the same pointer serves the second walk, and
    // the allocation total stays where it was.
    fd.reset(d);
    EXPECT_EQ(fd.f.count, 0);
    EXPECT_EQ(fd.f.entries, table);
    EXPECT_EQ(walk(fd, 1).size(), 5u);
    EXPECT_EQ(alloc.total(), allocations);  // a reused finder does not allocate again
  }
  EXPECT_EQ(alloc.live(), 0);
}

// The scan looks at many positions per step; it must find exactly the start codes a
// byte-by-byte search finds, wherever they fall against its step and the data's end.
TEST(NaluFinder, ScanAgreesWithAByteByByteSearch) {
  // The fixed seed makes each run see the same 400 buffers, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 3 to 202. Anything shorter would end in the size error and not test the scan.
    Bytes b(static_cast<size_t>(3 + rng() % 200));
    // Mostly small values so that 00 00, 00 01 and near misses are common.
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    std::vector<size_t> want;  // offsets of the 00 00 01 that open a unit
    // The bound i + 3 demands a byte after the start code, the same rule the finder follows: a
    // 3-byte buffer expects nothing, a 4-byte one can match only at 0.
    for (size_t i = 0; i + 3 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) want.push_back(i);
    // Without a header parser random header bytes cannot end the walk early.
    Finder f(nullptr);
    f.reset(b);
    std::vector<size_t> got;
    for (int i = zv_nalu_find_next(&f.f, -1, 0); i >= 0; i = zv_nalu_find_next(&f.f, i, 0)) {
      const zv_nalu_entry* e = zv_nalu_get(&f.f, i);
      // start points at the extra zero when the start code has four bytes. Adding the length minus
      // 3 moves to the 00 00 01 itself: offset 5 with length 4 gives 6.
      got.push_back(static_cast<size_t>(e->start - b.data()) + e->start_code_length - 3);
    }
    ASSERT_EQ(got, want) << "round " << round << " size " << b.size();
  }
}

TEST(NaluFinder, NoHeaderParserZeroesHeaders) {
  // A parser would refuse the 0xFF header for its forbidden bit. With none, both units are listed
  // and their header bytes stay zero.
  const Bytes d = {0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x65, 0x01};
  Finder fd(nullptr);
  fd.reset(d);
  auto units = walk(fd, 1);
  ASSERT_EQ(units.size(), 2u);
  for (int i = 0; i < 2; ++i)
    for (uint8_t b : zv_nalu_get(&fd.f, i)->header.bytes) EXPECT_EQ(b, 0);
}

TEST(NaluFinder, DamagedHeaderEndsEveryWalkThere) {
  BaseLogCapture log;
  // SPS, PPS, then a unit whose forbidden bit is set.
  const Bytes d = {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xCE,
                   0x00, 0x00, 0x01, 0xE5, 0x88, 0x00, 0x00, 0x01, 0x41, 0x9A};
  for (int flags : {0, ZV_NALU_FIND_SIZED}) {
    Finder fd;
    fd.reset(d);
    int last = 0;
    auto units = walk(fd, flags, &last);
    // The header failure ends the walk with its own code, -1, so a caller can tell it from the end
    // of the data at -206. The valid 0x41 unit behind the damaged one is not reached.
    EXPECT_EQ(last, -1) << flags;
    // The unit before the damaged one is whole and still handed out, with its size.
    ASSERT_EQ(units.size(), 2u) << flags;
    // The start code of the damaged unit at offset 10 still closes the unit that began at 5, even
    // when sizes were not asked for.
    EXPECT_EQ(zv_nalu_get(&fd.f, 1)->size, 5u) << flags;
    EXPECT_EQ(zv_nalu_find_internal(&fd.f), -1);  // repeats
    // The damaged unit gets no entry, so the count covers only units with a parsed header.
    EXPECT_EQ(fd.f.count, 2);
  }
  EXPECT_TRUE(log.contains("forbidden zero bit invalid 1"));
  EXPECT_TRUE(log.contains("parse nalu header failed"));
}

TEST(NalHeader, H264AndHevcTable) {
  struct Case {
    const char* name;
    zv_nalu_header_parser parser;
    Bytes bytes;
    int rc;
    std::vector<uint8_t> header;  // expected bytes 0..4 when rc == 0
    const char* log;
  };
  // Byte 0 holds the unit type for both codecs. H.264 0x65 is 0 11 00101, which puts reference
  // value 3 in byte 2 and type 5 in byte 3. HEVC uses byte 2 for the type, 3 for the layer and 4
  // for the temporal id plus one: 0x02 0x09 gives type 1, layer 9 >> 3 = 1 and 9 & 7 = 1. Too
  // little data returns -1, a forbidden value -3.
  const Case cases[] = {
      {"h264 idr", zv_h264_parse_nal_unit_header, {0x65}, 0, {5, 0, 3, 5}, nullptr},
      {"h264 non-ref slice", zv_h264_parse_nal_unit_header, {0x01}, 0, {1, 0, 0, 1}, nullptr},
      {"h264 forbidden", zv_h264_parse_nal_unit_header, {0x80}, -3, {}, "forbidden zero bit invalid 1"},
      {"h264 empty", zv_h264_parse_nal_unit_header, {}, -1, {}, nullptr},
      {"hevc vps", zv_hevc_parse_nal_unit_header, {0x40, 0x01}, 0, {32, 0, 32, 0, 1}, nullptr},
      {"hevc idr_w_radl tid 2", zv_hevc_parse_nal_unit_header, {0x26, 0x02}, 0, {19, 0, 19, 0, 2}, nullptr},
      {"hevc layer 1", zv_hevc_parse_nal_unit_header, {0x02, 0x09}, 0, {1, 0, 1, 1, 1}, nullptr},
      {"hevc tid 0", zv_hevc_parse_nal_unit_header, {0x26, 0x00}, -3, {}, "nuh_temporal_id_plus1 invalid 0"},
      {"hevc forbidden", zv_hevc_parse_nal_unit_header, {0xA6, 0x01}, -3, {}, "forbidden zero bit invalid 1"},
      {"hevc one byte", zv_hevc_parse_nal_unit_header, {0x26}, -1, {}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one row's log line from satisfying the next.
    BaseLogCapture log;
    zv_nalu_header h{};
    bit_reader br;
    bit_reader_init(&br, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.parser(&h, &br), c.rc) << c.name;
    for (size_t i = 0; i < c.header.size(); ++i) EXPECT_EQ(h.bytes[i], c.header[i]) << c.name << i;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
  }
  zv_nalu_entry e{};
  EXPECT_EQ(zv_nalu_header_tid_ptr(&e), &e.header.bytes[4]);
  EXPECT_EQ(zv_nalu_header_tid_ptr(nullptr), nullptr);
}

TEST(NaluFinder, HevcUnitEndingTheBufferWithOneByteStopsTheWalk) {
  // The last unit has one header byte where HEVC needs two. The walk therefore ends with the
  // header error, while the first unit keeps its size of 3 + 3 bytes.
  const Bytes d = {0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x00, 0x00, 0x01, 0x42};
  Finder fd(zv_hevc_parse_nal_unit_header);
  fd.reset(d);
  int last = 0;
  auto units = walk(fd, 1, &last);
  EXPECT_EQ(last, -1);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].type, 32);
  EXPECT_EQ(units[0].size, 6u);
}

TEST(HevcIrap, KeyFrameTable) {
  auto au = [](std::vector<std::pair<uint8_t, uint8_t>> hdrs) {
    Bytes d;
    // Each pair becomes one 8-byte unit: a four-byte start code, the two header bytes and two
    // payload bytes.
    for (auto [b0, b1] : hdrs) d.insert(d.end(), {0x00, 0x00, 0x00, 0x01, b0, b1, 0xAF, 0x10});
    return d;
  };
  // Builds the two HEVC header bytes with the temporal id plus one fixed at 1. Type 19 on layer 1
  // gives 19 << 1 = 0x26 and 1 << 3 | 1 = 0x09.
  auto hdr = [](int type, int layer = 0) {
    return std::pair<uint8_t, uint8_t>(static_cast<uint8_t>(type << 1 | layer >> 5),
                                       static_cast<uint8_t>((layer & 31) << 3 | 1));
  };
  struct Case {
    const char* name;
    Bytes data;
    int want;
  };
  // The types that count are 16 to 23 on layer 0, so 24 and an IDR on layer 1 do not. Read as
  // HEVC, the H.264 header 0x65 0x88 gives type 50 with a temporal id field of 0, which is no key
  // frame either.
  const Case cases[] = {
      {"vps sps pps sei idr_w_radl", au({hdr(32), hdr(33), hdr(34), hdr(39), hdr(19)}), 1},
      {"idr_n_lp", au({hdr(20)}), 1},
      {"cra", au({hdr(21)}), 1},
      {"bla_w_lp", au({hdr(16)}), 1},
      {"reserved irap 23", au({hdr(23)}), 1},
      {"trail_r", au({hdr(35), hdr(1)}), 0},
      {"rasl after aud", au({hdr(35), hdr(9)}), 0},
      {"reserved 24 is not irap", au({hdr(24)}), 0},
      {"enhancement-layer idr does not count", au({hdr(19, 1), hdr(1)}), 0},
      {"parameter sets only", au({hdr(32), hdr(33), hdr(34)}), 0},
      {"h264 idr read as hevc", {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00}, 0},
      {"no start code", {0x26, 0x01, 0xAF}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(h2645_hevc_has_irap(c.data.data(), c.data.size()), c.want) << c.name;
  EXPECT_EQ(h2645_hevc_has_irap(nullptr, 10), 0);
}

// ---------------------------------------------------------------------------------------
// Small helpers

TEST(H2645Helpers, StartCodeSliceTypeAndTwoUe) {
  struct SC {
    Bytes d;
    size_t len;
    int want;
  };
  // The length passed in decides, not the size of the array: 00 00 00 01 cut to 3 bytes hides the
  // 1. The start code must stand at offset 0, and unlike the finder this check asks for no byte
  // after it.
  const SC sc[] = {{{0, 1, 2}, 3, 0},        {{0, 0, 1, 0x65}, 4, 1}, {{0, 0, 1}, 3, 1},
                   {{0, 0, 0, 1}, 4, 1},     {{0, 0, 0, 1}, 3, 0},    {{0, 0, 1}, 2, 0},
                   {{0, 0, 2, 1}, 4, 0},     {{1, 0, 0, 1}, 4, 0}};
  for (const auto& c : sc) EXPECT_EQ(h2645_has_start_code(c.d.data(), c.len), c.want);
  EXPECT_EQ(h2645_has_start_code(nullptr, 4), 0);

  // Slice types 5 to 9 repeat 0 to 4, so the first five results appear twice. From 10 on the
  // answer is 0.
  const int want[] = {3, 4, 2, 3, 2, 3, 4, 2, 3, 2, 0, 0};
  for (uint32_t t = 0; t < 12; ++t) EXPECT_EQ(h264_slice_type_to_frame_type(t), want[t]) << t;

  // ue 3 (00100) then ue 0 (1): 0010 0100 ...
  const Bytes d = {0x24, 0x00, 0x00, 0x00};
  // The value 99 cannot come from this data, so the checks below prove that both outputs were
  // written.
  uint32_t a = 99, b = 99;
  EXPECT_TRUE(h2645_read_two_ue(d.data(), 4, &a, &b));
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 0u);
  EXPECT_TRUE(h2645_read_two_ue(d.data(), 4, nullptr, &b));
  // The two codes take only 6 bits, yet fewer than 4 bytes are refused.
  EXPECT_FALSE(h2645_read_two_ue(d.data(), 3, &a, &b));
  EXPECT_FALSE(h2645_read_two_ue(nullptr, 4, &a, &b));
}

TEST(H2645Helpers, ParamSetChangeTest) {
  carvo_test::CountingAllocator alloc;
  // Three sets of 5, 5 and 6 bytes: the second differs from the first in its last byte, the third
  // from the second in length.
  Bytes d = {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x67, 0x43,
             0x00, 0x00, 0x01, 0x67, 0x43, 0x1F};
  Finder fd;
  fd.reset(d);
  ASSERT_EQ(walk(fd, 1).size(), 3u);
  h2645_param_set_cache cache{};
  // An empty cache counts as changed. The call also stores the set, so asking again with the same
  // unit returns false.
  EXPECT_TRUE(h2645_param_set_update(zv_nalu_get(&fd.f, 0), &cache));
  EXPECT_EQ(cache.size, 5u);
  EXPECT_EQ(cache.start_code_length, 3u);
  EXPECT_FALSE(h2645_param_set_update(zv_nalu_get(&fd.f, 0), &cache));
  EXPECT_TRUE(h2645_param_set_update(zv_nalu_get(&fd.f, 1), &cache));   // same size, other bytes
  // The cached bytes start with the start code, so index 3 is the header and 4 the first payload
  // byte.
  EXPECT_EQ(cache.data[4], 0x43);
  EXPECT_FALSE(h2645_param_set_update(zv_nalu_get(&fd.f, 1), &cache));
  EXPECT_TRUE(h2645_param_set_update(zv_nalu_get(&fd.f, 2), &cache));   // other size
  EXPECT_EQ(cache.size, 6u);
  h2645_param_set_cache_release(&cache);
  // Released by hand because fd is still in scope when the live count is read.
  zv_nalu_finder_release(&fd.f);
  EXPECT_EQ(alloc.live(), 0);
}

TEST(H2645Buffer, Operations) {
  carvo_test::CountingAllocator alloc;
  h2645_buffer* b = nullptr;
  // ensure creates the buffer when the pointer is null.
  EXPECT_TRUE(h2645_buffer_ensure(&b, 4));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 4u);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(h2645_buffer_assign(b, bytes, 3));
  EXPECT_TRUE(h2645_buffer_equal(b, bytes, 3));
  EXPECT_FALSE(h2645_buffer_equal(b, bytes, 2));
  EXPECT_FALSE(h2645_buffer_equal(b, bytes + 1, 3));
  // With null bytes there is nothing to compare, so the answer is equal even though a length is
  // given. A null buffer gets the same answer below.
  EXPECT_TRUE(h2645_buffer_equal(b, nullptr, 3));
  EXPECT_EQ(h2645_buffer_space(b), 1u);
  EXPECT_EQ(h2645_buffer_end(b), b->data + 3);
  EXPECT_TRUE(h2645_buffer_append(b, bytes + 3, 1));
  // append does not grow the buffer: the length is already 4 of 4, so the call fails.
  EXPECT_FALSE(h2645_buffer_append(b, bytes, 1));  // full
  // Seeking sets the length, here back from 4 to 1. A position equal to the capacity is refused
  // and leaves the length alone.
  EXPECT_TRUE(h2645_buffer_seek(b, 1));
  EXPECT_FALSE(h2645_buffer_seek(b, 4));
  EXPECT_EQ(b->length, 1u);
  EXPECT_TRUE(h2645_buffer_reserve(b, 4));  // fits: nothing moves
  EXPECT_FALSE(h2645_buffer_reserve(b, 0));
  EXPECT_TRUE(h2645_buffer_reserve(b, 64));  // grows without keeping content or length
  EXPECT_EQ(b->capacity, 64u);
  EXPECT_EQ(b->length, 1u);
  h2645_buffer_release(b);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_FALSE(h2645_buffer_append(b, bytes, 1));  // no capacity survives a release
  // Unlike append, assign makes its own room, so it works right after a release.
  EXPECT_TRUE(h2645_buffer_assign(b, bytes, 6));
  // This release drops the capacity but leaves the length at 6, so the length alone does not tell
  // whether there is data. The free that follows clears it too.
  h2645_rbsp_release(b);
  EXPECT_EQ(b->capacity, 0u);
  EXPECT_EQ(b->length, 6u);
  h2645_buffer_free(b);
  EXPECT_EQ(b->length, 0u);
  // Only destroy gives back the struct itself; the other releases leave b usable.
  h2645_buffer_destroy(b);
  // Null buffers are tolerated.
  EXPECT_FALSE(h2645_buffer_reserve(nullptr, 4));
  EXPECT_FALSE(h2645_buffer_append(nullptr, bytes, 1));
  EXPECT_EQ(h2645_buffer_end(nullptr), nullptr);
  EXPECT_EQ(h2645_buffer_space(nullptr), 0u);
  EXPECT_TRUE(h2645_buffer_equal(nullptr, bytes, 1));
  h2645_buffer_release(nullptr);
  h2645_buffer_destroy(nullptr);
  EXPECT_EQ(alloc.live(), 0);
}
