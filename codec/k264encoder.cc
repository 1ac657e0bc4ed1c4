// The "k264encoder" entry: open, start, send and release over the libk264 function table.
#include "codec/k264encoder.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_time.h"
#include "codec/k264encoder_internal.h"
#include "media/zv_media_frame.h"
#include "media/zv_pixel_format.h"

namespace {

// Runs one libk264 encoder per context: open checks the settings and picks the rate-control mode,
// start builds the parameter block and opens the encoder, and each send encodes one frame and
// hands over at most one packet. The function table is a process-wide atomic pointer, while the
// rest lives in the context's private state. Attach records wait in the timestamp queue under
// their pts, because a picture may come out several calls after its frame went in. Start relies on
// the mode chosen by open, and sending needs the handle made by start.
std::atomic<k264_api*> g_k264_api{nullptr};

// Loads the table once; a racing loader frees its own copy.
const k264_api* load_api() {
  // Acquire pairs with the release half of the exchange below, so a thread that sees the pointer
  // also sees a filled table.
  k264_api* api = g_k264_api.load(std::memory_order_acquire);
  if (api) return api;
  uint64_t start = zv_time_ms();
  k264_api* fresh = nullptr;
  if (k264_functions_load(&fresh) != 0) return nullptr;
  ZV_LOGI("k264_functions_load cost %llu", static_cast<unsigned long long>(zv_time_ms() - start));
  k264_api* expected = nullptr;
  // A failed exchange writes the winner's pointer into expected, and that is what the losing
  // thread returns.
  if (!g_k264_api.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    k264_functions_unload(fresh);
    return expected;
  }
  return fresh;
}

k264encoder_private* priv(media_codec_context* ctx) {
  return static_cast<k264encoder_private*>(ctx->priv);
}

// A failed load is not reported here: encoder_open tries again, and encoder_start returns the
// error if the table is still absent.
void* encoder_init(void*) {
  load_api();
  return nullptr;
}

// The exchange puts null in place before the table is unloaded, so a later load starts afresh.
// Contexts must be released first, because encoder_release can close a handle only while the table
// is present.
void encoder_uninit(void*) { k264_functions_unload(g_k264_api.exchange(nullptr)); }

// Also cleans up after a start that got only part of the way, since handle and param are tested
// before use. Clearing the pointers keeps a second call from closing or freeing the same objects
// again.
int encoder_release(media_codec_context* ctx) {
  k264encoder_private* p = priv(ctx);
  const k264_api* api = g_k264_api.load(std::memory_order_acquire);
  // The encoder is closed before its parameter block is freed, the reverse of the order in
  // encoder_start.
  if (api && p->handle) api->k264_encoder_close(p->handle);
  if (api && p->param) api->k264_param_free(p->param);
  zv_free(p->out);
  p->handle = nullptr;
  p->param = nullptr;
  p->out = nullptr;
  return 0;
}

// Checks and records settings only; the encoder itself is not created until encoder_start.
int encoder_open(media_codec_context* ctx) {
  k264encoder_private* p = priv(ctx);
  media_codec_video_params& v = ctx->params.video;
  load_api();
  if (v.width == 0 || v.height == 0) {
    ZV_LOGE("'%s' size %dx%d is invalid", ctx->name, v.width, v.height);
    return MEDIA_CODEC_EINVAL;
  }
  // A variable-rate source may leave the rate at 0. encoder_update_config then puts 1 in its
  // place, and frame_duration returns 0.
  if (!v.vfr && v.frame_rate == 0) {
    ZV_LOGE("'%s' frame rate is invalid", ctx->name);
    return MEDIA_CODEC_EINVAL;
  }
  v.encoder_input_format = v.profile == 144 ? ZV_PIX_FMT_I444 : ZV_PIX_FMT_I420;
  p->cbr = 0;
  // Methods 1 and 3 share the ABR mode. Only method 1 sets cbr, which makes encoder_set_vbv tie
  // the peak rate and the buffer to the bitrate.
  switch (v.rc_method) {
    case 1: p->rc_mode = K264_RC_ABR; p->cbr = 1; break;
    case 3: p->rc_mode = K264_RC_ABR; break;
    case 4: p->rc_mode = K264_RC_CQP; break;
    case 5: p->rc_mode = K264_RC_CRF; break;
    default:
      ZV_LOGE("'%s' rc method %d not supported", ctx->name, v.rc_method);
      return MEDIA_CODEC_EUNSUPPORTED;
  }
  if (p->vbv == 0) p->rc_mode = K264_RC_ABR_NOVBV;
  media_codec_set_output_caps(ctx, true, true);
  p->profile = v.profile;
  ZV_LOGI("'%s' br:%d frame-rate:%d gop:%d vbv:%d qp-min:%d qp-max:%d profile:%d "
          "vbv-buffer-pct:%.2f temporal-layers:%d",
          ctx->name, v.bitrate, v.frame_rate, v.gop, p->vbv, v.qp_min, v.qp_max, v.profile,
          static_cast<double>(v.vbv_buffer_factor), v.temporal_layers);
  return 0;
}

// Joins the header NAL units into one buffer in two passes, first adding up the sizes and then
// copying. A failure is logged but does not fail encoder_start, as nothing is returned.
void output_extradata(media_codec_context* ctx, const k264_api* api, k264encoder_private* p) {
  k264_nal* nal = nullptr;
  int count = 0;
  int rc = api->k264_encoder_header(p->handle, &nal, &count);
  // Summed in 64 bits, so the test against UINT32_MAX sees the true size and not a wrapped one.
  uint64_t total = 0;
  for (int i = 0; rc >= 0 && nal && i < count; ++i)
    if (nal[i].size > 0) total += static_cast<uint32_t>(nal[i].size);
  // A null array leaves total at 0 and returns here, so the copy loop can index nal without
  // testing it.
  if (rc < 0 || count <= 0 || total == 0 || total > UINT32_MAX) {
    ZV_LOGE("'%s' encode headers failed %d", ctx->name, rc);
    return;
  }
  uint8_t* bytes = static_cast<uint8_t*>(zv_malloc(static_cast<size_t>(total)));
  if (!bytes) {
    ZV_LOGE("'%s' encode headers failed %d", ctx->name, MEDIA_CODEC_ENOMEM);
    return;
  }
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    // Skips the same entries that the sum left out, so the copy fills exactly total bytes.
    if (nal[i].size <= 0) continue;
    std::memcpy(bytes + at, nal[i].payload, static_cast<size_t>(nal[i].size));
    at += static_cast<size_t>(nal[i].size);
  }
  media_codec_set_extradata(ctx, bytes, static_cast<uint32_t>(total));
  zv_free(bytes);
}

