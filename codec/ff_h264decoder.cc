// FFmpeg-backed H.264 and PNG decoding with zero-copy output frames.
#include "codec/ff_h264decoder.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <new>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "base/zv_alloc.h"
#include "base/zv_list.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "base/zv_time.h"
#include "codec/ffcompat.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_option.h"
#include "media/zv_video_frame.h"

namespace {

// Shared handle on one FFmpeg decoding context: one reference for the decoder's private
// state plus one per live output frame.
struct video_codec_ref {
  // Freed with the last reference, so it can outlive ff_stop while output frames are still held.
  AVCodecContext* avctx;
  zv_slist* free_frames;  // FFmpeg frames whose wrapper was released; under lock
  std::atomic<uint32_t> refcount;
  std::atomic<uint32_t> frame_count;  // FFmpeg frames made for output and not yet freed
  zv_lock* lock;                      // "ow-codec-ref"
};

// The buffer behind one output frame. It owns the picture and one reference on the codec handle;
// the frame pointer is a plain back link, since a counted one would keep the frame from ever being
// released.
struct decoder_frame_wrapper {
  zv_media_frame* frame;
  AVFrame* picture;
  video_codec_ref* ref;
};

// Calloc'd by the context; the option rows below point into it.
struct ff_decoder_private {
  video_codec_ref* ref;
  AVFrame* frame;    // receives each picture; emptied at once
  AVPacket* packet;  // points at the caller's payload, never owns it
  uint32_t frame_count;
  int32_t total_mvx;
  int32_t total_mvy;
  int32_t total_mbs;
  int32_t log_enabled;
  uint8_t drain_sent;  // the null packet went in; FFmpeg answers later ones with EOF
};

ff_decoder_private* priv_of(media_codec_context* ctx) {
  return static_cast<ff_decoder_private*>(media_codec_get_private(ctx));
}

// Passes FFmpeg's messages to the library log through two filters: FFmpeg's own level, which
// ff_start sets to errors, and then the library's level. Lower numbers are more severe on both
// sides. A level between FFmpeg's named ones is logged as an error.
void ff_log_callback(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  // FFmpeg hands every message to the callback; the threshold is the callback's to apply.
  if (level > av_log_get_level()) return;
  uint32_t to;
  switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL: to = ZV_LOG_CRITICAL; break;
    case AV_LOG_ERROR: to = ZV_LOG_ERROR; break;
    case AV_LOG_WARNING: to = ZV_LOG_WARNING; break;
    case AV_LOG_INFO: to = ZV_LOG_INFO; break;
    case AV_LOG_VERBOSE: to = ZV_LOG_VERBOSE; break;
    case AV_LOG_DEBUG: to = ZV_LOG_DEBUG; break;
    case AV_LOG_TRACE: to = ZV_LOG_VERBOSE; break;
    default: to = ZV_LOG_ERROR; break;
  }
  if (to > zv_log_get_level()) return;
  zv_log_vwrite(__FILE__, __LINE__, __func__, to, 1, fmt, args);
}

// An unmapped standard gives AV_CODEC_ID_NONE, for which FFmpeg finds no decoder, so ff_start
// reports MEDIA_CODEC_ENOTFOUND.
AVCodecID codec_id_of(uint32_t standard) {
  switch (standard) {
    case MEDIA_CODEC_STANDARD_H264: return AV_CODEC_ID_H264;
    case MEDIA_CODEC_STANDARD_HEVC: return AV_CODEC_ID_HEVC;
    case MEDIA_CODEC_STANDARD_AV1: return AV_CODEC_ID_AV1;
    case MEDIA_CODEC_STANDARD_PNG: return AV_CODEC_ID_PNG;
    default: return AV_CODEC_ID_NONE;
  }
}

// The J formats share a base with their plain twins; full range is not taken from the format but
// from color_range in describe. A format without a row, such as a 10-bit one, gives -1, and its
// pictures are refused in decoder_wrap_frame.
int32_t base_format_of(int pix_fmt) {
  switch (pix_fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return ZV_PIX_FMT_I420;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return ZV_PIX_FMT_I422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: return ZV_PIX_FMT_I444;
    // FFmpeg's RGBA is R,G,B,A in memory: the base named ABGR in this library.
    case AV_PIX_FMT_RGBA: return ZV_PIX_FMT_ABGR;
    default: return -1;
  }
}

