// Audio re-framing: short frames sent to an audio encoder are cut and joined into frames
// of the context's frame length; a flush sends what is left.
#include <cstring>

#include "base/zv_log.h"
#include "codec/media_codec_context_internal.h"
#include "media/zv_audio_frame.h"
#include "media/zv_media_frame_pool.h"

namespace {

// Chooses the frame length by priority: an explicit sample count, then a duration in milliseconds,
// then frame_size. A 20 ms duration at 48000 Hz gives 20 * 48000 / 1000 = 960 samples; the product
// is taken in 64 bits so that it cannot overflow.
uint32_t samples_per_frame(const media_codec_audio_params& ap) {
  if (ap.min_samples > 0) return static_cast<uint32_t>(ap.min_samples);
  if (ap.min_duration > 0)
    return static_cast<uint32_t>(static_cast<int64_t>(ap.min_duration) * ap.sample_rate / 1000);
  return ap.frame_size > 0 ? static_cast<uint32_t>(ap.frame_size) : 0;
}

zv_audio_frame_desc frame_desc(const media_codec_audio_params& ap, uint32_t samples) {
  zv_audio_frame_desc d{};
  d.format = static_cast<uint32_t>(ap.sample_format);
  d.num_channels = static_cast<uint8_t>(ap.channels);
  d.num_samples = samples;
  d.sample_rate = static_cast<uint32_t>(ap.sample_rate);
  return d;
}

// Size of one sample across all channels, for example 4 bytes for 2-byte stereo. It serves as a
// divisor, so check_layout must have passed first.
uint32_t bytes_per_sample_frame(const media_codec_audio_params& ap) {
  return zv_sample_format_bytes(static_cast<uint32_t>(ap.sample_format)) *
         static_cast<uint32_t>(ap.channels);
}

// Divisions below need all three; a context without them cannot be re-framed.
int check_layout(media_codec_context* ctx) {
  const media_codec_audio_params& ap = ctx->params.audio;
  // The channel count is limited to 255 because frame_desc narrows it to uint8_t, where 256 would
  // become 0.
  if (ap.sample_rate <= 0 || ap.channels <= 0 || ap.channels > 255 ||
      zv_sample_format_bytes(static_cast<uint32_t>(ap.sample_format)) == 0) {
    ZV_LOGE("'%s' invalid audio layout rate %d channels %d format %d", ctx->name, ap.sample_rate,
            ap.channels, ap.sample_format);
    return MEDIA_CODEC_EINVAL;
  }
  return 0;
}

int send_complete(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  in->audio_time = static_cast<uint64_t>(frame->timestamp);
  if (media_codec_is_encoder_ctx(ctx))
    return media_codec_slots(ctx)->send_frame(ctx, frame, attach);
  return media_codec_done(ctx, frame, attach);
}

}  // namespace

