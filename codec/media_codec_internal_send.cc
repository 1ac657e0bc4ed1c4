// The input side of the pipeline: sends, the encode and decode paths, starts and restarts.
#include "base/zv_log.h"
#include "base/zv_time.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"
#include "media/zv_video_frame.h"

namespace {

// Runs the optional start hook. When it fails, stop is called to undo a partial start, so a stop
// hook must cope with a codec that never fully started.
int start_codec(media_codec_context* ctx, const media_codec_entry* slots) {
  if (!slots->start) return 0;
  int rc = slots->start(ctx);
  if (rc != 0) {
    ZV_LOGE("'%s' start failed %d", ctx->name, rc);
    if (slots->stop) slots->stop(ctx);
  }
  return rc;
}

// Calls the codec slot directly, not through check_send_result, so one input causes at most one
// restart of this kind.
int resend(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  const media_codec_entry* slots = media_codec_slots(ctx);
  if (media_codec_is_encoder_ctx(ctx))
    return slots->send_frame(ctx, static_cast<zv_media_frame*>(data), attach);
  return slots->send_packet(ctx, static_cast<zv_media_packet*>(data), attach);
}

// Handles a codec that answers a send with MEDIA_CODEC_ERESTART: restarts it and offers the same
// input again. Every other result passes through unchanged.
int check_send_result(media_codec_context* ctx, int rc, void* data, media_codec_attach_data* attach) {
  if (rc != MEDIA_CODEC_ERESTART) return rc;
  media_codec_internal* in = ctx->internal;
  // need_restart reads this flag during the refresh below, which then stops and starts the codec.
  in->restart_requested = 1;
  int r = media_codec_refresh(ctx);
  if (r != 0) {
    ZV_LOGE("'%s' restart failed %d", ctx->name, r);
    return MEDIA_CODEC_EENCODE;
  }
  in->restarts++;
  if (media_codec_is_encoder_ctx(ctx)) {
    r = resend(ctx, data, attach);
    if (r != 0) {
      ZV_LOGE("'%s' resend frame failed %d", ctx->name, r);
      return MEDIA_CODEC_EENCODE;
    }
    return 0;
  }
  // A restarted decoder has lost its reference frames, so anything but a key frame cannot be
  // decoded. The packet is given up and the caller has to supply a key frame.
  if (in->frame_type != 1) {
    ZV_LOGE("'%s' restart require key frame %d", ctx->name, 0);
    return MEDIA_CODEC_ENEEDKEY;
  }
  r = resend(ctx, data, attach);
  if (r != 0) {
    ZV_LOGE("'%s' resend packet failed %d", ctx->name, r);
    return MEDIA_CODEC_EDECODE;
  }
  return 0;
}

bool dynamic_input(const media_codec_context* ctx) { return ctx->params.dynamic_input != 0; }

// Encodes one frame: checks it, takes over a changed size or format, restarts the codec if needed,
// then sends. The parameters are updated before the refresh so that the start hook already sees
// the new values.
int video_encode(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  media_codec_video_params& vp = ctx->params.video;
  const zv_video_frame_desc& d = frame->desc.video;
  if (d.width < 1 || d.height < 1) return MEDIA_CODEC_ERESOLUTION;
  int rc = media_codec_video_check_encode_frame(ctx, frame);
  if (rc != 0) return rc;
  // The flags describe the current frame only. Left over from an earlier frame, they would restart
  // the encoder again for every frame after a change.
  in->resolution_changed = 0;
  in->format_changed = 0;
  if (dynamic_input(ctx)) {
    // With dynamic input a 1280x720 frame after 1920x1080 ones sets resolution_changed and stores
    // the new size. need_restart then asks for a restart, unless the entry's own hook decides
    // otherwise. Without dynamic input the parameters stay as configured.
    if (static_cast<int32_t>(d.width) != vp.width || static_cast<int32_t>(d.height) != vp.height) {
      in->resolution_changed = 1;
      ZV_LOGI("'%s' res %ux%u->%dx%d", ctx->name, vp.width, vp.height, d.width, d.height);
      vp.width = static_cast<int32_t>(d.width);
      vp.height = static_cast<int32_t>(d.height);
      vp.crop_left = static_cast<int32_t>(d.crop_left);
      vp.crop_right = static_cast<int32_t>(d.crop_right);
      vp.crop_top = static_cast<int32_t>(d.crop_top);
      vp.crop_bottom = static_cast<int32_t>(d.crop_bottom);
    }
    // The frame's format value carries the base format and four colour properties together. They
    // are compared one by one, so a change of colour alone also counts as a format change.
    int32_t base = static_cast<int32_t>(zv_pixel_format_get_base(d.format));
    int32_t range = static_cast<int32_t>(zv_pixel_format_get_color_range(d.format));
    int32_t matrix = static_cast<int32_t>(zv_pixel_format_get_color_matrix(d.format));
    int32_t prim = static_cast<int32_t>(zv_pixel_format_get_color_primaries(d.format));
    int32_t trc = static_cast<int32_t>(zv_pixel_format_get_color_transfer(d.format));
    if (base != vp.pixel_format || range != vp.color_range || matrix != vp.color_matrix ||
        prim != vp.color_primaries || trc != vp.color_transfer) {
      in->format_changed = 1;
      ZV_LOGI("'%s' pixel_format %d->%d color_range %d->%d color_matrix %d->%d color_primaries "
              "%d->%d color_transfer %d->%d",
              ctx->name, vp.pixel_format, base, vp.color_range, range, vp.color_matrix, matrix,
              vp.color_primaries, prim, vp.color_transfer, trc);
      vp.pixel_format = base;
      vp.color_range = range;
      vp.color_matrix = matrix;
      vp.color_primaries = prim;
      vp.color_transfer = trc;
    }
  }
  // Also starts the codec on the first frame, since need_restart reports a restart whenever the
  // codec is not running.
  rc = media_codec_refresh(ctx);
  if (rc != 0) return rc;
  media_codec_video_merge_frame_params(ctx, frame, attach);
  rc = media_codec_slots(ctx)->send_frame(ctx, frame, attach);
  return check_send_result(ctx, rc, frame, attach);
}

// A key temporal unit carries the sequence header: the context takes its size and colour.
void av1_describe(media_codec_context* ctx, zv_media_packet* packet) {
  media_stream_parser* parser = ctx->internal->stream_parser;
  media_stream_frame frame{};
  frame.data = zv_media_packet_data(packet);
  frame.size = zv_media_packet_size(packet);
  // A unit that cannot be parsed is still sent to the decoder; only the description in the
  // parameters stays as it was.
  if (media_stream_parser_parse(parser, &frame) != 0) {
    ZV_LOGW("'%s' decode video stream failed", ctx->name);
    return;
  }
  if (frame.frame_type != MEDIA_FRAME_TYPE_IDR) return;
  const media_stream_info* info = media_stream_parser_get_info(parser);
  media_codec_video_params& vp = ctx->params.video;
  vp.width = info->width;
  vp.height = info->height;
  vp.color_range = info->range;
  vp.color_matrix = info->matrix;
  vp.color_primaries = info->primaries;
  vp.color_transfer = info->transfer;
}

// Decodes one packet: parses the stream for parameter sets and frame type, prepares the bytes for
// the codec, restarts it if the parameter sets changed, then sends.
int video_decode(media_codec_context* ctx, zv_media_packet* packet, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  zv_media_packet* to_send = packet;
  uint32_t standard = ctx->entry->standard;
  if (standard == MEDIA_CODEC_STANDARD_H264 || standard == MEDIA_CODEC_STANDARD_HEVC) {
    int rc = media_codec_decode_video_stream(ctx, packet, attach);
    if (rc != 0) {
      // A parse failure does not stop the packet. The attachment is marked so that whoever
      // receives it can tell.
      if (attach) attach->video.bits |= MEDIA_CODEC_ATTACH_PARSE_FAILED;
      ZV_LOGW("'%s' decode video stream failed", ctx->name);
    }
    // The codec may get a different packet from the one passed in, and a resend after a restart
    // must use that same prepared packet.
    to_send = in->sei_filtering ? media_codec_filter_sei_nalus(ctx, packet)
                                : media_codec_convert_havcc(ctx, packet);
    // Changed parameter sets count only at a key frame, because the decoder cannot resume from any
    // other frame after a restart.
    if (in->frame_type == 1) {
      in->ps_changed = in->sps_changed || in->pps_changed || in->vps_changed;
      ZV_LOGI("'%s' vps %d sps %d pps %d", ctx->name, in->vps_changed, in->sps_changed, in->pps_changed);
    } else {
      in->ps_changed = 0;
    }
  } else if (standard == MEDIA_CODEC_STANDARD_AV1 && in->stream_parser) {
    av1_describe(ctx, packet);
  }
  int rc = media_codec_refresh(ctx);
  if (rc != 0) return rc;
  rc = media_codec_slots(ctx)->send_packet(ctx, to_send, attach);
  return check_send_result(ctx, rc, to_send, attach);
}

// Checks shared by the typed sends: the entry must take this kind of input, and nothing is
// accepted once end of input has been signalled.
int send_common(media_codec_context* ctx, void* data, media_codec_attach_data* attach, bool frame) {
  if (!ctx || !data) return MEDIA_CODEC_ENULL;
  const media_codec_entry* e = ctx->entry;
  if (!e || (frame ? !e->send_frame : !e->send_packet)) return MEDIA_CODEC_EINVAL;
  if (ctx->eof) return MEDIA_CODEC_EOS;
  return media_codec_send(ctx, data, attach);
}

}  // namespace