struct picture_format {
  int32_t base;  // -1: the library has no base format for it
  int32_t range, matrix, primaries, transfer;
};

// Translates FFmpeg's format and colour fields into the library's numbers. get_buffer calls it
// with the decoding context's values to keep the stream parameters current, and decoder_wrap_frame
// with the picture's own values to label the output.
picture_format describe(media_codec_context* ctx, int pix_fmt, AVColorRange range,
                        AVColorSpace space, AVColorPrimaries primaries,
                        AVColorTransferCharacteristic transfer) {
  picture_format f;
  f.base = base_format_of(pix_fmt);
  // A monochrome SPS is decoded with neutral chroma planes; the picture is luma only.
  const media_codec_internal* in = ctx->internal;
  if (in && in->avc && in->avc->current_sps && in->avc->current_sps->chroma_format_idc == 0)
    f.base = ZV_PIX_FMT_I400;
  f.range = range == AVCOL_RANGE_JPEG ? ZV_COLOR_RANGE_FULL : ZV_COLOR_RANGE_LIMITED;
  // FFmpeg's colour space 3 is reserved and is folded into 2, unspecified; other values keep their
  // numbers. FFmpeg's 0 means RGB, which cannot describe a YUV picture, so the next step turns it
  // into 5 for YUV bases, while an RGBA picture from PNG keeps 0. The base is checked first
  // because -1 must not reach the unsigned cast.
  f.matrix = space == 3 ? 2 : static_cast<int32_t>(space);
  if (f.base >= 0 && f.matrix == 0 &&
      zv_pixel_format_is_yuv(zv_pixel_format_set_base(0, static_cast<uint32_t>(f.base))))
    f.matrix = 5;
  f.primaries = static_cast<int32_t>(primaries);
  f.transfer = static_cast<int32_t>(transfer);
  return f;
}

// The base must not be -1 here, as the cast would turn it into a huge number; decoder_wrap_frame
// rejects that case before packing.
zv_pixel_format pack(const picture_format& f) {
  zv_pixel_format p = zv_pixel_format_set_base(0, static_cast<uint32_t>(f.base));
  p = zv_pixel_format_set_color_range(p, static_cast<uint32_t>(f.range));
  p = zv_pixel_format_set_color_matrix(p, static_cast<uint32_t>(f.matrix));
  p = zv_pixel_format_set_color_primaries(p, static_cast<uint32_t>(f.primaries));
  return zv_pixel_format_set_color_transfer(p, static_cast<uint32_t>(f.transfer));
}

// ---- the shared handle ----

void video_codec_ref_clear_frames(video_codec_ref* ref) {
  zv_slist* list;
  {
    // The whole list is detached under the lock and freed outside it, so a thread releasing an
    // output frame waits only for the pointer swap, not for FFmpeg to free pictures.
    zv_lock_guard guard(ref->lock);
    list = ref->free_frames;
    ref->free_frames = nullptr;
  }
  while (list) {
    AVFrame* f = static_cast<AVFrame*>(list->data);
    av_frame_free(&f);
    ref->frame_count.fetch_sub(1);
    list = zv_slist_free_node(list);
  }
}

// Runs on whichever thread drops the last reference, which may be the one releasing an output
// frame. The parked pictures go first, and the lock goes after them because clearing the list
// takes it.
void video_codec_ref_free(video_codec_ref* ref) {
  ZV_LOGD("codec ref free:%p", static_cast<void*>(ref));
  video_codec_ref_clear_frames(ref);
  avcodec_free_context(&ref->avctx);
  zv_lock_destroy(ref->lock);
  delete ref;
}

void video_codec_ref_unref(video_codec_ref* ref) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (ref && ref->refcount.fetch_sub(1) == 1) video_codec_ref_free(ref);
}

// ---- output frames ----

