// NAL unit finder over Annex B byte streams, H.264/HEVC NAL headers, emulation
// prevention (NAL payload <-> RBSP), the MSB-first bit reader/writer every parser
// uses, the parameter-set change test and the small byte buffer the parsers share.
// Code outside bitstream/ includes this header; each concern has its own beside it.
#ifndef H2645_UTIL_H
#define H2645_UTIL_H

#include "bitstream/h2645_util_bits.h"
#include "bitstream/h2645_util_buffer.h"
#include "bitstream/h2645_util_nalu.h"
#include "bitstream/h2645_util_param_set.h"
#include "bitstream/h2645_util_rbsp.h"

#endif
