// H.264 SPS parse and write-back over arbitrary bytes (the payload after the NAL header),
// and a PPS parse against that SPS. Besides memory errors it checks the writer: an SPS that
// parses is written whole and the written bytes parse again. (Byte equality of a second
// write is not a contract: a truncated VUI or dropped timing information is written out in
// full, which moves the trailing bits.)
//
// Input layout: u16 little-endian SPS length, SPS bytes, then PPS RBSP bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util.h"
#include "bitstream/h264_ps.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

// A broken contract names its line before aborting.
void check_at(bool ok, int line) {
  if (ok) return;
  fprintf(stderr, "check failed at line %d\n", line);
  abort();
}
#define check(ok) check_at((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv_log_set_hook(quiet_log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sps_len = data[0] | (size_t{data[1]} << 8);
  data += 2;
  size -= 2;
  if (sps_len > size) sps_len = size;

  sps_t* sps = avc_decode_sps(data, static_cast<int>(sps_len));
  if (sps) {
    uint8_t* nal = nullptr;
    int nal_size = 0;
    check(avc_sps_to_nal(sps, &nal, &nal_size) == 0 && nal && nal_size > 0);
    sps_t* again = avc_decode_sps(nal, nal_size);
    check(again != nullptr);
    uint8_t* nal2 = nullptr;
    int nal2_size = 0;
    check(avc_sps_to_nal(again, &nal2, &nal2_size) == 0 && nal2_size > 0);
    char* dump = avc_sps_dump(again);
    check(dump != nullptr);
    zv_free(dump);
    avc_sps_set_full_range(again, 1);
    check(avc_sps_is_full_range(again));
    zv_free(nal2);
    zv_free(nal);
    zv_free(again);
  }

  // The PPS against a store holding this SPS (when it parsed) under its own id.
  avc_ps_context ps;
  memset(&ps, 0, sizeof(ps));
  if (sps) {
    ps.sps[sps->seq_parameter_set_id] = sps;
    ps.current_sps = sps;
  }
  bit_reader br;
  bit_reader_init(&br, data + sps_len, size - sps_len);
  if (avc_decode_nal_pps(&ps, &br) == 0 && ps.current_pps) {
    uint8_t buf[8192];
    bit_reader bw;
    bit_reader_init(&bw, buf, sizeof(buf));
    avc_write_pps(ps.current_pps, &bw);
  }
  avc_ps_uninit(&ps);
  return 0;
}
