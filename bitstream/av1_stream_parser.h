// The "av1 parser" row of the stream-parser table: one temporal unit (low-overhead OBUs)
// per call. A temporal unit that carries a sequence header is marked as a key frame and
// describes the stream; any other reports nothing. The parse always succeeds: what the
// OBU walk finds wrong stays inside the row.
#ifndef AV1_STREAM_PARSER_H
#define AV1_STREAM_PARSER_H

#include "bitstream/media_stream_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const media_stream_parser_desc av1_stream_parser_desc;

int av1_stream_parse(media_stream_parser* parser, media_stream_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
