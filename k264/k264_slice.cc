// Reads back the QP of each slice libk264 emits, from the stream's own headers.
#include "k264/k264_slice.h"

#include <cstring>

namespace {

// Enough of any unit for its header fields: SPS scaling lists stay well below this.
constexpr size_t kHeadMax = 1024;

// MSB-first reader over an unescaped header held in buf. Running past size sets overrun and yields
// 0 instead of failing at once, so the parsers read straight through and test overrun before they
// trust a result.
struct bits {
  uint8_t buf[kHeadMax];
  size_t size = 0;
  size_t pos = 0;  // in bits
  bool overrun = false;

  uint32_t u(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) {
      if (pos >= size * 8) {
        overrun = true;
        return 0;
      }
      v = (v << 1) | ((buf[pos >> 3] >> (7 - (pos & 7))) & 1u);
      pos++;
    }
    return v;
  }
  // Unsigned Exp-Golomb: count leading zeros, then read that many bits after the marker. For
  // 00101, zeros is 2 and the suffix is 01, giving 3 + 1 = 4. The overrun test ends the loop at
  // the end of the data, where u(1) keeps returning 0.
  uint32_t ue() {
    unsigned zeros = 0;
    while (u(1) == 0) {
      if (overrun || ++zeros > 31) {
        overrun = true;
        return 0;
      }
    }
    return zeros ? ((1u << zeros) - 1 + u(zeros)) : 0;
  }
  // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
};

// Skips the start code and the NAL header and drops emulation-prevention bytes.
bool load_rbsp(bits* b, const uint8_t* unit, size_t size, int* nal_type, int* ref_idc) {
  size_t i = 0;
  while (i + 1 < size && unit[i] == 0) i++;
  // At least two zero bytes must precede the 1, so both 00 00 01 and 00 00 00 01 are accepted.
  if (i >= size || unit[i] != 1 || i < 2) return false;
  i++;
  if (i >= size) return false;
  *nal_type = unit[i] & 0x1f;
  *ref_idc = (unit[i] >> 5) & 3;
  i++;
  int zeros = 0;
  // Stops at kHeadMax and drops the rest of a long unit; a field beyond that point would show up
  // as an overrun. In 00 00 03 01 the 03 is dropped, and the zero count restarts after it.
  for (; i < size && b->size < kHeadMax; i++) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = unit[i] == 0 ? zeros + 1 : 0;
    b->buf[b->size++] = unit[i];
  }
  return b->size > 0;
}