void video_codec_ref_frame_release(void* buffer) {
  decoder_frame_wrapper* w = static_cast<decoder_frame_wrapper*>(buffer);
  if (!w) return;
  // Kept in a local because the wrapper is freed before the handle is used for the last time.
  video_codec_ref* ref = w->ref;
  {
    zv_lock_guard guard(ref->lock);
    // The picture is parked rather than freed, and the next ff_send_packet or the final free
    // disposes of it. On failure the old list head is left unchanged.
    zv_slist* list = zv_slist_prepend(ref->free_frames, w->picture);
    if (list) {
      ref->free_frames = list;
    } else {
      // No node for the list: free the picture here rather than lose it.
      av_frame_free(&w->picture);
      ref->frame_count.fetch_sub(1);
    }
  }
  zv_free(w);
  // Must come last and outside the guard: it may destroy the handle together with the lock the
  // guard holds.
  video_codec_ref_unref(ref);
}

int internal_media_frame_map(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  (void)flags;
  decoder_frame_wrapper* w = static_cast<decoder_frame_wrapper*>(buffer);
  if (!w || !out || !w->frame || !w->picture) return MEDIA_CODEC_EINVAL;
  *out = zv_frame_buffer{};
  const zv_video_frame_desc& d = w->frame->desc.video;
  uint32_t planes = zv_pixel_format_plane_count(d.format);
  out->planes = static_cast<uint8_t>(planes);
  const AVFrame* p = w->picture;
  // A negative linesize means a picture stored bottom-up, which the unsigned linesize of the
  // mapped buffer cannot express.
  if (p->linesize[0] < 0 || static_cast<uint32_t>(p->linesize[0]) < d.width) {
    ZV_LOGE("linesize %d < width %u", p->linesize[0], d.width);
    return MEDIA_CODEC_EINVAL;
  }
  uint32_t rows[ZV_PIXEL_FORMAT_MAX_PLANES] = {};
  // Only the row counts are taken from the layout. The strides come from the picture, because
  // FFmpeg pads its lines by its own rules.
  zv_pixel_format_plane_layout(d.format, d.width, d.height, 1, nullptr, rows);
  for (uint32_t i = 0; i < planes && i < ZV_PIXEL_FORMAT_MAX_PLANES; i++) {
    out->data[i] = p->data[i];
    out->linesize[i] = static_cast<uint32_t>(p->linesize[i]);
    out->rows[i] = rows[i];
  }
  return 0;
}

// Mapping lends pointers into the picture without copying, so there is nothing to undo.
int internal_media_frame_unmap(void* buffer, uint32_t flags) {
  (void)buffer;
  (void)flags;
  return 0;
}

// Moves the picture out of the decoding frame into a new zv_media_frame. Null on failure,
// with *unsupported set when the picture's pixel format has no base format here.
zv_media_frame* decoder_wrap_frame(media_codec_context* ctx, ff_decoder_private* p,
                                   bool* unsupported) {
  *unsupported = false;
  AVFrame* src = p->frame;
  video_codec_ref* ref = p->ref;
  // Described from the picture itself: a picture queued before a size change keeps its
  // own size, whatever the decoding context says now.
  picture_format pf = describe(ctx, src->format, src->color_range, src->colorspace,
                               src->color_primaries, src->color_trc);
  // The source picture is left in place on this path, and deliver releases it after reporting the
  // format.
  if (pf.base < 0 || src->width <= 0 || src->height <= 0) {
    *unsupported = true;
    return nullptr;
  }
  // Counted before the allocations; each way out either subtracts it again or leaves that to the
  // disposal of the picture.
  ref->frame_count.fetch_add(1);
  decoder_frame_wrapper* w =
      static_cast<decoder_frame_wrapper*>(zv_calloc(1, sizeof(decoder_frame_wrapper)));
  AVFrame* picture = av_frame_alloc();
  zv_media_frame* frame = nullptr;
  if (w && picture) {
    zv_video_frame_desc desc{};
    desc.format = pack(pf);
    desc.width = static_cast<uint32_t>(src->width);
    desc.height = static_cast<uint32_t>(src->height);
    frame = zv_video_frame_create_custom(desc, w, video_codec_ref_frame_release,
                                         internal_media_frame_map, internal_media_frame_unmap);
  }
  // Undoes whichever allocations succeeded; the FFmpeg and library frees are given null for the
  // others. Releasing the source empties the decoding frame for the next receive.
  if (!frame) {
    av_frame_free(&picture);
    zv_free(w);
    ref->frame_count.fetch_sub(1);
    av_frame_unref(src);
    return nullptr;
  }
  // Moves the buffer references without copying pixels and resets the source. The wrapper is
  // filled only now, which works because nobody else has seen the new frame yet.
  av_frame_move_ref(picture, src);
  w->frame = frame;
  w->picture = picture;
  w->ref = ref;
  // The new frame's own reference. The decoder still holds its reference at this point, so the
  // handle cannot vanish in between.
  ref->refcount.fetch_add(1);
  return frame;
}

