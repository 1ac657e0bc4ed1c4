// The FFmpeg version differences that the codec layer meets; the multiplexer's header
// (modules/libcarvo/ffcompat.h) includes this one, so each difference is guarded once.
#ifndef CARVO_CODEC_FFCOMPAT_H
#define CARVO_CODEC_FFCOMPAT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// The key-frame marker of a decoded frame moved from key_frame into the flags.
static inline int carvo_frame_is_key(const AVFrame* f) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
  return (f->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return f->key_frame != 0;
#endif
}

#endif
