// Checks of frames given to a video encoder, and the colour test of hardware entries.
#include "base/zv_log.h"
#include "codec/media_codec_color.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"

// Screens frames on their way into a video encoder and tells whether a hardware entry has a colour
// description. media_codec_video_check_encode_frame first logs odd colour fields, then rejects a
// frame that is unusable by itself, and last compares it with the context's parameters unless
// dynamic_input is set. The range and matrix tests only write a debug line and never fail a frame.
// media_codec_color_info_valid works from the context alone.
void media_codec_check_frame_base_info(media_codec_context* ctx, zv_media_frame* frame) {
  zv_pixel_format f = frame->desc.video.format;
  uint32_t range = zv_pixel_format_get_color_range(f);
  uint32_t matrix = zv_pixel_format_get_color_matrix(f);
  if (range > 2) ZV_LOGD("'%s' color range %d out of range", ctx->name, static_cast<int>(range));
  if (matrix >= 16) ZV_LOGD("'%s' color space %d out of range", ctx->name, static_cast<int>(matrix));
}

int media_codec_video_check_encode_frame(media_codec_context* ctx, zv_media_frame* frame) {
  if (frame->type != ZV_MEDIA_TYPE_VIDEO) return 0;
  media_codec_check_frame_base_info(ctx, frame);
  const zv_video_frame_desc& d = frame->desc.video;
  // The subtraction is done in 64 bits so that crops larger than the frame give a negative number
  // instead of wrapping: width 1920 with crop_right 2000 gives -80 and is refused, while height
  // 1088 with crop_bottom 8 gives 1080 and passes.
  int64_t vis_w = static_cast<int64_t>(d.width) - d.crop_left - d.crop_right;
  int64_t vis_h = static_cast<int64_t>(d.height) - d.crop_top - d.crop_bottom;
  if (vis_w <= 0 || vis_h <= 0 || vis_w > 32767 || vis_h > 32767) {
    ZV_LOGW("'%s' frame resolution %dx%d is invalid", ctx->name, static_cast<int>(vis_w),
            static_cast<int>(vis_h));
    return MEDIA_CODEC_ERESOLUTION;
  }
  if (d.width == 0 || d.height == 0) {
    ZV_LOGW("'%s' frame wxh %dux%u is invalid", ctx->name, d.width, d.height);
    return MEDIA_CODEC_ERESOLUTION;
  }
  if (!zv_pixel_format_is_valid(d.format)) {
    ZV_LOGW("'%s' frame format %d is invalid", ctx->name, static_cast<int>(d.format));
    return MEDIA_CODEC_EFORMAT;
  }
  if (ctx->params.dynamic_input) return 0;
  const media_codec_video_params& vp = ctx->params.video;
  // Only the base format is compared, so colour fields carried in the frame's format do not count
  // as a mismatch.
  int32_t base = static_cast<int32_t>(zv_pixel_format_get_base(d.format));
  if (base != vp.pixel_format)
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_EFORMAT, 0, "format mismatch expect %d but %d",
                                 vp.pixel_format, base);
  // Coded size and crops must match one by one: 1920x1088 with 8 cropped at the bottom is refused
  // by a context set to 1920x1080 uncropped, though both show the same area.
  if (static_cast<int32_t>(d.width) != vp.width || static_cast<int32_t>(d.height) != vp.height ||
      static_cast<int32_t>(d.crop_left) != vp.crop_left ||
      static_cast<int32_t>(d.crop_right) != vp.crop_right ||
      static_cast<int32_t>(d.crop_top) != vp.crop_top ||
      static_cast<int32_t>(d.crop_bottom) != vp.crop_bottom)
    return MEDIA_CODEC_SET_ERROR(
        ctx, false, MEDIA_CODEC_ERESOLUTION, 0,
        "resolution mismatch expect %ux%u (%u,%u,%u,%u) but %ux%u (%u,%u,%u,%u)", vp.width, vp.height,
        vp.crop_left, vp.crop_right, vp.crop_top, vp.crop_bottom, d.width, d.height, d.crop_left,
        d.crop_right, d.crop_top, d.crop_bottom);
  return 0;
}

bool media_codec_color_info_valid(const media_codec_context* ctx) {
  if (!ctx || !ctx->entry || !(ctx->entry->flags & MEDIA_CODEC_FLAG_HARDWARE)) return false;
  const media_codec_video_params& vp = ctx->params.video;
  const zv_pixel_format_desc* desc = zv_pixel_format_get_desc(static_cast<zv_pixel_format>(vp.pixel_format));
  // A pixel format without a description counts as not YUV.
  bool yuv = desc && (desc->flags & ZV_PIX_FLAG_YUV);
  return color_description_present(color_matrix_or_unspecified(vp.color_matrix, yuv),
                                   color_primaries_or_unspecified(vp.color_primaries),
                                   color_transfer_or_unspecified(vp.color_transfer));
}
