// The multiplexer's shared FFmpeg helpers, used by the session, the worker, the output
// check, the file input, the merge and the media information (and later the transcoder
// and the frame reader): owners for every FFmpeg object the library holds, FFmpeg's error
// text, plain-file opens for input and output, the faststart options, the stream look-up,
// the FFmpeg log bridge, and a few conversions between FFmpeg's values and ours.
//
// Every path handed to FFmpeg goes through carvo_ff_open_input or carvo_ff_alloc_output:
// they make it a "file:" URL and allow only the "file" protocol, so that a colon in a
// relative path, or a playlist inside a file, can never select another protocol.
#ifndef CARVO_COMMON_H
#define CARVO_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "modules/libcarvo/ffcompat.h"

extern "C" {
#include <libavutil/frame.h>
}

struct carvo_input;
struct carvo_packet;

extern "C" {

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
void carvo_packet_fill_pts(AVRational time_base, AVRational frame_rate, AVPacket* pkt,
                           int64_t index);

// FFmpeg's text for an error code into buf; returns buf.
char* carvo_av_err_text(int err, char* buf, size_t size);
// True when an FFmpeg result means the device is full.
int carvo_av_is_enospc(int err);

// Writes a video packet to a raw dump, preceded by the input's extradata when the packet
// is a key frame that does not already begin with it. 0, or -2 on a short write.
int carvo_dump_video_packet(FILE* f, struct carvo_input* in, const struct carvo_packet* pkt);

}  // extern "C"

namespace carvo_ff {

// ---- owners ------------------------------------------------------------------------------

struct input_closer {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// An output context: closes its own I/O (when the format writes a file) and frees it.
// A close whose result matters is done by the owner first with close_output_io.
struct output_freer {
  void operator()(AVFormatContext* c) const;
};
struct packet_freer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct dict_freer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
struct codecpar_freer {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct codec_context_freer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_freer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct bsf_freer {
  void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
struct io_context_freer {
  // A custom I/O context: its buffer is FFmpeg's, freed with it.
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

using input_ptr = std::unique_ptr<AVFormatContext, input_closer>;
using output_ptr = std::unique_ptr<AVFormatContext, output_freer>;
using packet_ptr = std::unique_ptr<AVPacket, packet_freer>;
using dict_ptr = std::unique_ptr<AVDictionary, dict_freer>;
using codecpar_ptr = std::unique_ptr<AVCodecParameters, codecpar_freer>;
using codec_context_ptr = std::unique_ptr<AVCodecContext, codec_context_freer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_freer>;
using bsf_ptr = std::unique_ptr<AVBSFContext, bsf_freer>;
using io_context_ptr = std::unique_ptr<AVIOContext, io_context_freer>;

// ---- error text --------------------------------------------------------------------------

// FFmpeg's text for an error code, for one log line: err_text(r).text.
struct err_text {
  char text[AV_ERROR_MAX_STRING_SIZE];
  explicit err_text(int err) { carvo_av_err_text(err, text, sizeof text); }
};

// ---- plain files -------------------------------------------------------------------------

// Opens path (a plain file; fmt may be null to probe) into *ctx. FFmpeg's code; on failure
// *ctx is null. AVERROR(ENOMEM) when the URL cannot be made.
int open_input(AVFormatContext** ctx, const char* path, const AVInputFormat* fmt);

// Opens a format context over a custom I/O context; the URL is empty and only the "file"
// protocol may be reached by demuxers that open further resources. FFmpeg's code; the
// context keeps io (AVFMT_FLAG_CUSTOM_IO) and never frees it.
int open_input_custom_io(AVFormatContext** ctx, AVIOContext* io, const AVInputFormat* fmt);

// Allocates an output context of format_name on the plain file path, with the "file"
// whitelist that also serves the faststart pass when it reopens the file. The file is not
// opened yet. FFmpeg's code; on failure *ctx is null.
int alloc_output(AVFormatContext** ctx, const char* format_name, const char* path);

// Opens the output's file for writing (creating or truncating it) unless its format has
// the no-file flag. FFmpeg's code.
int open_output_io(AVFormatContext* ctx);

// Closes the output's file when it has one open; FFmpeg's code, 0 when there was none.
int close_output_io(AVFormatContext* ctx);

// True when the output's format writes a file of its own.
bool output_has_file(const AVFormatContext* ctx);

// Adds movflags=faststart to *opts when the output is MP4 (mime type "video/mp4").
void add_faststart(const AVFormatContext* ctx, AVDictionary** opts);

// ---- stream look-up ----------------------------------------------------------------------

enum class pick { first, last };
// Index of the first (or last) stream of a media type; -1 when there is none.
int find_stream(const AVFormatContext* ctx, int media_type, pick which = pick::first);

// ---- log bridge --------------------------------------------------------------------------

// Which user of FFmpeg installed the bridge: each keeps its own process-wide threshold,
// and the last one installed serves every caller.
enum class log_user { session, merge };

// Stores the threshold (FFmpeg level numbers) of user, sets FFmpeg's level to it and
// installs the bridge into the default logger. The session's bridge also drops FFmpeg's
// stream dumps and open notices, which would flood the host's log at every session.
void log_install(log_user user, int threshold);
int log_threshold(log_user user);

// FFmpeg's threshold for the default logger's extreme levels: 16 at level 2, 48 at level 5,
// else requested.
int log_threshold_for_logger(int requested);

// The default logger's level for an FFmpeg level (colour bits removed).
uint32_t logger_level_of(int ff_level);

}  // namespace carvo_ff

#endif
