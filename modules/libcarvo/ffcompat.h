// The one place where FFmpeg's major versions differ for this library. Written against
// FFmpeg 5.1 (libavformat 59 / libavcodec 59 / libavutil 57) and kept compiling with the
// 6.x and 7.x series.
#ifndef CARVO_FFCOMPAT_H
#define CARVO_FFCOMPAT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "codec/ffcompat.h"

// avformat 59 hands out const formats from the find and guess functions; 58 did not.
typedef const AVInputFormat carvo_input_format;
typedef const AVOutputFormat carvo_output_format;

// AVCodecParameters.framerate appeared with libavcodec 60; before that a stream only
// knows its rate through AVStream.
static inline AVRational carvo_codecpar_framerate(const AVCodecParameters* par) {
#if LIBAVCODEC_VERSION_MAJOR >= 60
  return par ? par->framerate : AVRational{0, 1};
#else
  (void)par;
  return AVRational{0, 0};
#endif
}

// avcodec_close is deprecated from 61 on; freeing the context closes it there.
static inline void carvo_codec_close(AVCodecContext* ctx) {
#if LIBAVCODEC_VERSION_MAJOR < 61
  if (ctx) avcodec_close(ctx);
#else
  (void)ctx;
#endif
}

// Channel count across the channel-layout API change (ch_layout exists from 5.1 on).
static inline int carvo_codecpar_channels(const AVCodecParameters* par) {
  return par ? par->ch_layout.nb_channels : 0;
}

#endif
