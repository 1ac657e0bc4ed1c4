// The transcoder input's creation, its operations table, opening and release.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "codec/k264encoder.h"
#include "codec/media_codec_context.h"
#include "codec/video_process.h"
#include "media/zv_pixel_format.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/common_frame.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

constexpr int kMediaVideo = 0;
// Scale qualities of the video process: bilinear for content_type 1, box for the rest.
constexpr uint32_t kQualityBilinear = 2;
constexpr uint32_t kQualityBox = 3;
constexpr uint32_t kFitInside = 2;

// The cast holds only while head is the first member of carvo_transcoder_input, since callers are
// given the address of head as their handle.
carvo_transcoder_input* tc(carvo_input* in) { return reinterpret_cast<carvo_transcoder_input*>(in); }

// The frame reader exists only once transcoder_open has made it; a bound set earlier is dropped
// without an error.
void tc_set_sync_pts_min(carvo_input* in, int64_t pts, AVRational tb) {
  carvo_transcoder_input* t = tc(in);
  if (t->frame_reader) frame_reader_set_sync_pts_min(t->frame_reader, pts, tb);
}

void tc_set_sync_pts_max(carvo_input* in, int64_t pts, AVRational tb) {
  carvo_transcoder_input* t = tc(in);
  if (t->frame_reader) frame_reader_set_sync_pts_max(t->frame_reader, pts, tb);
}

// The source's result is passed on: a failed source must not leave the caller with a time
// base that was never written.
int tc_get_time_base(carvo_input* in, int media_type, AVRational* out) {
  carvo_input* src = tc(in)->source;
  if (!src || !src->get_time_base) return CARVO_EMISSING;
  return src->get_time_base(src, media_type, out);
}

// Succeeds even before transcoder_open has settled the rate, so the value means something only
// after a successful open.
int tc_get_frame_rate(carvo_input* in, AVRational* out) {
  if (out) *out = tc(in)->frame_rate;
  return 0;
}

// Lends the transcoder's own parameters. The caller must not free them, and they end with
// transcoder_release.
int tc_get_codec_parameters(carvo_input* in, int media_type, AVCodecParameters** out) {
  (void)media_type;
  if (out) *out = tc(in)->codecpar;
  return 0;
}

// Gives the caller a copy to release with zv_free. Both outputs are cleared first, so an encoder
// without extradata yields success with null and 0, while a missing encoder is a failure.
int tc_get_extradata(carvo_input* in, int media_type, uint8_t** data, uint32_t* size) {
  (void)media_type;
  carvo_transcoder_input* t = tc(in);
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!t->encoder) return CARVO_EFAIL;
  uint32_t n = 0;
  const uint8_t* extra = media_codec_get_extradata(t->encoder, &n);
  if (!extra || n == 0) return 0;
  auto* copy = static_cast<uint8_t*>(zv_malloc(n));
  if (!copy) return CARVO_ENOMEM;
  memcpy(copy, extra, n);
  // A caller that asks only for the size gets no pointer, so the copy has to be freed here.
  if (data) *data = copy;
  else zv_free(copy);
  if (size) *size = n;
  return 0;
}

int tc_get_media_type(carvo_input* in) {
  (void)in;
  return kMediaVideo;
}

void tc_destroy(carvo_input* in) {
  carvo_transcoder_input* t = tc(in);
  transcoder_release(t);
  zv_free(t);
}

// Ends the source only; the encoder, the frame reader and the other resources stay until
// tc_destroy.
void tc_close(carvo_input* in) { carvo_input_end(tc(in)->source); }

// Size and position describe the source, not the encoded output, and are 0 when the source lacks
// the operation.
int64_t tc_get_size(carvo_input* in) {
  carvo_input* src = tc(in)->source;
  return src && src->get_size ? src->get_size(src) : 0;
}