// ---- FFmpeg's buffer callback ----

int get_buffer(AVCodecContext* avctx, AVFrame* frame, int flags) {
  // Null once ff_stop has cut the link, and then the stream parameters are left alone.
  media_codec_context* ctx = static_cast<media_codec_context*>(avctx->opaque);
  if (ctx) {
    picture_format f = describe(ctx, avctx->pix_fmt, avctx->color_range, avctx->colorspace,
                                avctx->color_primaries, avctx->color_trc);
    media_codec_video_params& v = ctx->params.video;
    // The parameters are logged and rewritten only when something differs, so a steady stream
    // passes through without touching them. A change from 1280x720 to 1920x1080 is seen here when
    // FFmpeg asks for the first buffer of the new size, possibly before the last small pictures
    // have been output.
    if (v.width != avctx->width || v.height != avctx->height || v.pixel_format != f.base ||
        v.color_range != f.range || v.color_matrix != f.matrix ||
        v.color_primaries != f.primaries || v.color_transfer != f.transfer) {
      ZV_LOGI("'%s' width %d->%d height %d->%d pixel_format %d->%d  color_range %d->%d "
              "color_matrix %d->%d color_primaries %d->%d color_transfer %d->%d",
              ctx->name, v.width, avctx->width, v.height, avctx->height, v.pixel_format, f.base,
              v.color_range, f.range, v.color_matrix, f.matrix, v.color_primaries, f.primaries,
              v.color_transfer, f.transfer);
      v.width = avctx->width;
      v.height = avctx->height;
      v.pixel_format = f.base;
      v.color_range = f.range;
      v.color_matrix = f.matrix;
      v.color_primaries = f.primaries;
      v.color_transfer = f.transfer;
      // The two words after media_content carry the coded size.
      v.spare1[0] = avctx->coded_width;
      v.spare1[1] = avctx->coded_height;
    }
  }
  // FFmpeg's default allocator still supplies the memory; this callback only observes the stream.
  return avcodec_default_get_buffer2(avctx, frame, flags);
}

// ---- slots ----

int ff_open(media_codec_context* ctx) {
  // The packet and frame are made once per open and reused across restarts, as ff_start and
  // ff_stop do not free them.
  ff_decoder_private* p = priv_of(ctx);
  p->packet = av_packet_alloc();
  p->frame = av_frame_alloc();
  if (!p->packet || !p->frame)
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_ENOMEM, 0, "out of mem");
  return 0;
}

void ff_close(media_codec_context* ctx) {
  // Both free functions accept a null member, so this also works after an ff_open that failed
  // halfway.
  ff_decoder_private* p = priv_of(ctx);
  av_frame_free(&p->frame);
  av_packet_free(&p->packet);
}

