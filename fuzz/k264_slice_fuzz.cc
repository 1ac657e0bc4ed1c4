// libk264's read-back of slice QPs: Annex B units back to back; parameter sets update the
// stream state and every slice is read against it. The reader is internal to libk264, so
// its one source file is compiled in here.
#include <stddef.h>
#include <stdint.h>

#include "k264/k264_slice.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  k264_stream_state state;
  size_t start = 0;
  while (start < size) {
    // The next start code ends this unit.
    size_t end = start + 3;
    while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) end++;
    if (end + 2 >= size) end = size;
    const uint8_t* unit = data + start;
    const size_t n = end - start;
    if (!k264_stream_read_parameter_set(&state, unit, n)) {
      int qp = k264_stream_slice_qp(&state, unit, n);
      if (qp < -1 || qp > 51) __builtin_trap();
    }
    start = end;
  }
  return 0;
}
