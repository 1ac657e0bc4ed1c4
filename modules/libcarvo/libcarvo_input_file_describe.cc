/*
 * Answers questions about a file input's streams from the format context that opening leaves in
 * fi->format, without reading packets or changing the input. Each fi_ query first checks that
 * context, so it has an answer only once the input is open. Indexed inputs take their time base
 * from fi->time_bases, which opening fills, while the other answers come from the streams
 * themselves.
 */
#include "base/zv_logger.h"
#include "modules/libcarvo/libcarvo_input_file_internal.h"

// What a file input tells of its track: time base, frame rate, codec parameters, kind.

namespace carvo_file_input_detail {

AVStream* first_stream(const carvo_ff::input_ptr& fmt, int media_type) {
  const int i = carvo_ff::find_stream(fmt.get(), media_type);
  return i < 0 ? nullptr : fmt->streams[i];
}

// Both halves must be nonzero because the reader inverts a frame rate to get a duration: 0/1 would
// become 1/0.
bool rate_valid(AVRational r) { return r.num != 0 && r.den != 0; }

// Ends in a usable rate even when neither source has one, so read_indexed can invert it unchecked:
// 25/1 in a 1/30000 time base gives 1200 ticks per frame.
AVRational track_frame_rate(const AVStream* st) {
  AVRational r = carvo_codecpar_framerate(st->codecpar);
  if (rate_valid(r)) return r;
  if (rate_valid(st->r_frame_rate)) return st->r_frame_rate;
  return AVRational{25, 1};
}

int fi_get_time_base(carvo_input* in, int media_type, AVRational* out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return CARVO_ENOTOPEN;
  AVRational tb{0, 0};
  if (fi->index) {
    // Indexed packets are stamped in this table's units, which for record type 2 are 1/30000
    // whatever the stream says. A type outside the table leaves 0/0, reported below as missing.
    if (media_type >= 0 && media_type < kTimeBaseCount) tb = fi->time_bases[media_type];
  } else if (AVStream* st = first_stream(fi->format, media_type)) {
    tb = st->time_base;
  }
  if (!rate_valid(tb)) {
    ZV_LOGGER_E("No timebase found");
    return CARVO_EMISSING;
  }
  if (out) *out = tb;
  return 0;
}

int fi_get_frame_rate(carvo_input* in, AVRational* out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return CARVO_ENOTOPEN;
  // A video stream without a valid rate does not end the search. Unlike track_frame_rate, this
  // fails rather than assume 25.
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    const AVStream* st = fi->format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    AVRational r = carvo_codecpar_framerate(st->codecpar);
    if (rate_valid(r)) {
      if (out) *out = r;
      return 0;
    }
    if (rate_valid(st->r_frame_rate)) {
      ZV_LOGGER_W("codecpar framerate {%d, %d} is invalid, use r_frame_framerate {%d, %d} instead "
             "which may incorrect",
             r.num, r.den, st->r_frame_rate.num, st->r_frame_rate.den);
      if (out) *out = st->r_frame_rate;
      return 0;
    }
  }
  ZV_LOGGER_E("No framerate found");
  return CARVO_EMISSING;
}

// The result is borrowed from the format or the filter: the caller must not free it, and a rewind,
// which replaces the format, invalidates the stream's own.
int fi_get_codec_parameters(carvo_input* in, int media_type, AVCodecParameters** out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return CARVO_ENOTOPEN;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return CARVO_EFAIL;
  // Filtered packets are Annex B: the muxer must see the filter's (Annex B) extradata too,
  // or it stores start codes where length prefixes belong.
  if (out)
    *out = (media_type == AVMEDIA_TYPE_VIDEO && fi->filter) ? fi->filter->par_out : st->codecpar;
  return 0;
}

int fi_get_media_type(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->format) return AVMEDIA_TYPE_UNKNOWN;
  // Stream order decides: with audio at 0 and video at 1, the answer is audio.
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    int type = fi->format->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) return type;
  }
  return AVMEDIA_TYPE_UNKNOWN;
}

}  // namespace carvo_file_input_detail
