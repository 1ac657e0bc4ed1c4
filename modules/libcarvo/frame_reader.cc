// The frame reader's life: open over an input, the decoder and the processor, the info
// dictionary, the transcoder's cover and sync bounds, and close. Reading lives in
// frame_reader_read.cc.
#include "modules/libcarvo/frame_reader.h"

#include <memory>

#include "base/zv_alloc.h"
#include "base/zv_logger.h"
#include "codec/ff_h264decoder.h"
#include "codec/media_codec_context.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/common_frame.h"
#include "modules/libcarvo/libcarvo_input.h"

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace {

// Builds a reader over an input and takes it down again. Opening runs in a fixed order: open the
// input, pick the grid rate, map the codec, open the decoder, then create the frame-rate processor
// unless alignment is off. A step that fails returns its code and leaves what was built in the
// reader, where the close function finds it. The later calls read the input's parameters afresh or
// hand covers and bounds to the processor.
constexpr int kVideo = AVMEDIA_TYPE_VIDEO;

// Success with a null pointer is turned into CARVO_EMISSING, so a caller that sees no negative
// code can dereference *out. The parameters remain the input's; nothing here frees them.
int codec_parameters(carvo_input* in, AVCodecParameters** out) {
  *out = nullptr;
  if (!in->get_codec_parameters) return CARVO_EMISSING;
  int ret = in->get_codec_parameters(in, kVideo, out);
  if (ret < 0) return ret;
  return *out ? 0 : CARVO_EMISSING;
}

// Without the callback *out is not written, which is why callers start from 0/0 and test the code
// first.
int time_base(carvo_input* in, AVRational* out) {
  if (!in->get_time_base) return CARVO_EMISSING;
  return in->get_time_base(in, kVideo, out);
}

// Owns the entry list that media_codec_find_decoders hands out.
struct entry_list_freer {
  void operator()(media_codec_entry* list) const { media_codec_list_free(list); }
};
using entry_list_ptr = std::unique_ptr<media_codec_entry, entry_list_freer>;

struct variant_unref {
  void operator()(zv_variant* v) const { zv_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<zv_variant, variant_unref>;

// Needs r->input and r->codec_fourcc set and the decoder entries registered. A context that was
// allocated but failed to open stays in r->decoder for carvo_frame_reader_close to free.
int open_decoder(carvo_frame_reader* r) {
  AVCodecParameters* par = nullptr;
  int ret = codec_parameters(r->input, &par);
  if (ret < 0) return ret;
  // The list is freed when this function returns, so it is still there during media_codec_open but
  // not for the reader's later use of the decoder.
  entry_list_ptr entries(media_codec_find_decoders(r->codec_fourcc));
  if (!entries) {
    ZV_LOGGER_E("Failed to find decoder for stream");
    return CARVO_EDECODER;
  }
  r->decoder = media_codec_context_alloc("decoder", entries.get(), false);
  if (!r->decoder) {
    ZV_LOGGER_E("Failed to allocate the decoder context for stream");
    return CARVO_ENOMEM;
  }
  AVRational tb{0, 0};
  ret = time_base(r->input, &tb);
  if (ret < 0) return ret;
  variant_ptr params(zv_variant_new_dict());
  if (!params) return CARVO_ENOMEM;
  zv_variant_dict_set_int32(params.get(), "stream_decode_enabled", 0);
  zv_variant_dict_set_int32(params.get(), "log_enabled", 0);
  // The decoder gets the same time base that init later gives the processor, so frame timestamps
  // need no conversion between the two.
  zv_variant_dict_set_int32(params.get(), "timebase_den", tb.den);
  zv_variant_dict_set_int32(params.get(), "timebase_num", tb.num);
  zv_variant_dict_set_int32(params.get(), "width", par->width);
  zv_variant_dict_set_int32(params.get(), "height", par->height);
  ret = media_codec_open(r->decoder, params.get());
  if (ret < 0) {
    ZV_LOGGER_E("Failed to open decoder for stream %d", ret);
    // The codec's own code is only logged; callers see one code for any failure to open.
    return CARVO_EDECODER;
  }
  return 0;
}

// The grid rate: the caller's "frame-rate" when given, else the input's, capped at 60.
int choose_fps(carvo_frame_reader* r, zv_variant* params) {
  // Presence is tested apart from the value: a missing key and an explicit 0 both read as 0, but
  // the first falls through to the input's rate and the second is refused.
  const bool given = params && zv_variant_dict_has(params, CARVO_FRAME_READER_KEY_FRAME_RATE);
  const int32_t asked =
      given ? zv_variant_dict_get_int32(params, CARVO_FRAME_READER_KEY_FRAME_RATE, 0) : 0;
  // Beyond the bound the grid's products overflow and a repeat per grid point would
  // flood the host; a rate of 0 or below is no grid at all. Without the key the input's
  // rate is taken.
  if (given && (asked <= 0 || asked > CARVO_FRAME_READER_MAX_FPS)) {
    ZV_LOGGER_E("frame-rate %d out of range 1..%d", asked, CARVO_FRAME_READER_MAX_FPS);
    return CARVO_EINVAL;
  }
  if (asked > 0) {
    r->fps = asked;
    return 0;
  }
  if (!r->input->get_frame_rate) return CARVO_EMISSING;
  AVRational rate{0, 0};
  int ret = r->input->get_frame_rate(r->input, &rate);
  if (ret < 0) return ret;
  // Refused before any division: a zero or negative term is no rate at all.
  if (rate.num <= 0 || rate.den <= 0) {
    ZV_LOGGER_E("no frame rate");
    return CARVO_EMISSING;
  }
  // Compared as a double so the fraction counts: 60000/1001 is 59.94 and stays, while 120/1
  // becomes 60/1.
  if (static_cast<double>(rate.num) / rate.den > CARVO_FRAME_READER_MAX_INPUT_FPS)
    rate = AVRational{CARVO_FRAME_READER_MAX_INPUT_FPS, 1};
  ZV_LOGGER_I("fps %.2f", static_cast<double>(rate.num) / rate.den);
  // Integer division, as the grid takes whole frames per second: 30000/1001 gives 29, although the
  // log line above shows 29.97.
  r->fps = rate.num / rate.den;
  return 0;
}

int init(carvo_frame_reader* r, carvo_input* input, zv_variant* params) {
  int ret = carvo_input_open(input);
  if (ret < 0) {
    ZV_LOGGER_E("input open failed %d", ret);
    return ret;
  }
  // Taken only once the input is open, so after a failed open r->input is still null.
  r->input = carvo_input_ref(input);
  AVCodecParameters* par = nullptr;
  ret = codec_parameters(r->input, &par);
  if (ret < 0) return ret;
  // Alignment is on unless the caller sets the key to 0; null params count as no keys at all.
  r->align_fps = params ? zv_variant_dict_get_int32(params, CARVO_FRAME_READER_KEY_ALIGN_FPS, 1) : 1;
  ret = choose_fps(r, params);
  if (ret < 0) return ret;
  r->pixel_format =
      params ? zv_variant_dict_get_int32(params, CARVO_FRAME_READER_KEY_PIXEL_FORMAT, -1) : -1;
  r->codec_fourcc = carvo_codec_fourcc(par->codec_id);
  // The fourcc 'none' stands for a codec without a mapping, so it is refused before any decoder
  // lookup.
  if (r->codec_fourcc == CARVO_FOURCC('n', 'o', 'n', 'e')) {
    ZV_LOGGER_E("input unsupported");
    return CARVO_EKIND;
  }
  // Already registered is fine: the registry lives as long as the process.
  media_codec_register(&ff_png_decoder_entry);
  media_codec_register(&ff_h264decoder_entry);
  // Must follow the registrations above, because the decoder is looked up by fourcc among the
  // registered entries.
  ret = open_decoder(r);
  if (ret < 0) {
    ZV_LOGGER_E("Failed to open decoder %d", ret);
    return ret;
  }
  // The processor then stays null, and that null is what the other functions test: reads hand out
  // decoded frames directly and sync bounds are ignored.
  if (!r->align_fps) return 0;
  AVRational tb{0, 0};
  ret = time_base(r->input, &tb);
  if (ret < 0) return ret;
  ZV_LOGGER_I("time base %d/%d", tb.num, tb.den);
  // The grid counts in the input's time base. The final 0 selects media frames, which is what the
  // decoder delivers, rather than AVFrames.
  return frame_rate_processor_create(&r->processor, zv_logger_default(), r->fps, tb, 0);
}

// Keeps the low 32 bits, so a negative value is stored as a large one: -1 becomes 4294967295.
void set_u32(zv_variant* dict, const char* key, int64_t value) {
  zv_variant_dict_set_uint32(dict, key, static_cast<uint32_t>(value));
}

}  // namespace

extern "C" {

// On any failure *reader is null, provided reader itself is not, so the caller has nothing to
// close.
int carvo_frame_reader_open(carvo_frame_reader** reader, carvo_input* input, zv_variant* params) {
  ZV_LOGGER_E("carvo frame reader open called %p %p %p", static_cast<void*>(reader),
              static_cast<void*>(input), static_cast<void*>(params));
  if (!reader || !input) {
    if (reader) *reader = nullptr;
    return CARVO_EINVAL;
  }
  *reader = nullptr;
  // The zeroed memory matters: close can run after any failed step because whatever was not
  // reached is still null.
  auto* r = static_cast<carvo_frame_reader*>(zv_mallocz(sizeof(carvo_frame_reader)));
  if (!r) return CARVO_ENOMEM;
  int ret = init(r, input, params);
  if (ret < 0) {
    carvo_frame_reader_close(&r);
    return ret;
  }
  *reader = r;
  return 0;
}

// Returns a new dictionary that the caller releases. "frame-rate" is the chosen grid rate, not the
// input's exact one. The size or the time base is left out when the input cannot give it, so check
// for those keys.
zv_variant* carvo_frame_reader_get_info(carvo_frame_reader* reader) {
  if (!reader) return nullptr;
  zv_variant* info = zv_variant_new_dict();
  if (!info) return nullptr;
  set_u32(info, "frame-rate", reader->fps);
  AVCodecParameters* par = nullptr;
  if (codec_parameters(reader->input, &par) == 0) {
    set_u32(info, "width", par->width);
    set_u32(info, "height", par->height);
  }
  AVRational tb{0, 0};
  if (time_base(reader->input, &tb) == 0) {
    set_u32(info, "timebase-num", tb.num);
    set_u32(info, "timebase-den", tb.den);
  }
  return info;
}

// Also serves as the clean-up of a half-built reader. The caller's pointer is cleared first, so a
// second call through it does nothing. The decoder is closed before its context is freed, and the
// reader's memory goes last because the other calls still use its fields.
void carvo_frame_reader_close(carvo_frame_reader** reader) {
  if (!reader || !*reader) return;
  carvo_frame_reader* r = *reader;
  *reader = nullptr;
  if (r->decoder) {
    media_codec_close(r->decoder);
    media_codec_context_free(r->decoder);
  }
  carvo_input_close(&r->input);
  frame_rate_processor_destroy(&r->processor);
  zv_free(r);
}

// The new format is written into the caller's own frame, keeping only its base, and it stays
// changed even if the processor then refuses the cover.
int frame_reader_set_cover(carvo_frame_reader* reader, zv_media_frame* frame) {
  if (!reader) return CARVO_EFAIL;
  if (!frame) return frame_rate_processor_set_cover(reader->processor, nullptr);
  AVCodecParameters* par = nullptr;
  int ret = codec_parameters(reader->input, &par);
  if (ret < 0) return ret;
  // The cover is shown as part of the stream: it takes the stream's colour description.
  frame->desc.video.format =
      carvo_color_space_from_par(zv_pixel_format_get_base(frame->desc.video.format), par);
  // The processor takes over the reference it is given, so it gets an extra one and the caller's
  // stays valid.
  zv_media_frame* ref = zv_media_frame_ref(frame);
  ret = frame_rate_processor_set_cover(reader->processor, ref);
  // On failure the processor has not taken the reference, so it is given back here or the frame
  // would leak.
  if (ret < 0) zv_media_frame_unref(ref);
  return ret;
}

// The pts is in the time_base passed along, which need not be the input's; the processor converts
// it. The parameter hides this file's time_base function.
void frame_reader_set_sync_pts_min(carvo_frame_reader* reader, int64_t pts, AVRational time_base) {
  if (reader && reader->processor)
    frame_rate_processor_set_sync_pts_min(reader->processor, pts, time_base);
}

// Like the minimum, dropped without a word when the reader has no processor.
void frame_reader_set_sync_pts_max(carvo_frame_reader* reader, int64_t pts, AVRational time_base) {
  if (reader && reader->processor)
    frame_rate_processor_set_sync_pts_max(reader->processor, pts, time_base);
}

}  // extern "C"