// Appends bytes to the frame being filled and sends each frame that becomes full. The remainder
// stays in audio_partial, with audio_filled as its byte count, until the next call or a flush.
// With 3840-byte frames, 2880 bytes already held and 1920 arriving, 960 complete the frame and 960
// start the next.
int internal_audio_data_process(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                                media_codec_attach_data* attach, int64_t timestamp) {
  media_codec_internal* in = ctx->internal;
  media_codec_audio_params& ap = ctx->params.audio;
  int rc = check_layout(ctx);
  if (rc != 0) return rc;
  uint32_t spf = samples_per_frame(ap);
  uint32_t frame_bytes = zv_audio_buffer_size(static_cast<uint32_t>(ap.sample_format),
                                              static_cast<uint32_t>(ap.channels), spf, 1);
  if (frame_bytes == 0) return MEDIA_CODEC_EINVAL;
  // Joined frames are reused once the codec lets them go; a change of layout gets a pool
  // of the new shape, so a frame always holds frame_bytes.
  zv_audio_frame_desc desc = frame_desc(ap, spf);
  if (!in->audio_pool)
    in->audio_pool = zv_audio_frame_pool_create(ctx->max_queue_size, desc, 0);
  else
    in->audio_pool = zv_audio_frame_pool_reconfigure(in->audio_pool, desc);
  if (!in->audio_pool) return MEDIA_CODEC_ENOMEM;
  // The start time is set once and kept while later calls go on filling the same frame. Samples
  // left over from the previous call lie before timestamp, so their duration is subtracted: 480
  // samples at 48000 Hz move a start of 1000 ms back to 990.
  if (!in->audio_start_pending) {
    in->audio_pending_start = static_cast<uint64_t>(
        timestamp - static_cast<int64_t>(ap.uncoded_samples) * 1000 / ap.sample_rate);
    in->audio_start_pending = 1;
  }
  uint32_t bps = bytes_per_sample_frame(ap);
  rc = 0;
  while (size > 0) {
    zv_media_frame* frame = in->audio_partial;
    if (!frame) {
      frame = zv_media_frame_pool_get(in->audio_pool);
      if (!frame) return MEDIA_CODEC_ENOMEM;
    }
    zv_frame_buffer fb{};
    int mrc = zv_media_frame_map(frame, &fb, ZV_FRAME_MAP_WRITE);
    if (mrc != 0) {
      ZV_LOGE("map failed %d", mrc);
      // A frame fresh from the pool is released here, but a partial one still belongs to the
      // context and stays for the next call.
      if (frame != in->audio_partial) zv_media_frame_unref(frame);
      return mrc;
    }
    // The room computed below is an unsigned difference, which would wrap to a huge copy length if
    // audio_filled exceeded the frame.
    if (in->audio_filled > frame_bytes) {
      ZV_LOGE("'%s' invalid state", ctx->name);
      zv_media_frame_unmap(frame, ZV_FRAME_MAP_WRITE);
      return rc;
    }
    uint32_t room = frame_bytes - in->audio_filled;
    bool complete = false;
    // Input that exactly fills the room takes the other branch, so a full frame is sent at once
    // and not kept as a partial.
    if (size < room) {
      std::memcpy(fb.data[0] + in->audio_filled, bytes, size);
      in->audio_filled += size;
      in->audio_partial = frame;
      size = 0;
    } else {
      std::memcpy(fb.data[0] + in->audio_filled, bytes, room);
      bytes += room;
      size -= room;
      in->audio_filled = 0;
      in->audio_partial = nullptr;
      complete = true;
    }
    zv_media_frame_unmap(frame, ZV_FRAME_MAP_WRITE);
    if (!complete) break;
    frame->timestamp = static_cast<int64_t>(in->audio_pending_start);
    in->audio_start_pending = 0;
    // By now size is what remains behind this frame: 1920 bytes at 4 per sample are 480 samples,
    // which the next call takes off its start time.
    if (media_codec_is_encoder_ctx(ctx)) ap.uncoded_samples = static_cast<int32_t>(size / bps);
    rc = send_complete(ctx, frame, attach);
    zv_media_frame_unref(frame);
  }
  return rc;
}

int media_codec_audio_data_process(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                                   media_codec_attach_data* attach) {
  return internal_audio_data_process(ctx, bytes, size, attach, 0);
}

