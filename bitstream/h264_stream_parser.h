// The "h264 parser" row of the stream-parser table: one Annex B access unit or extradata
// block per parse. SPS and PPS go into the row's store (a unit identical to the last one of
// its kind is skipped), the stream description follows the current SPS, and the frame
// description comes from the slice headers (the last slice decides poc, frame_num and,
// unless the access unit holds an IDR slice, frame_type).
//
// A failing unit does not stop the walk; the result is that of the last SPS, PPS, SEI or
// slice unit handled (0 when there was none): -1 a parameter set that did not parse,
// ZV_EDATA a slice header or SEI unit that did not.
#ifndef H264_STREAM_PARSER_H
#define H264_STREAM_PARSER_H

#include "bitstream/media_stream_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const media_stream_parser_desc h264_stream_parser_desc;

#ifdef __cplusplus
}
#endif

#endif
