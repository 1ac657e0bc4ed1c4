// Small helpers shared by the multiplexer, merge, media information and transcoding:
// FFmpeg time and codec conversions, plain-file URLs for FFmpeg, the UTF-8 check used
// by log lines, the session's creation time and the raw video dump.
#ifndef CARVO_COMMON_H
#define CARVO_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <libavutil/rational.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVPacket;
struct carvo_input;
struct carvo_packet;
struct zv_string;

// ts rescaled to milliseconds (90000 in 1/90000 is 1000).
int64_t carvo_ts_to_ms(int64_t ts, AVRational time_base);

// FourCC of a codec id, first character in the lowest byte; "none" for an unknown id.
uint32_t carvo_codec_fourcc(int codec_id);
#define CARVO_FOURCC(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

// A copy of n bytes plus a terminator from the C runtime's malloc (free with free()).
char* carvo_strndup(const char* bytes, uint32_t n);

// Made-up timestamps of the index-th frame at frame_rate (25/1 when unknown) in
// time_base: pts = dts = index frame times, duration one frame time.
void carvo_packet_fill_pts(AVRational time_base, AVRational frame_rate, struct AVPacket* pkt,
                           int64_t index);

// Byte position of the first invalid UTF-8 sequence, or -1 when the text is valid.
int64_t carvo_utf8_invalid_pos(const char* s);
int carvo_is_utf8(const char* s);  // 1 valid (also for null), 0 not

// The local time as "YYYY-MM-DD HH:MM:SS.mmm" into buf (at least 24 bytes); returns buf.
char* carvo_creation_time(char* buf, size_t size);

// "file:" + path: FFmpeg then treats the name as a plain file, so a colon in it cannot
// select another protocol. Null when the string cannot be made.
struct zv_string* carvo_file_url(const char* path);

// FFmpeg's text for an error code into buf; returns buf.
char* carvo_av_err_text(int err, char* buf, size_t size);
// True when an FFmpeg result means the device is full.
int carvo_av_is_enospc(int err);

// Writes a video packet to a raw dump, preceded by the input's extradata when the packet
// is a key frame that does not already begin with it. 0, or -2 on a short write.
int carvo_dump_video_packet(FILE* f, struct carvo_input* in, const struct carvo_packet* pkt);

// Key-frame test of an Annex B video payload read with H.264 NAL headers: true when an
// IDR slice (type 5) comes before any non-IDR slice (type 1).
int carvo_h264_has_idr(const uint8_t* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