// Failures after the parameter block exists go through encoder_release, which leaves the private
// pointers null. The earlier returns have created nothing yet.
int encoder_start(media_codec_context* ctx) {
  k264encoder_private* p = priv(ctx);
  const media_codec_video_params& v = ctx->params.video;
  const k264_api* api = g_k264_api.load(std::memory_order_acquire);
  if (!api) {
    ZV_LOGE("'%s' k264 functions are not loaded", ctx->name);
    return MEDIA_CODEC_ENOTFOUND;
  }
  if (v.pixel_format == ZV_PIX_FMT_I420) {
    p->input_kind = 1;
  } else if (v.pixel_format == ZV_PIX_FMT_I400) {
    p->input_kind = 2;
  } else {
    ZV_LOGE("'%s' format %d unsupported", ctx->name, v.pixel_format);
    return MEDIA_CODEC_EUNSUPPORTED;
  }
  // Sizes are rounded down to even and crops up, because 4:2:0 chroma covers two luma samples in
  // each direction. A width of 1921 becomes 1920, a crop of 3 becomes 4, a crop of 4 stays, and a
  // negative crop becomes 0.
  auto up_even = [](int32_t c) { return c < 0 ? 0 : (c + 1) & ~1; };
  p->width = v.width & ~1;
  p->height = v.height & ~1;
  p->crop_left = up_even(v.crop_left);
  p->crop_top = up_even(v.crop_top);
  p->crop_right = up_even(v.crop_right);
  p->crop_bottom = up_even(v.crop_bottom);
  ZV_LOGI("'%s' pixelfmt %d range:%d encode[%dx%d] crop[%d:%d:%d:%d] cap[%ux%u] "
          "crop[%u:%u:%u:%u] fps:%u gop %u br %u",
          ctx->name, v.pixel_format, v.color_range, p->width, p->height, p->crop_left,
          p->crop_top, p->crop_right, p->crop_bottom, static_cast<unsigned>(v.width),
          static_cast<unsigned>(v.height), static_cast<unsigned>(v.crop_left),
          static_cast<unsigned>(v.crop_top), static_cast<unsigned>(v.crop_right),
          static_cast<unsigned>(v.crop_bottom), static_cast<unsigned>(v.frame_rate),
          static_cast<unsigned>(v.gop), static_cast<unsigned>(v.bitrate));
  p->param = api->k264_param_alloc();
  if (!p->param) {
    ZV_LOGE("Could not allocate k264 param structure.");
    encoder_release(ctx);
    return MEDIA_CODEC_ENOMEM;
  }
  // This call begins by loading the library defaults into the block, so the log fields are set
  // after it and not before.
  encoder_update_config(ctx, api, p, p->param);
  p->param->log = k264_log_callback;
  p->param->log_user = ctx;
  p->param->log_level = p->log_level;
  // This one picture receives the output of every encode call, so its contents last only until the
  // next call.
  p->out = static_cast<k264_picture_out*>(zv_mallocz(sizeof(k264_picture_out)));
  if (!p->out) {
    encoder_release(ctx);
    return MEDIA_CODEC_ENOMEM;
  }
  p->handle = api->k264_encoder_open(p->param);
  if (!p->handle) {
    ZV_LOGE("'%s' encoder_open failed", ctx->name);
    encoder_release(ctx);
    return MEDIA_CODEC_EOPEN;
  }
  output_extradata(ctx, api, p);
  return 0;
}