int media_codec_send_frame(media_codec_context* ctx, zv_media_frame* frame,
                           media_codec_attach_data* attach) {
  return send_common(ctx, frame, attach, true);
}

int media_codec_send_packet(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach) {
  return send_common(ctx, packet, attach, false);
}

// Common path of every input. It records the sender, stamps the attachment and counts the input,
// then hands it to the path for its media kind. On return it drops its own attachment reference
// and clears a recoverable error if the send succeeded.
int media_codec_send(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  if (!ctx || !data) return MEDIA_CODEC_ENULL;
  media_codec_internal* in = ctx->internal;
  if (!in) return MEDIA_CODEC_ENOTOPEN;
  // Stored before the codec runs, because media_codec_done compares against it to tell output made
  // within this call from output of another thread.
  in->sender_thread.store(media_codec_thread_tag());
  // A lasting error is returned for each further send. A recoverable one lets the input through,
  // and a successful send clears it below.
  if (ctx->error_code != 0 && !ctx->recoverable) {
    ZV_LOGE("'%s' error occured:%d", ctx->name, ctx->error_code);
    return ctx->error_code;
  }
  if (ctx->closed || ctx->closing.load()) return MEDIA_CODEC_ECLOSED;
  bool encoder = media_codec_is_encoder_ctx(ctx);
  bool video = media_codec_is_video_ctx(ctx);
  // Either way this call holds one reference of its own until the end. Video gets an attachment
  // from the pool when the caller brings none; other kinds go on without one.
  if (attach) {
    media_codec_attach_data_ref(attach);
  } else if (video) {
    attach = media_codec_attach_data_pool_get(in->attach_pool, 0);
  }
  uint64_t now = zv_time_us();
  if (attach) {
    attach->send_time = now;
    // The number of inputs before this one, so the first has index 0. It ties an output back to
    // its send through done_index.
    attach->index = in->sends.load();
    attach->pts = encoder ? static_cast<zv_media_frame*>(data)->timestamp
                          : static_cast<zv_media_packet*>(data)->timestamp;
  }
  in->last_send_time = now;
  in->last_send_index = in->sends.load();
  if (!encoder) in->bytes_in += zv_media_packet_size(static_cast<zv_media_packet*>(data));
  in->latest_data = data;
  // Must follow the index and last_send_index above, which use the count without this input.
  in->sends.fetch_add(1);
  media_codec_report_input_rate(ctx);

  int rc;
  const media_codec_entry* slots = media_codec_slots(ctx);
  if (video) {
    // Outputs that other threads have queued are delivered here, on the sender's thread, before
    // the next input. Without a callback they wait for media_codec_receive.
    if (ctx->output) media_codec_cycle(ctx);
    // Drops the front entry if the timestamp queue is full, so that this input can still be
    // recorded.
    if (in->delay_queue) media_codec_delay_queue_refresh(in->delay_queue);
    rc = encoder ? video_encode(ctx, static_cast<zv_media_frame*>(data), attach)
                 : video_decode(ctx, static_cast<zv_media_packet*>(data), attach);
    // Skipped when the output for this input arrived during the call: media_codec_done has then
    // already stored its processing time.
    if (attach && in->done_index.load() != attach->index) {
      uint64_t back = zv_time_us();
      attach->return_time = back;
      attach->processing_time = static_cast<uint32_t>(back - now);
    }
  } else if (ctx->entry->media_kind == MEDIA_CODEC_KIND_AUDIO) {
    rc = encoder ? media_codec_audio_encode(ctx, static_cast<zv_media_frame*>(data), attach)
                 : slots->send_packet(ctx, static_cast<zv_media_packet*>(data), attach);
  } else {
    rc = encoder ? slots->send_frame(ctx, static_cast<zv_media_frame*>(data), attach)
                 : slots->send_packet(ctx, static_cast<zv_media_packet*>(data), attach);
  }
  // A codec that needs the attachment after its send slot returns must hold a reference of its
  // own.
  media_codec_attach_data_unref(attach);
  if (rc == 0 && ctx->error_code != 0 && ctx->recoverable) {
    ctx->error_code = 0;
    ctx->error_sub_code = 0;
    if (ctx->error_text) zv_string_reset(ctx->error_text);
    ZV_LOGE("'%s' error recovered", ctx->name);
  }
  return rc;
}