int ff_start(media_codec_context* ctx) {
  ff_decoder_private* p = priv_of(ctx);
  const media_codec_entry* e = media_codec_get_entry(ctx);
  const AVCodec* codec = avcodec_find_decoder(codec_id_of(e->standard));
  if (!codec)
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_ENOTFOUND, 0, "'%s' '%s' codec not found",
                                 e->name, ctx->name);
  AVCodecContext* avctx = avcodec_alloc_context3(codec);
  if (!avctx) return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_ENOMEM, 0, "out of mem");
  const media_codec_video_params& v = ctx->params.video;
  avctx->time_base = AVRational{v.timebase_num, v.timebase_den};
  // One thread adds no frame-threading delay and keeps get_buffer, which writes ctx->params, on
  // the thread that sends and receives.
  avctx->thread_count = 1;
  // Lets a packet end inside a picture, so input may arrive in pieces smaller than a frame.
  avctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  if (p->log_enabled) {
    // Both settings are global to FFmpeg in this process: they also affect its other users and
    // stay in place after this decoder stops.
    av_log_set_callback(ff_log_callback);
    av_log_set_level(AV_LOG_ERROR);
  }
  int rc = avcodec_open2(avctx, codec, nullptr);
  if (rc < 0) {
    avcodec_free_context(&avctx);
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_EOPEN, rc, "'%s' avcodec_open2 failed %d",
                                 ctx->name, rc);
  }
  // The parentheses zero the members, so a failed lock creation is seen as null and the list
  // starts empty.
  video_codec_ref* ref = new (std::nothrow) video_codec_ref();
  if (ref) ref->lock = zv_lock_create_recursive("ow-codec-ref");
  if (!ref || !ref->lock) {
    delete ref;
    avcodec_free_context(&avctx);
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_ENOMEM, 0, "out of mem");
  }
  ref->avctx = avctx;
  ref->refcount.store(1);
  ZV_LOGI("codec ref new:%p", static_cast<void*>(ref));
  // Set after the open, so ctx->params is first touched while decoding. The default buffer
  // callback served until here.
  avctx->get_buffer2 = get_buffer;
  avctx->opaque = ctx;
  // A non-null handle marks the decoder as started; sending, flushing and stopping test it. It is
  // set last, so a failed start leaves it as it was.
  p->ref = ref;
  p->frame_count = 0;
  // The new FFmpeg context has not been drained and accepts packets again.
  p->drain_sent = 0;
  return 0;
}

void ff_flush(media_codec_context* ctx);

void ff_stop(media_codec_context* ctx) {
  ff_decoder_private* p = priv_of(ctx);
  ZV_LOGD("'%s' frame count %u", ctx->name, p->frame_count);
  if (!p->ref) return;
  // A restart (new parameter sets) stops a decoder that may still hold pictures waiting for
  // reordering: they go out first, or the end of the previous sequence would be lost.
  if (!ctx->closing.load()) ff_flush(ctx);
  // Drops the pictures and reference frames FFmpeg still holds, which matters when output frames
  // keep this context alive long after the stop.
  avcodec_flush_buffers(p->ref->avctx);
  // Frames still alive keep the decoding context; it must no longer reach this context.
  p->ref->avctx->opaque = nullptr;
  video_codec_ref_unref(p->ref);
  p->ref = nullptr;
}

// Overwrites the frame type in the attached data with what FFmpeg decoded: 1 IDR, 2 I, 3 P, 4 B.
// An intra picture is logged only when the type was 0, while P and B are logged on any difference.
// A record saying 3 for a key picture therefore becomes 1 without a warning.
void reconcile_frame_type(media_codec_context* ctx, const AVFrame* f,
                          media_codec_attach_data* rec) {
  uint32_t& type = rec->video.frame_type;
  switch (f->pict_type) {
    case AV_PICTURE_TYPE_I: {
      bool key = carvo_frame_is_key(f) != 0;
      if (type == 0)
        ZV_LOGW(key ? "'%s' change frame type %d to IDR" : "'%s' change frame type %d to I",
                ctx->name, 0);
      type = key ? 1 : 2;
      break;
    }
    case AV_PICTURE_TYPE_P:
      if (type != 3) ZV_LOGW("'%s' change frame type %d to P", ctx->name, type);
      type = 3;
      break;
    case AV_PICTURE_TYPE_B:
      if (type != 4) ZV_LOGW("'%s' change frame type %d to B", ctx->name, type);
      type = 4;
      break;
    default:
      ZV_LOGE("'%s' unsupported frame pict type %d", ctx->name, static_cast<int>(f->pict_type));
      break;
  }
}