int media_codec_audio_encode(media_codec_context* ctx, zv_media_frame* frame,
                             media_codec_attach_data* attach) {
  int rc = check_layout(ctx);
  if (rc != 0) return rc;
  const media_codec_audio_params& ap = ctx->params.audio;
  const zv_audio_frame_desc& d = frame->desc.audio;
  // A frame that already meets min_samples goes straight to the codec; with min_samples at 0 every
  // frame does.
  if (static_cast<int64_t>(d.num_samples) >= ap.min_samples) {
    ctx->internal->audio_time = static_cast<uint64_t>(frame->timestamp);
    return media_codec_slots(ctx)->send_frame(ctx, frame, attach);
  }
  zv_frame_buffer fb{};
  rc = zv_media_frame_map(frame, &fb, ZV_FRAME_MAP_READ);
  if (rc != 0) {
    ZV_LOGE("map failed %d", rc);
    return rc;
  }
  uint32_t need = zv_audio_buffer_size(static_cast<uint32_t>(ap.sample_format),
                                       static_cast<uint32_t>(ap.channels), d.num_samples, 1);
  if (need > fb.linesize[0] || (need == 0 && d.num_samples > 0)) {
    ZV_LOGE("data is not enough (%d < %d)", static_cast<int>(fb.linesize[0]), static_cast<int>(need));
    zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
    return MEDIA_CODEC_ENOAUDIO;
  }
  // The read mapping must last through this call, which copies directly from the mapped bytes.
  rc = internal_audio_data_process(ctx, fb.data[0], need, attach, frame->timestamp);
  zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
  return rc;
}

// Sends what is left in an order that depends on the direction. An encoder gets the shortened last
// frame before its flush slot runs. Otherwise an empty packet goes to send_packet first, the flush
// slot follows, and the partial frame is delivered last through media_codec_done.
void media_codec_audio_flush(media_codec_context* ctx) {
  media_codec_internal* in = ctx->internal;
  const media_codec_entry* slots = media_codec_slots(ctx);
  bool encoder = media_codec_is_encoder_ctx(ctx);
  if (!encoder && slots->send_packet) {
    zv_media_packet* empty = zv_media_packet_alloc(0);
    if (empty) {
      slots->send_packet(ctx, empty, nullptr);
      zv_media_packet_unref(empty);
    }
  }
  zv_media_frame* padded = nullptr;
  if (in->audio_partial && check_layout(ctx) == 0) {
    const media_codec_audio_params& ap = ctx->params.audio;
    // The count is rounded down to an even number: 3844 bytes at 4 per sample are 961 samples, of
    // which 960 are kept.
    uint32_t samples = (in->audio_filled / bytes_per_sample_frame(ap)) & ~1u;
    padded = zv_audio_frame_alloc(frame_desc(ap, samples ? samples : 1), nullptr);
    zv_frame_buffer src{}, dst{};
    bool ok = padded && zv_media_frame_map(in->audio_partial, &src, ZV_FRAME_MAP_READ) == 0;
    if (ok) {
      if (zv_media_frame_map(padded, &dst, ZV_FRAME_MAP_WRITE) == 0) {
        std::memcpy(dst.data[0], src.data[0], samples * bytes_per_sample_frame(ap));
        zv_media_frame_unmap(padded, ZV_FRAME_MAP_WRITE);
      } else {
        ok = false;
      }
      zv_media_frame_unmap(in->audio_partial, ZV_FRAME_MAP_READ);
    }
    if (!ok) {
      ZV_LOGE("transfer failed");
      zv_media_frame_unref(padded);
      padded = nullptr;
    } else {
      padded->desc.audio.num_samples = samples;
      padded->timestamp = static_cast<int64_t>(in->audio_pending_start);
    }
    // The partial is dropped whether or not the copy worked, so the next input begins a new frame
    // with its own start time.
    zv_media_frame_unref(in->audio_partial);
    in->audio_partial = nullptr;
    in->audio_filled = 0;
    in->audio_start_pending = 0;
    if (padded && encoder && samples > 0) {
      in->audio_time = static_cast<uint64_t>(padded->timestamp);
      int rc = slots->send_frame(ctx, padded, nullptr);
      if (rc != 0 && rc != MEDIA_CODEC_EQUEUEEMPTY) ZV_LOGE("encode failed");
    }
  }
  if (slots->flush) slots->flush(ctx);
  if (padded && !encoder) {
    in->audio_time = static_cast<uint64_t>(padded->timestamp);
    media_codec_done(ctx, padded, nullptr);
  }
  zv_media_frame_unref(padded);
}