namespace {

// Decides whether the codec has to be started or restarted before the next input. A codec that is
// not running always has to; after that, the reasons differ for decoders and encoders.
int need_restart(media_codec_context* ctx, int* restart) {
  media_codec_internal* in = ctx->internal;
  const media_codec_entry* e = ctx->entry;
  *restart = 0;
  if (!in->started) {
    *restart = 1;
    return 0;
  }
  if (!media_codec_is_encoder_ctx(ctx)) {
    if (in->ps_changed) {
      // The entry's hook has the last word on new parameter sets. restart was preset to 0, so a
      // hook that leaves it alone keeps the decoder running.
      if (e->need_restart) return e->need_restart(ctx, restart);
      *restart = 1;
    } else if (in->restart_requested) {
      // A decoder that asks for a restart gets one too, as an encoder does.
      in->restart_requested = 0;
      *restart = 1;
    }
    return 0;
  }
  if (in->resolution_changed || in->format_changed) {
    if (e->need_restart) return e->need_restart(ctx, restart);
    *restart = dynamic_input(ctx) ? 1 : 0;
    return 0;
  }
  if (in->restart_requested) {
    // Cleared as it is consumed, so one request causes one restart.
    in->restart_requested = 0;
    ZV_LOGI("'%s' reset encoder", ctx->name);
    *restart = 1;
  }
  return 0;
}

}  // namespace