// Hands the picture now in the decoding frame on. 0, or the failure already recorded.
int deliver(media_codec_context* ctx, ff_decoder_private* p, bool reconcile, uint64_t start_ms) {
  int64_t pts = p->frame->pts == AV_NOPTS_VALUE ? 0 : p->frame->pts;
  // Looked up by timestamp because pictures leave in display order, not in sending order: packets
  // sent with 0, 120, 40, 80 come out as 0, 40, 80, 120. A picture without a timestamp is looked
  // up as 0. Without a match the record is null and the picture is still delivered.
  media_codec_attach_data* rec = media_codec_timestamp_queue_pop(ctx, static_cast<uint64_t>(pts));
  if (rec && reconcile) reconcile_frame_type(ctx, p->frame, rec);
  bool unsupported = false;
  // Saved now because a failed wrap may already have reset the frame, and the error message needs
  // the format.
  int fmt = p->frame->format;
  zv_media_frame* frame = decoder_wrap_frame(ctx, p, &unsupported);
  if (!frame) {
    av_frame_unref(p->frame);
    media_codec_attach_data_unref(rec);
    if (unsupported) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
      return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EFORMAT, fmt,
                                   "'%s' unsupported pixel format %s", ctx->name,
                                   name ? name : "none");
    }
    return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_ENOMEM, 0, "out of mem");
  }
  if (reconcile)
    ZV_LOGD("'%s' got frame cost:%u", ctx->name, static_cast<unsigned>(zv_time_ms() - start_ms));
  p->frame_count++;
  int rc = media_codec_done(ctx, frame, rec);
  // Drops this function's references whatever the result was. If no one else kept the frame, its
  // release callback runs here and parks the picture.
  zv_media_frame_unref(frame);
  media_codec_attach_data_unref(rec);
  return rc;
}

int ff_send_packet(media_codec_context* ctx, zv_media_packet* packet,
                   media_codec_attach_data* attach) {
  ff_decoder_private* p = priv_of(ctx);
  uint64_t start_ms = zv_time_ms();
  if (!p->ref) return MEDIA_CODEC_ENOTOPEN;
  // Pictures released since the last call are freed before decoding, so their buffers can go back
  // to FFmpeg's pool and be used for this packet.
  video_codec_ref_clear_frames(p->ref);
  AVCodecContext* avctx = p->ref->avctx;
  // An empty packet would read as FFmpeg's drain request and end the stream.
  if (packet && zv_media_packet_size(packet) == 0) packet = nullptr;
  if (packet) {
    // Borrowed, not reference-counted: the packet has no buffer object, so FFmpeg copies what it
    // must keep. The pointers are cleared after the send so that none to the caller's memory
    // remains.
    p->packet->data = zv_media_packet_data(packet);
    p->packet->size = static_cast<int>(zv_media_packet_size(packet));
    p->packet->pts = packet->timestamp;
    if (attach) {
      // This reference is for the queue and is given back when the push fails. The push comes
      // before the send because the receive loop below may already look for this timestamp.
      media_codec_attach_data_ref(attach);
      int q = media_codec_timestamp_queue_push(ctx, static_cast<uint64_t>(packet->timestamp), attach);
      if (q != 0) {
        media_codec_attach_data_unref(attach);
        return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDELAYFULL, q, "'%s' queue full %d",
                                     ctx->name, q);
      }
    }
    int rc = avcodec_send_packet(avctx, p->packet);
    p->packet->data = nullptr;
    p->packet->size = 0;
    if (rc < 0)
      return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDECODE, rc, "'%s' send failed %d",
                                   ctx->name, rc);
  } else if (ctx->eof && !p->drain_sent) {
    // At end of stream a null packet asks FFmpeg for the pictures it held back for reordering. It
    // goes in once; later calls go straight to the receive loop.
    int rc = avcodec_send_packet(avctx, nullptr);
    p->drain_sent = 1;
    if (rc < 0 && rc != AVERROR_EOF)
      return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDECODE, rc, "'%s' send failed %d",
                                   ctx->name, rc);
  }
  bool delivered = false;
  // One packet can yield no picture, one or several, so the loop runs until FFmpeg wants more
  // input or is drained. MEDIA_CODEC_EAGAIN tells the caller that this call delivered nothing,
  // which is normal while pictures wait for reordering.
  for (;;) {
    int rc = avcodec_receive_frame(avctx, p->frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return delivered ? 0 : MEDIA_CODEC_EAGAIN;
    if (rc < 0)
      return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EFAIL, rc, "'%s' receive failed %d",
                                   ctx->name, rc);
    rc = deliver(ctx, p, true, start_ms);
    // A failed delivery ends the call even if earlier pictures went out; those not yet received
    // stay in FFmpeg.
    if (rc != 0) return rc;
    delivered = true;
  }
}