void encoder_stop(media_codec_context* ctx) { encoder_release(ctx); }

// Gives the ticks per frame. A time base of 1/90000 at 30 frames per second gives 90000 / (1 * 30)
// = 3000. The division drops any remainder, so 1/1000 at the same rate gives 33.
int64_t frame_duration(const media_codec_video_params& v) {
  // No divisor (a variable-rate source without a rate, or a zero time base): no duration.
  const int64_t divisor = static_cast<int64_t>(v.timebase_num) * v.frame_rate;
  return divisor == 0 ? 0 : static_cast<int64_t>(v.timebase_den) / divisor;
}

// Pairs the encoded picture with the record queued under the same pts and passes both to
// media_codec_done. The references held here are dropped on success and on failure alike. A
// picture without a record still goes out, only without the annotations.
int encoder_output_packet(media_codec_context* ctx, k264encoder_private* p) {
  const k264_picture_out* out = p->out;
  // The cap keeps the loops below from indexing past K264_MAX_NAL entries.
  const int count = out->nal_count < K264_MAX_NAL ? out->nal_count : K264_MAX_NAL;
  media_codec_attach_data* rec =
      media_codec_timestamp_queue_pop(ctx, static_cast<uint64_t>(out->pts));
  uint64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (out->nal[i].size > 0) total += static_cast<uint32_t>(out->nal[i].size);
  // A total that does not fit in 32 bits takes the same error path as a failed allocation.
  zv_media_packet* packet =
      total <= UINT32_MAX ? media_codec_alloc_packet(ctx, static_cast<uint32_t>(total)) : nullptr;
  if (!packet) {
    ZV_LOGE("'%s' no memory for a packet of %llu bytes", ctx->name,
            static_cast<unsigned long long>(total));
    if (rec) media_codec_attach_data_unref(rec);
    return MEDIA_CODEC_ENOMEM;
  }
  // Stays 3 unless a NAL unit of type 5, an H.264 IDR slice, turns up. The loop looks at each unit
  // because parameter sets and SEI can come before the slice.
  uint32_t frame_type = 3;
  for (int i = 0; i < count; ++i) {
    const k264_nal& nal = out->nal[i];
    if (nal.type == 5) frame_type = 1;
    if (nal.size > 0) zv_buffer_write(packet->buffer, nal.payload, static_cast<uint32_t>(nal.size));
  }
  packet->timestamp = out->pts;
  media_codec_packet_reset(packet);
  if (rec) {
    rec->video.qp = static_cast<uint32_t>(out->qp);
    rec->video.qp_rc = static_cast<uint32_t>(out->rc_qp);
    rec->video.frame_type = frame_type;
    rec->video.temporal_id = out->temporal_id;
    rec->pts = out->pts;
    rec->dts = out->dts;
    rec->spare64 = static_cast<uint64_t>(frame_duration(ctx->params.video));
  }
  int rc = media_codec_done(ctx, packet, rec);
  zv_media_packet_unref(packet);
  if (rec) media_codec_attach_data_unref(rec);
  return rc;
}

