/*
 * Bridges FFmpeg's picture descriptions and this library's: pixel formats are mapped in both
 * directions, stream colour parameters are folded into one zv_pixel_format value, and decoded
 * AVFrames are scaled and converted into newly allocated video frames. The conversion picks the
 * scaler's target through the same format mapping, so a base without a mapping is refused before
 * an output frame is allocated. Local owners release the scaler and the half-built frame on early
 * returns.
 */
#include "modules/libcarvo/common_frame.h"

#include <string.h>

#include <memory>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "media/zv_video_frame.h"

namespace {

struct sws_deleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;

// Releases the frame unless the caller takes it.
struct frame_ref {
  zv_media_frame* f;
  ~frame_ref() { zv_media_frame_unref(f); }
  // Clears f before returning, so the destructor does not drop the reference that now belongs to
  // the caller.
  zv_media_frame* take() {
    zv_media_frame* r = f;
    f = nullptr;
    return r;
  }
};

}  // namespace

extern "C" {

int carvo_pix_fmt_to_av(uint32_t base) {
  switch (base) {
    case ZV_PIX_FMT_I420:
      return AV_PIX_FMT_YUV420P;
    case ZV_PIX_FMT_I422:
      return AV_PIX_FMT_YUV422P;
    case ZV_PIX_FMT_I444:
      return AV_PIX_FMT_YUV444P;
    case ZV_PIX_FMT_NV12:
      return AV_PIX_FMT_NV12;
    default:
      return -1;
  }
}

// The J formats differ from the plain ones only in meaning full range, and that is lost here; the
// range has to come from the color_range that carvo_color_space_from_par reads.
int carvo_pix_fmt_from_av(int av_format) {
  switch (av_format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return ZV_PIX_FMT_I420;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return ZV_PIX_FMT_I422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return ZV_PIX_FMT_I444;
    default:
      return -1;
  }
}

zv_pixel_format carvo_color_space_from_par(uint32_t base, const AVCodecParameters* par) {
  zv_pixel_format f = zv_pixel_format_set_base(0, base);
  if (!par) return f;
  f = zv_pixel_format_set_color_range(
      f, par->color_range == AVCOL_RANGE_JPEG ? ZV_COLOR_RANGE_FULL : ZV_COLOR_RANGE_LIMITED);
  uint32_t matrix = static_cast<uint32_t>(par->color_space);
  if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) matrix = AVCOL_SPC_UNSPECIFIED;
  // AVCOL_SPC_RGB is 0, which cannot describe YUV planes, so a YUV base gets BT470BG (5) instead;
  // a matrix of 1 passes through unchanged.
  if (matrix == AVCOL_SPC_RGB && zv_pixel_format_is_yuv(f)) matrix = AVCOL_SPC_BT470BG;
  f = zv_pixel_format_set_color_matrix(f, matrix);
  f = zv_pixel_format_set_color_primaries(f, static_cast<uint32_t>(par->color_primaries));
  return zv_pixel_format_set_color_transfer(f, static_cast<uint32_t>(par->color_trc));
}

zv_media_frame* carvo_avframe_to_video_frame(const AVFrame* frame, uint32_t width,
                                             uint32_t height, uint32_t base) {
  if (!frame) return nullptr;
  const int target = carvo_pix_fmt_to_av(base);
  // An unmapped base skips sws_getContext and leaves sws null, so both failures end in the same
  // error branch. The context does the scaling and the pixel format conversion in one pass.
  sws_ptr sws(target < 0 ? nullptr
                         : sws_getContext(frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format),
                                          static_cast<int>(width), static_cast<int>(height),
                                          static_cast<AVPixelFormat>(target), SWS_BICUBIC,
                                          nullptr, nullptr, nullptr));
  if (!sws) {
    ZV_LOGGER(ZV_LOG_ERROR, "sws_getContext failed");
    return nullptr;
  }
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = zv_pixel_format_set_color_matrix(zv_pixel_format_set_base(0, base), 2);
  d.width = width;
  d.height = height;
  frame_ref out{zv_video_frame_alloc(d, nullptr)};
  if (!out.f) {
    ZV_LOGGER(ZV_LOG_ERROR, "alloc frame failed");
    return nullptr;
  }
  zv_frame_buffer view;
  const int rc = zv_video_frame_map_cropped(out.f, &view, ZV_FRAME_MAP_WRITE);
  if (rc != 0) {
    ZV_LOGGER(ZV_LOG_ERROR, "map failed %d", rc);
    return nullptr;
  }
  uint8_t* planes[4] = {view.data[0], view.data[1], view.data[2], view.data[3]};
  int lines[4] = {static_cast<int>(view.linesize[0]), static_cast<int>(view.linesize[1]),
                  static_cast<int>(view.linesize[2]), static_cast<int>(view.linesize[3])};
  const int rows = sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes,
                             lines);
  // Unmapped before the result is looked at, so that a failed scale does not leave the frame
  // mapped when out releases it.
  zv_video_frame_unmap(out.f, ZV_FRAME_MAP_WRITE);
  if (rows < 1) {
    ZV_LOGGER(ZV_LOG_ERROR, "sws_scale failed %d", rows);
    return nullptr;
  }
  return out.take();
}

}  // extern "C"
