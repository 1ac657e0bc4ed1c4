// The "hevc parser" row of the stream-parser table: one Annex B access unit or extradata
// block per call. Parameter sets go to an hevc_ps_context (units identical to the last
// one of their kind are skipped); the stream is described from the current SPS (the
// profile also from the VPS) and the access unit from its slice segment headers.
// Units of layers above 0 are skipped, so enhancement layers never overwrite the base
// layer's parameter sets or frame fields.
#ifndef HEVC_STREAM_PARSER_H
#define HEVC_STREAM_PARSER_H

#include <stdint.h>

#include "bitstream/media_stream_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const media_stream_parser_desc hevc_stream_parser_desc;

// Names of NAL unit types for log lines; "UNKNOWN" above 40.
const char* hevc_nal_type_name(uint32_t type);
int hevc_nal_type_valid(uint32_t type);

#ifdef __cplusplus
}
#endif

#endif