// Values are decoded only to find where the list ends. Once next becomes 0, the remaining entries
// take no bits from the stream.
void skip_scaling_list(bits* b, int n) {
  int last = 8, next = 8;
  for (int j = 0; j < n && !b->overrun; j++) {
    if (next != 0) {
      const int32_t delta = b->se();
      if (delta < -128 || delta > 127) {  // outside the syntax's range: not a list
        b->overrun = true;
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// Profiles whose SPS carries the chroma format, bit depths and scaling lists; a wrong answer here
// would shift every later field.
bool high_profile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

bool read_sps(bits* b, k264_stream_state* s) {
  // Fields go into a copy, stored only on success, so a rejected SPS leaves the earlier state in
  // use.
  k264_stream_state t = *s;
  uint32_t profile = b->u(8);
  b->u(16);  // constraint flags and level
  b->ue();   // id: libk264 writes one SPS
  t.chroma_format_idc = 1;
  if (high_profile(profile)) {
    t.chroma_format_idc = b->ue();
    if (t.chroma_format_idc == 3 && b->u(1)) return false;  // separate colour planes
    b->ue();
    b->ue();
    b->u(1);
    if (b->u(1)) {
      int lists = t.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++)
        if (b->u(1)) skip_scaling_list(b, i < 6 ? 16 : 64);
    }
  }
  t.log2_max_frame_num = b->ue() + 4;
  t.poc_type = b->ue();
  if (t.poc_type == 0) {
    t.log2_max_poc_lsb = b->ue() + 4;
  } else if (t.poc_type == 1) {
    t.delta_pic_order_always_zero = b->u(1) != 0;
    b->se();
    b->se();
    uint32_t n = b->ue();
    // Bounds the loop below when the count is corrupt.
    if (n > 255) return false;
    for (uint32_t i = 0; i < n; i++) b->se();
  }
  b->ue();  // reference frames
  b->u(1);
  b->ue();  // width and height in macroblocks
  b->ue();
  t.frame_mbs_only = b->u(1) != 0;
  // The log2 values become bit counts for u() in the slice header. Parsing stops at frame_mbs_only
  // because nothing later is needed there.
  if (b->overrun || t.log2_max_frame_num > 16 || t.log2_max_poc_lsb > 16 || t.poc_type > 2)
    return false;
  t.sps_valid = true;
  *s = t;
  return true;
}

bool read_pps(bits* b, k264_stream_state* s) {
  k264_stream_state t = *s;
  b->ue();
  b->ue();
  t.cabac = b->u(1) != 0;
  t.bottom_field_pic_order = b->u(1) != 0;
  if (b->ue() != 0) return false;  // slice groups: never written
  t.num_ref_idx_l0_default = b->ue() + 1;
  b->ue();
  t.weighted_pred = b->u(1) != 0;
  b->u(2);
  const int32_t init_minus26 = b->se();
  // Keeps pic_init_qp within 0..51.
  if (init_minus26 < -26 || init_minus26 > 25) return false;
  t.pic_init_qp = 26 + init_minus26;
  b->se();  // pic_init_qs
  b->se();  // chroma qp offset
  b->u(1);  // deblocking filter control
  b->u(1);  // constrained intra
  t.redundant_pic_cnt_present = b->u(1) != 0;
  if (b->overrun || t.num_ref_idx_l0_default > 32) return false;
  t.pps_valid = true;
  *s = t;
  return true;
}

}  // namespace

// Leaves the state unchanged when it returns false. SPS and PPS may come in either order, since
// neither parser uses the other's fields.
bool k264_stream_read_parameter_set(k264_stream_state* s, const uint8_t* unit, size_t size) {
  if (!s || !unit) return false;
  bits b;
  int type = 0, ref_idc = 0;
  if (!load_rbsp(&b, unit, size, &type, &ref_idc)) return false;
  if (type == 7) return read_sps(&b, s);
  if (type == 8) return read_pps(&b, s);
  return false;
}

// Walks each header field ahead of the QP delta, because their lengths vary and the delta has no
// fixed position.
int k264_stream_slice_qp(const k264_stream_state* s, const uint8_t* unit, size_t size) {
  if (!s || !unit || !s->sps_valid || !s->pps_valid) return -1;
  bits b;
  int type = 0, ref_idc = 0;
  if (!load_rbsp(&b, unit, size, &type, &ref_idc) || (type != 1 && type != 5)) return -1;
  b.ue();  // first macroblock
  const uint32_t slice_type = b.ue() % 5;
  if (slice_type == 1) return -1;  // B slices: libk264 writes none
  const bool intra = slice_type == 2 || slice_type == 4;
  b.ue();  // PPS id
  b.u(s->log2_max_frame_num);
  bool field = false;
  if (!s->frame_mbs_only) {
    field = b.u(1) != 0;
    if (field) b.u(1);
  }
  // Only IDR slices carry this picture id.
  if (type == 5) b.ue();
  if (s->poc_type == 0) {
    b.u(s->log2_max_poc_lsb);
    if (s->bottom_field_pic_order && !field) b.se();
  } else if (s->poc_type == 1 && !s->delta_pic_order_always_zero) {
    b.se();
    if (s->bottom_field_pic_order && !field) b.se();
  }
  if (s->redundant_pic_cnt_present) b.ue();
  uint32_t refs = s->num_ref_idx_l0_default;
  if (!intra) {
    if (b.u(1)) refs = b.ue() + 1;
    // Also bounds the weight table loop below.
    if (refs > 32) return -1;
    if (b.u(1)) {  // reference list modification
      // Code 3 ends the list; each other accepted code has one operand. The cap keeps a corrupt
      // list from running long.
      for (int n = 0; n < 100; n++) {
        uint32_t idc = b.ue();
        if (idc == 3 || b.overrun) break;
        if (idc > 5) return -1;
        b.ue();
      }
    }
    if (s->weighted_pred) {
      b.ue();
      const bool chroma = s->chroma_format_idc != 0;
      if (chroma) b.ue();
      for (uint32_t i = 0; i < refs && !b.overrun; i++) {
        // Luma has one weight and offset pair per reference; chroma has two pairs, hence four
        // values.
        if (b.u(1)) {
          b.se();
          b.se();
        }
        if (chroma && b.u(1)) {
          for (int c = 0; c < 4; c++) b.se();
        }
      }
    }
  }
  // Reference pictures carry marking data: two flags for IDR, otherwise an optional list of
  // operations ended by 0. Operation 3 has two operands, 5 has none and the others have one.
  if (ref_idc != 0) {
    if (type == 5) {
      b.u(2);
    } else if (b.u(1)) {
      for (int n = 0; n < 100; n++) {
        uint32_t op = b.ue();
        if (op == 0 || b.overrun) break;
        if (op > 6) return -1;
        if (op == 1 || op == 3) b.ue();
        if (op == 2) b.ue();
        if (op == 3 || op == 6) b.ue();
        if (op == 4) b.ue();
      }
    }
  }
  if (s->cabac && !intra) b.ue();
  // The delta is relative to the PPS value: 26 with a delta of -3 gives 23. The 64-bit sum cannot
  // overflow on a corrupt delta.
  const int64_t qp = int64_t{s->pic_init_qp} + b.se();
  if (b.overrun || qp < 0 || qp > 51) return -1;  // 8-bit input only
  return static_cast<int>(qp);
}