int64_t tc_get_position(carvo_input* in) {
  carvo_input* src = tc(in)->source;
  return src && src->get_position ? src->get_position(src) : 0;
}

uint8_t tc_is_growing(carvo_input* in) { return carvo_input_is_growing(tc(in)->source); }

int tc_open(carvo_input* in) { return transcoder_open(tc(in)); }

int tc_read_packet(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out) {
  return transcoder_read_packet(tc(in), media_type, out, pts_out);
}

void tc_cancel(carvo_input* in) { transcoder_cancel(tc(in)); }

// rewind stays empty: a transcoder is read once.
void set_operations(carvo_input* h) {
  h->open = tc_open;
  h->read_packet = tc_read_packet;
  h->set_sync_pts_min = tc_set_sync_pts_min;
  h->set_sync_pts_max = tc_set_sync_pts_max;
  h->get_time_base = tc_get_time_base;
  h->get_frame_rate = tc_get_frame_rate;
  h->get_codec_parameters = tc_get_codec_parameters;
  h->get_extradata = tc_get_extradata;
  h->get_media_type = tc_get_media_type;
  h->destroy = tc_destroy;
  h->cancel = tc_cancel;
  h->close = tc_close;
  h->get_size = tc_get_size;
  h->get_position = tc_get_position;
  h->is_growing = tc_is_growing;
  h->rewind = nullptr;
}

// The size bounds: scanned for a complete source, the stream's own size for a growing one.
int measure_source(carvo_transcoder_input* t, const AVCodecParameters* par) {
  if (carvo_input_is_growing(t->source)) {
    // Equal bounds make choose_output_size settle on the stream's own size: a growing 1280x720
    // source gives 1280x720.
    t->min_size = t->max_size = zv_size_make(par->width, par->height);
    t->min_fps = t->max_fps = 0;
    return 0;
  }
  return transcoder_scan_input(t);
}

// Output size: the bounding box of every picture; the stream's size when nothing parsed.
void choose_output_size(carvo_transcoder_input* t, const AVCodecParameters* par) {
  int32_t w = transcoder_size_width(t->max_size), h = transcoder_size_height(t->max_size);
  // One bad dimension discards both, so width and height always come from the same place.
  if (w <= 0 || h <= 0) {
    w = par->width;
    h = par->height;
  }
  // A negative size becomes 0, which transcoder_open refuses; a bare cast would turn -1 into
  // 4294967295.
  t->output_width = w > 0 ? (uint32_t)w : 0;
  t->output_height = h > 0 ? (uint32_t)h : 0;
}

// The cover at the output size, handed to the frame reader; the FFmpeg frame stays when it
// cannot be converted (the release frees it).
void hand_over_cover(carvo_transcoder_input* t) {
  if (!t->cover) return;
  zv_media_frame* f =
      carvo_avframe_to_video_frame(t->cover, t->output_width, t->output_height, ZV_PIX_FMT_I420);
  if (!f) {
    ZV_LOGGER_E("cover convert failed");
    return;
  }
  transcoder_apply_crops(t, f);
  int r = frame_reader_set_cover(t->frame_reader, f);
  // A refused cover is only logged, and opening goes on without it.
  if (r < 0) ZV_LOGGER_E("set cover failed %d", r);
  zv_media_frame_unref(f);
  av_frame_free(&t->cover);
}

}  // namespace