// A null frame drains the encoder: it runs without an input picture and may hand back a delayed
// one. One call yields at most one packet, so a draining caller has to repeat the call.
int encoder_send_frame(media_codec_context* ctx, zv_media_frame* frame,
                       media_codec_attach_data* attach) {
  k264encoder_private* p = priv(ctx);
  const k264_api* api = g_k264_api.load(std::memory_order_acquire);
  // A context that was not started, or was stopped since, has no handle.
  if (!api || !p->handle) return MEDIA_CODEC_ENOTOPEN;
  int rc;
  k264_picture_in* in_pic = nullptr;
  if (frame) {
    zv_frame_buffer buf{};
    rc = zv_media_frame_map(frame, &buf, ZV_FRAME_MAP_READ);
    if (rc != 0) {
      ZV_LOGE("'%s' map failed:%d", ctx->name, rc);
      return rc;
    }
    // Queued only once the frame can be encoded, so a failed map leaves no stale record.
    if (attach) {
      // The queue's reference is taken before the push and given back if the push fails, so the
      // caller's own reference is unaffected.
      media_codec_attach_data_ref(attach);
      int qrc = media_codec_timestamp_queue_push(ctx, static_cast<uint64_t>(frame->timestamp), attach);
      if (qrc != 0) {
        media_codec_attach_data_unref(attach);
        zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
        return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDELAYFULL, qrc, "'%s' queue full %d",
                                     ctx->name, qrc);
      }
    }
    in_pic = &p->in;
    // p->in is reused for each frame. Without clearing it, a frame with fewer than three planes
    // would keep plane pointers from an earlier one.
    std::memset(in_pic, 0, sizeof *in_pic);
    in_pic->pts = frame->timestamp;
    for (int i = 0; i < 3 && i < buf.planes; ++i) {
      in_pic->stride[i] = static_cast<int32_t>(buf.linesize[i]);
      in_pic->plane[i] = buf.data[i];
    }
    const zv_video_frame_desc& d = frame->desc.video;
    ZV_LOG(ZV_LOG_DEBUG, "'%s' src %ux%u stride:%u:%u:%u height:%u:%u:%u crop:%u:%u:%u:%u",
           ctx->name, d.width, d.height, buf.linesize[0], buf.linesize[1], buf.linesize[2],
           buf.rows[0], buf.rows[1], buf.rows[2], d.crop_left, d.crop_top, d.crop_right,
           d.crop_bottom);
    // Settings changed since the last frame are applied now, so they take effect from this frame
    // on.
    reconfig_encoder(ctx, api, p);
    rc = api->k264_encoder_encode(p->handle, in_pic, p->out);
    // in_pic points into the mapping, so the frame stays mapped until the encode call returns. rc
    // is tested only afterwards, so a failed encode is unmapped too.
    zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
  } else {
    rc = api->k264_encoder_encode(p->handle, nullptr, p->out);
  }
  if (rc < 0)
    return MEDIA_CODEC_SET_ERROR(ctx, false, MEDIA_CODEC_EENCODE, rc,
                                 "'%s' k264_encode_encode_after in_pic %p ret %d", ctx->name,
                                 static_cast<void*>(in_pic), rc);
  // The encoder has no picture to give back yet. The record stays in the queue until the picture
  // with its pts comes out.
  if (rc == 0) {
    ZV_LOG(ZV_LOG_DEBUG, "'%s' k264_encode_encode_after in_pic %p ret %d", ctx->name,
           static_cast<void*>(in_pic), rc);
    return MEDIA_CODEC_EAGAIN;
  }
  if (p->out->nal_count <= 0) {
    ZV_LOG(ZV_LOG_DEBUG, "'%s' i_nal 0", ctx->name);
    return MEDIA_CODEC_EAGAIN;
  }
  return encoder_output_packet(ctx, p);
}

zv_variant* encoder_get_option(media_codec_context*, const char**, int) { return nullptr; }
// encoder_open creates no per-context object, and encoder_stop frees what encoder_start made.
void encoder_close(media_codec_context*) {}

// The bounds are stored through the integer member for every type, so a float option cannot get a
// fractional range from this helper.
constexpr media_codec_option_desc row(const char* name, uint32_t type, size_t offset,
                                      media_codec_option_value def, int64_t min, int64_t max,
                                      const char* help) {
  return media_codec_field_option(name, type, static_cast<int32_t>(offset), {.i = min}, {.i = max},
                                  def, MEDIA_CODEC_OPT_WRITABLE, help);
}

constexpr media_codec_option_value i(int64_t v) { return {.i = v}; }
constexpr media_codec_option_value f(float v) { return {.f = v}; }
constexpr media_codec_option_value none() { return {.str = nullptr}; }