int video_codec_need_restart(media_codec_context* ctx, int* restart) {
  if (!ctx || !ctx->internal || !restart) return MEDIA_CODEC_ENULL;
  return need_restart(ctx, restart);
}

// Brings the codec into a running state before an input is sent. Video may be restarted here
// because of a changed stream or a request by the codec; other kinds are only started if they are
// not running.
int media_codec_refresh(media_codec_context* ctx) {
  if (!ctx) return MEDIA_CODEC_ENULL;
  media_codec_internal* in = ctx->internal;
  if (!in) return MEDIA_CODEC_ENOTOPEN;
  const media_codec_entry* slots = media_codec_slots(ctx);
  if (media_codec_is_video_ctx(ctx)) {
    int restart = 0;
    int rc = need_restart(ctx, &restart);
    if (rc != 0) return rc;
    if (restart) {
      uint64_t t0 = zv_time_ms();
      ZV_LOGI("'%s' seq parameter set changed", ctx->name);
      if (in->started && slots->stop) slots->stop(ctx);
      // Cleared before the start, so that after a failed start the codec counts as stopped and the
      // next refresh tries again.
      in->started = 0;
      rc = start_codec(ctx, slots);
      if (rc != 0) return rc;
      ZV_LOGI("'%s' restart take %u", ctx->name, static_cast<unsigned>(zv_time_ms() - t0));
      in->started = 1;
    }
  } else if (!in->started) {
    // Other kinds start once, on open or at the first send.
    int rc = start_codec(ctx, slots);
    if (rc != 0) return rc;
    in->started = 1;
  }
  if (in->started) return 0;
  ZV_LOGE("'%s' not started %d", ctx->name, MEDIA_CODEC_ENOTOPEN);
  return MEDIA_CODEC_ENOTOPEN;
}