extern "C" {

// Creates the transcoder without opening the source; transcoder_open does that later. The
// structure starts zeroed, which lets transcoder_release clean up one that is only partly filled.
int carvo_transcoder_input_open(carvo_input** input, carvo_input* source, zv_variant* params) {
  ZV_LOGGER_E("carvo transcoder input open called %p %p %p", (void*)input,
         (void*)source, (void*)params);
  if (!input) return CARVO_EINVAL;
  *input = nullptr;
  if (!source) return CARVO_EINVAL;
  auto* t = static_cast<carvo_transcoder_input*>(zv_mallocz(sizeof(carvo_transcoder_input)));
  if (!t) return CARVO_ENODATA;
  carvo_input_init(&t->head);
  t->head.kind = CARVO_INPUT_KIND_TRANSCODER;
  set_operations(&t->head);
  int r = transcoder_parse_params(t, params);
  int32_t fps = 0;
  // Called only to validate, so a bad rate is refused at creation; the value itself is read again
  // on opening. A result of 1 is a success too, hence the test for negative values below.
  if (r >= 0) r = transcoder_caller_frame_rate(t, &fps);
  if (r < 0) {
    transcoder_release(t);
    zv_free(t);
    return r;
  }
  // The reference is taken last, so a failed creation leaves the caller's source as it was.
  t->source = carvo_input_ref(source);
  *input = &t->head;
  return 0;
}

// Returns 1 with the rate when the caller gave one, 0 when the key is absent, and an error when it
// is out of range. A "frame-rate" of 30 gives 1 and 30, whereas an explicit 0 is refused rather
// than treated as absent.
int transcoder_caller_frame_rate(const carvo_transcoder_input* t, int32_t* fps) {
  *fps = 0;
  if (!t->params || !zv_variant_dict_has(t->params, "frame-rate")) return 0;
  int32_t v = zv_variant_dict_get_int32(t->params, "frame-rate", 0);
  if (v <= 0 || v > CARVO_TRANSCODER_MAX_FPS) {
    ZV_LOGGER_E("frame-rate %d is invalid, expect 1..%d", v, CARVO_TRANSCODER_MAX_FPS);
    return CARVO_EINVAL;
  }
  *fps = v;
  return 1;
}

// Writes the crops into the frame's description only; the pixels are untouched. transcoder_open
// checks the crops against the output size before the cover gets them.
void transcoder_apply_crops(const carvo_transcoder_input* t, zv_media_frame* frame) {
  zv_video_frame_desc& d = frame->desc.video;
  d.crop_left = (uint32_t)t->crop_left;
  d.crop_top = (uint32_t)t->crop_top;
  d.crop_right = (uint32_t)t->crop_right;
  d.crop_bottom = (uint32_t)t->crop_bottom;
}

void setup_subprocess_env(carvo_transcoder_input* t) {
  if (!t->use_subprocess) return;
  // This build has no codec host: the encoder runs in this process.
  ZV_LOGGER_W("codec host not available, encoding in process");
  // With the flag cleared, opening again does not repeat the warning.
  t->use_subprocess = 0;
}

// The order matters: the source's parameters give the size, the size is needed for the video
// process and the crop check, and the frame rate goes to the reader, which must exist before the
// cover is handed over. The encoder comes last. A failure midway leaves the finished pieces in t
// for transcoder_release.
int transcoder_open(carvo_transcoder_input* t) {
  if (!t || !t->source) return CARVO_EINVAL;
  int r = carvo_input_open(t->source);
  if (r != 0) return r;
  // Borrowed from the source, so it is not freed here.
  AVCodecParameters* par = nullptr;
  r = t->source->get_codec_parameters(t->source, kMediaVideo, &par);
  if (r != 0) return r;
  if (!par) return CARVO_EMISSING;
  t->source_fourcc = carvo_codec_fourcc(par->codec_id);
  if (t->source_fourcc == MEDIA_CODEC_STANDARD_NONE) {
    ZV_LOGGER_E("input unsupported");
    return CARVO_EKIND;
  }
  r = measure_source(t, par);
  if (r != 0) return r;
  choose_output_size(t, par);
  if (t->output_width == 0 || t->output_height == 0) {
    ZV_LOGGER_E("no picture size");
    return CARVO_EMISSING;
  }
  // Created with the final output size, so every picture the scan saw fits inside it.
  video_process_destroy(t->process);
  t->process = video_process_create(t->output_width, t->output_height);
  if (!t->process) return CARVO_ENOMEM;
  video_process_set_mode(t->process, kFitInside);
  video_process_set_scale_quality(t->process, t->content_type == 1 ? kQualityBilinear : kQualityBox);
  r = transcoder_check_crops(t, t->output_width, t->output_height);
  if (r != 0) return r;

  int32_t caller_fps = 0;
  r = transcoder_caller_frame_rate(t, &caller_fps);
  if (r < 0) return r;
  AVRational rate = {0, 0};
  // A rate from the caller wins outright, and the source is then not even asked for its own.
  if (r == 1) {
    rate = AVRational{caller_fps, 1};
    ZV_LOGGER_I("fps %.2f", (double)caller_fps);
  } else {
    AVRational source_rate = {0, 0};
    r = t->source->get_frame_rate(t->source, &source_rate);
    if (r != 0) return r;
    r = transcoder_output_frame_rate(t, source_rate, &rate);
    if (r != 0) return r;
  }
  // Read by a cancel from the stopping thread.
  std::atomic_ref<int>(t->frame_rate.den).store(rate.den, std::memory_order_relaxed);
  std::atomic_ref<int>(t->frame_rate.num).store(rate.num, std::memory_order_relaxed);

  // The reader gets a clone because its "frame-rate" is overwritten below. Written into t->params,
  // the computed rate would look like the caller's choice the next time
  // transcoder_caller_frame_rate reads it.
  zv_variant* reader_params = zv_variant_clone(t->params);
  if (!reader_params) return CARVO_ENOMEM;
  // The reader takes whole frames per second: integer division would make 30000/1001 into 29,
  // while t->frame_rate keeps the exact fraction.
  zv_variant_dict_set_int32(reader_params, "frame-rate", t->frame_rate.num / t->frame_rate.den);
  // Closes the reader of an earlier open, which would otherwise leak when the pointer is replaced.
  carvo_frame_reader_close(&t->frame_reader);
  r = carvo_frame_reader_open(&t->frame_reader, t->source, reader_params);
  zv_variant_unref(reader_params);
  if (r != 0) return r;

  hand_over_cover(t);
  r = media_codec_register(&k264encoder_entry);
  // The same entry is registered on each open, so "already there" is expected. Other failures only
  // warn, and opening the encoder decides the result.
  if (r != 0 && r != MEDIA_CODEC_EEXIST) ZV_LOGGER_W("register encoder failed %d", r);
  setup_subprocess_env(t);
  r = transcoder_open_encoder(t, t->source);
  if (r < 0) ZV_LOGGER_E("Failed to open encoder %d", r);
  return r;
}

// Frees what the transcoder holds but not the structure itself, which tc_destroy or the failed
// creation frees afterwards. Members may still be null, and pointers are cleared so that nothing
// is released twice.
void transcoder_release(carvo_transcoder_input* t) {
  if (!t) return;
  if (t->encoder) {
    media_codec_close(t->encoder);
    media_codec_context_free(t->encoder);
    t->encoder = nullptr;
  }
  // Gives back the reference taken at creation.
  carvo_input_close(&t->source);
  zv_free(t->preset);
  t->preset = nullptr;
  zv_variant_unref(t->params);
  t->params = nullptr;
  zv_variant_unref(t->encoder_params);
  t->encoder_params = nullptr;
  if (t->codecpar) {
    // The extradata is the library's own copy, not FFmpeg's.
    zv_free(t->codecpar->extradata);
    // Must be cleared before avcodec_parameters_free, which frees any extradata it still finds and
    // would release the same buffer a second time.
    t->codecpar->extradata = nullptr;
    t->codecpar->extradata_size = 0;
    avcodec_parameters_free(&t->codecpar);
  }
  carvo_frame_reader_close(&t->frame_reader);
  av_frame_free(&t->cover);
  video_process_destroy(t->process);
  t->process = nullptr;
}

}  // extern "C"