// Delivers every picture FFmpeg still holds and returns no status; failures are recorded on the
// context. The drain is final for this FFmpeg context, and ff_start clears drain_sent along with
// making a new one.
void ff_flush(media_codec_context* ctx) {
  ff_decoder_private* p = priv_of(ctx);
  if (!p->ref || !p->ref->avctx) return;
  AVCodecContext* avctx = p->ref->avctx;
  if (!p->drain_sent) {
    int rc = avcodec_send_packet(avctx, nullptr);
    p->drain_sent = 1;
    if (rc < 0 && rc != AVERROR_EOF) {
      MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDECODE, rc, "'%s' send failed %d", ctx->name, rc);
      return;
    }
  }
  for (;;) {
    int rc = avcodec_receive_frame(avctx, p->frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EFAIL, rc, "'%s' receive failed %d", ctx->name, rc);
      return;
    }
    // Passing false keeps the frame types as the sender set them and skips the cost log, since
    // there is no start time here.
    if (deliver(ctx, p, false, 0) != 0) return;
  }
}

constexpr media_codec_option_desc private_row(const char* name, int32_t offset, int64_t def,
                                              uint32_t flags) {
  return media_codec_field_option(name, MEDIA_CODEC_OPT_INT32, offset, {.i = 0}, {.i = 0},
                                  {.i = def}, flags);
}

// Offset of a private field for an option row. The rows are declared as INT32, so a field named
// here must be an int32_t.
#define PRIV(member) static_cast<int32_t>(offsetof(ff_decoder_private, member))

// log_enabled is read in ff_start, so a new value takes effect at the next start, and 0 then does
// not remove a callback that is already installed.
constexpr media_codec_option_desc kPrivateOptions[] = {
    private_row("total_mvx", PRIV(total_mvx), 0, MEDIA_CODEC_OPT_READONLY),
    private_row("total_mvy", PRIV(total_mvy), 0, MEDIA_CODEC_OPT_READONLY),
    private_row("total_mbs", PRIV(total_mbs), 0, MEDIA_CODEC_OPT_READONLY),
    private_row("log_enabled", PRIV(log_enabled), 1, MEDIA_CODEC_OPT_WRITABLE),
};

// The table is constant and shared by all instances; the offsets in it are applied to each
// instance's own private state.
const media_codec_option_desc* ff_get_private_options(void* private_state, uint32_t* count) {
  (void)private_state;
  if (count) *count = static_cast<uint32_t>(sizeof kPrivateOptions / sizeof kPrivateOptions[0]);
  return kPrivateOptions;
}

// Builds a row for either decoder from the same functions; only the standard decides which FFmpeg
// decoder ff_start opens. The receive slot is null because output is pushed through
// media_codec_done while sending or flushing.
constexpr media_codec_entry decoder_entry(const char* name, uint32_t standard, uint32_t provider) {
  return media_codec_entry{
      .name = name,
      .next = nullptr,
      .private_size = sizeof(ff_decoder_private),
      .media_kind = MEDIA_CODEC_KIND_VIDEO,
      .standard = standard,
      .provider = provider,
      .flags = 0,
      .caps = 0,
      .class_init = nullptr,
      .class_uninit = nullptr,
      .open = ff_open,
      .send_packet = ff_send_packet,
      .send_frame = nullptr,
      .receive = nullptr,
      .set_params = nullptr,
      .set_option = nullptr,
      .get_option = nullptr,
      .start = ff_start,
      .need_restart = nullptr,
      .stop = ff_stop,
      .close = ff_close,
      .flush = ff_flush,
      .get_info = nullptr,
      .get_private_options = ff_get_private_options,
      .spare = nullptr,
  };
}

}  // namespace

extern "C" {
const media_codec_entry ff_h264decoder_entry =
    decoder_entry("ffh264decoder", MEDIA_CODEC_STANDARD_H264, 2);
const media_codec_entry ff_png_decoder_entry =
    decoder_entry("png-decoder", MEDIA_CODEC_STANDARD_PNG, 25);
}