// Rows reach their fields by byte offset, so the type given in a row has to agree with the type of
// the field in k264encoder_private.
#define AT(member) offsetof(k264encoder_private, member)
constexpr int64_t kIntMax = 2147483647;
constexpr uint32_t kI4 = MEDIA_CODEC_OPT_INT32;
constexpr uint32_t kI12 = MEDIA_CODEC_OPT_INT;
constexpr uint32_t kF = MEDIA_CODEC_OPT_FLOAT;
constexpr uint32_t kS = MEDIA_CODEC_OPT_STRING;

// A default of -1 stands for not set: encoder_update_config tests such fields, keyint_min for one,
// and leaves the library's or preset's value alone. The row with a null name ends the table, so
// new rows go before it.
const media_codec_option_desc kPrivateOptions[] = {
    row("raw_params", kS, AT(raw_params), none(), 0, 0, "params"),
    row("iframe_qp_min", kI4, AT(iframe_qp_min), i(-1), 0, 0, "iframe_qp_min"),
    row("iframe_qp_max", kI4, AT(iframe_qp_max), i(-1), 0, 0, "iframe_qp_max"),
    row("aq", kI4, AT(aq), i(-1), 0, 0, "aq"),
    row("aq_strength", kF, AT(aq_strength), f(-1.0f), 0, 0, "aq_strength"),
    row("vbv", kI12, AT(vbv), i(1), -128, 127, "vbv toggle"),
    row("tune", kS, AT(tune), none(), 0, 0, "tune"),
    row("preset", kI12, AT(preset), i(-1), -1, kIntMax,
        "-1: ripping 0: placebo; 1:veryslow; 2: slower; 3: slow; 4: universal; 5 medium; 6: "
        "fast; 7: faster; 8: veryfast, 9: superfast, 10:ultrafast"),
    row("ip_factor", kF, AT(ip_factor), f(-1.0f), 0, 0, "f_ip_factor"),
    row("pb_factor", kF, AT(pb_factor), f(-1.0f), 0, 0, "f_pb_factor"),
    row("row_delay", kI4, AT(row_delay), i(-1), 0, 0, "row_delay"),
    row("lookahead_threads", kI4, AT(lookahead_threads), i(-1), 0, 0, "lookahead_threads"),
    row("keyint_min", kI12, AT(keyint_min), i(-1), -1, kIntMax, "keyint_min"),
    row("keyint_max", kI12, AT(keyint_max), i(-1), -1, kIntMax, "keyint_max"),
    row("mbtree", kI4, AT(mbtree), i(-1), 0, 0, "mbtree"),
    row("rate_tolerance", kF, AT(rate_tolerance), f(-1.0f), 0, 0, "rate_tolerance"),
    row("repeat_headers", kI12, AT(repeat_headers), i(1), 0, 0, "repeat_headers"),
    row("log_level", kI12, AT(log_level), i(2), 0, 0, "log_level"),
    row("memory_preference", kI12, AT(memory_preference), i(0), 0, kIntMax, "memory_preference"),
    row(nullptr, 0, 0, i(0), 0, 0, nullptr),
};
#undef AT

// The count leaves out the closing row, so 20 rows are reported as 19.
const media_codec_option_desc* encoder_get_private_options(void*, uint32_t* count) {
  if (count) *count = sizeof kPrivateOptions / sizeof kPrivateOptions[0] - 1;
  return kPrivateOptions;
}

}  // namespace

// send_packet is null because an encoder takes frames. receive is null as well, because
// encoder_output_packet delivers packets from within send_frame.
const media_codec_entry k264encoder_entry = {
    .name = "k264encoder",
    .next = nullptr,
    .private_size = sizeof(k264encoder_private),
    .media_kind = MEDIA_CODEC_KIND_VIDEO,
    .standard = MEDIA_CODEC_STANDARD_H264,
    .provider = 22,
    .flags = 0x3c,
    .caps = 0,
    .class_init = encoder_init,
    .class_uninit = encoder_uninit,
    .open = encoder_open,
    .send_packet = nullptr,
    .send_frame = encoder_send_frame,
    .receive = nullptr,
    .set_params = nullptr,
    .set_option = nullptr,
    .get_option = encoder_get_option,
    .start = encoder_start,
    .need_restart = nullptr,
    .stop = encoder_stop,
    .close = encoder_close,
    .flush = nullptr,
    .get_info = nullptr,
    .get_private_options = encoder_get_private_options,
    .spare = nullptr,
};

// The pointer goes stale once encoder_uninit has run, so it should not be kept beyond that.
const k264_api* k264encoder_api(void) { return g_k264_api.load(std::memory_order_acquire); }
