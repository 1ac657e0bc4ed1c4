// Stream parsers: one fixed table of rows looked up by FourCC, each turning coded video,
// one access unit or extradata block (Annex B) per call, into a stream description
// (media_stream_info) and an access-unit description (media_stream_frame).
//
// Order of use: create, open, parse/parse_data any number of times, get_info, free.
// An instance belongs to one thread at a time; frames are reference counted atomically
// and may be released on any thread. The stream information and the row's private state
// persist across parses, so the information describes the last parameter set seen.
//
// Codes: ZV_EINVAL null argument, ZV_EBUSY already open, ZV_ENOTOPEN parse before open
// (or a row without parse), ZV_ENOMEM in a row's open; any other non-zero result of a
// row's parse is passed through.
#ifndef MEDIA_STREAM_PARSER_H
#define MEDIA_STREAM_PARSER_H

#include <stdint.h>

#include "base/zv_variant.h"

#ifdef __cplusplus
extern "C" {
#endif

// The 32-bit number whose bytes in memory spell the four characters.
#define MEDIA_FOURCC(a, b, c, d)                                                             \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
#define MEDIA_FOURCC_H264 MEDIA_FOURCC('h', '2', '6', '4')
#define MEDIA_FOURCC_HEVC MEDIA_FOURCC('h', 'e', 'v', 'c')
#define MEDIA_FOURCC_AV1 MEDIA_FOURCC('a', 'v', '1', ' ')

// Zero until a row's parameter-set or sequence-header handling fills it.
typedef struct media_stream_info {
  int32_t width;  // after cropping
  int32_t height;
  int32_t coded_width;  // H.264: macroblocks; HEVC: luma samples
  int32_t coded_height;
  int32_t crop_left;  // luma samples
  int32_t crop_top;
  int32_t crop_right;
  int32_t crop_bottom;
  int32_t matrix;  // ISO/IEC 23091-2 code points: -1 not described, 2 none given
  int32_t transfer;
  int32_t primaries;
  int32_t range;  // 0 not described, 1 limited, 2 full
  int32_t chroma_format_idc;
  uint8_t luma_bit_depth;
  uint8_t chroma_bit_depth;
  int32_t profile;  // as the stream codes it
  int32_t level;
  int32_t framerate_num;  // 0 until timing information has been seen
  int32_t framerate_den;
} media_stream_info;

#define MEDIA_STREAM_FRAME_NOT_PARSED 0
#define MEDIA_STREAM_FRAME_PARSED 1
#define MEDIA_STREAM_FRAME_FAILED 2

// frame_type values (the name tables add 5 SP and 6 SI).
#define MEDIA_FRAME_TYPE_UNKNOWN 0
#define MEDIA_FRAME_TYPE_IDR 1
#define MEDIA_FRAME_TYPE_I 2
#define MEDIA_FRAME_TYPE_P 3
#define MEDIA_FRAME_TYPE_B 4

typedef void (*media_stream_frame_free_fn)(void* opaque);

typedef struct media_stream_frame {
  uint32_t status;  // MEDIA_STREAM_FRAME_*
  uint64_t index;   // the parser's frame counter, set on success
  uint32_t frame_type;
  int32_t slice_qp;  // HEVC
  uint32_t poc;
  uint32_t frame_num;  // H.264
  uint8_t gpb;         // HEVC
  uint8_t ibc;         // HEVC
  void* opaque;
  const uint8_t* data;  // not owned: the free function, when set, releases it
  uint64_t size;
  media_stream_frame_free_fn free_fn;  // called with opaque on the last release
  zv_variant* attached;                // released on the last release; may be null
  uint32_t refcount;                   // atomic
} media_stream_frame;

typedef struct media_stream_parser media_stream_parser;

// One const row per stream kind.
typedef struct media_stream_parser_desc {
  const char* name;
  uint32_t media_kind;  // 2 (video) in every row
  uint32_t fourcc;
  uint64_t priv_size;  // zeroed private state allocated per instance
  int (*open)(media_stream_parser* parser, void* arg);
  int (*parse)(media_stream_parser* parser, media_stream_frame* frame);
  void (*close)(media_stream_parser* parser);
} media_stream_parser_desc;

struct media_stream_parser {
  char* name;  // owned
  void* priv;  // owned, priv_size bytes
  const media_stream_parser_desc* desc;
  media_stream_info info;
  uint32_t frame_counter;  // the index of the next parsed frame
  uint8_t opened;
};

// The row for a FourCC, null when none (the table is searched in its order).
const media_stream_parser_desc* media_stream_parser_find(uint32_t fourcc);

// Null for an unknown FourCC or no memory; an unnamed instance is named "msp-%u".
media_stream_parser* media_stream_parser_create(const char* name, uint32_t fourcc);
int media_stream_parser_open(media_stream_parser* parser, void* arg);
// 0 marks the frame parsed and gives it the next index; a failure marks it failed.
int media_stream_parser_parse(media_stream_parser* parser, media_stream_frame* frame);
// Parses (data, size) through a frame on the stack: only the stream information keeps it.
int media_stream_parser_parse_data(media_stream_parser* parser, const uint8_t* data, uint64_t size);
media_stream_info* media_stream_parser_get_info(media_stream_parser* parser);
void* media_stream_parser_get_priv(media_stream_parser* parser);
void media_stream_parser_close(media_stream_parser* parser);
void media_stream_parser_free(media_stream_parser* parser);

// Null for no data, a size of 0 or no memory; the reference count starts at 1.
media_stream_frame* media_stream_frame_create(void* opaque, const uint8_t* data, uint64_t size,
                                              media_stream_frame_free_fn free_fn);
media_stream_frame* media_stream_frame_ref(media_stream_frame* frame);
void media_stream_frame_unref(media_stream_frame* frame);
const uint8_t* media_stream_frame_get_data(const media_stream_frame* frame);
uint64_t media_stream_frame_get_size(const media_stream_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
