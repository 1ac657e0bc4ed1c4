// The transcoder's encoder: look-up, context, parameters and the output codec parameters.
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "bitstream/media_stream_parser.h"
#include "codec/media_codec_context.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace {

constexpr int kMediaVideo = 0;

struct preset_name {
  const char* name;
  int32_t number;
};

// The encoder's "preset" option is a number; these are the names its help text gives.
constexpr preset_name kPresetNames[] = {
    {"ripping", -1}, {"placebo", 0},   {"veryslow", 1}, {"slower", 2},
    {"slow", 3},     {"universal", 4}, {"medium", 5},   {"fast", 6},
    {"faster", 7},   {"veryfast", 8},  {"superfast", 9}, {"ultrafast", 10},
};

// Does nothing on purpose: the parser's frame only wraps bytes that belong to the output codec
// parameters, and freeing them here would leave those with a dangling extradata pointer.
void free_extradata_copy(void* opaque) { (void)opaque; }

// The level the SPS in the stream headers states; keeps *level when they do not parse.
void level_from_extradata(const uint8_t* data, uint32_t size, int* level) {
  // Best effort: a failure at any stage skips the rest, and what was created so far is still
  // released in reverse order, the frame before the parser is closed and freed.
  media_stream_parser* parser = media_stream_parser_create("extradata-parser", MEDIA_CODEC_STANDARD_H264);
  if (!parser) return;
  if (media_stream_parser_open(parser, nullptr) == 0) {
    media_stream_frame* frame = media_stream_frame_create(nullptr, data, size, free_extradata_copy);
    if (frame) {
      if (media_stream_parser_parse(parser, frame) == 0) {
        const media_stream_info* info = media_stream_parser_get_info(parser);
        // A level of 0 or below counts as not stated, so the encoder's own value stays.
        if (info && info->level > 0) *level = info->level;
      }
      media_stream_frame_unref(frame);
    }
    media_stream_parser_close(parser);
  }
  media_stream_parser_free(parser);
}

// Translates the codec framework's pixel format numbers to FFmpeg's, for example 9 to NV12. A
// number without a case becomes AV_PIX_FMT_NONE, which the caller stores without raising an error.
int av_pix_fmt_of(int32_t format) {
  switch (format) {
    case 6: return AV_PIX_FMT_YUV420P;
    case 7: return AV_PIX_FMT_YUV422P;
    case 8: return AV_PIX_FMT_YUV444P;
    case 9: return AV_PIX_FMT_NV12;
    default: return AV_PIX_FMT_NONE;
  }
}

// The getters say -1 for a value never set; FFmpeg's word for that is 2.
int or_unspecified(int32_t v) { return v < 0 ? 2 : v; }

}  // namespace

extern "C" {

// Works on the finished dictionary, in place: "veryfast" becomes the integer 8 under the same key.
// The comparison is exact, so "VeryFast" counts as unknown. Without a name nothing changes.
int transcoder_map_preset_name(zv_variant* dict) {
  const char* name = zv_variant_dict_get_string(dict, "preset", nullptr);
  if (!name) return 0;
  for (const preset_name& p : kPresetNames) {
    if (strcmp(p.name, name) == 0) {
      zv_variant_dict_set_int32(dict, "preset", p.number);
      return 0;
    }
  }
  // Read as a number the name would pick the slowest preset; the encoder's default stands.
  ZV_LOGGER_W("unknown preset '%s', the encoder's default is used", name);
  zv_variant_dict_remove(dict, "preset");
  return 0;
}

// Reads the values back from the encoder instead of from the request, so enc has to be open
// already. t->codecpar is set at the very end, and a failure leaves it as it was.
int transcoder_make_codec_parameters(carvo_transcoder_input* t, media_codec_context* enc) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return CARVO_ENOMEM;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = media_codec_video_get_width(enc);
  par->height = media_codec_video_get_height(enc);
  par->profile = media_codec_video_get_profile(enc);
  par->level = media_codec_video_get_level(enc);
  par->field_order = AV_FIELD_PROGRESSIVE;
  par->format = av_pix_fmt_of(media_codec_video_get_pixel_format(enc));
  // A range of 2 is full range; any other answer, including -1 for never set, is written as
  // limited range.
  par->color_range = media_codec_video_get_color_range(enc) == 2 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  par->color_primaries = (AVColorPrimaries)or_unspecified(media_codec_video_get_color_primaries(enc));
  par->color_trc = (AVColorTransferCharacteristic)or_unspecified(media_codec_video_get_color_transfer(enc));
  par->color_space = (AVColorSpace)or_unspecified(media_codec_video_get_color_matrix(enc));
  uint32_t size = 0;
  const uint8_t* extra = media_codec_get_extradata(enc, &size);
  // An encoder without stream headers is not an error: extradata stays null and the level is the
  // one the getter gave.
  if (extra && size > 0) {
    // FFmpeg's readers may look past the end: the padding they expect is zeroed.
    auto* copy = static_cast<uint8_t*>(zv_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) {
      avcodec_parameters_free(&par);
      return CARVO_ENOMEM;
    }
    memcpy(copy, extra, size);
    par->extradata = copy;
    par->extradata_size = (int)size;
    // Has to come after par->level is filled from the encoder, since that value is the fallback
    // when the headers give no level.
    level_from_extradata(copy, size, &par->level);
  }
  t->codecpar = par;
  return 0;
}

// Early returns free nothing they have stored in t: the context stays in t->encoder for the
// release of the whole input. The dictionary is local and is dropped here.
int transcoder_open_encoder(carvo_transcoder_input* t, carvo_input* source) {
  const media_codec_entry* entry =
      media_codec_find_encoder((uint32_t)transcoder_encoder_provider(t), MEDIA_CODEC_STANDARD_H264);
  if (!entry) {
    ZV_LOGGER_E("Failed to find encoder");
    return AVERROR_ENCODER_NOT_FOUND;
  }
  t->encoder = media_codec_context_alloc("encoder", entry, t->use_subprocess != 0);
  if (!t->encoder) {
    ZV_LOGGER_E("Failed to allocate the encoder context");
    return CARVO_ENODATA;
  }
  AVCodecParameters* par = nullptr;
  int r = source->get_codec_parameters(source, kMediaVideo, &par);
  if (r != 0) return r;
  // A source may report success and still give no parameters; the colour fields below are read
  // through this pointer, so null stops here.
  if (!par) return CARVO_EMISSING;
  AVRational tb = {0, 0};
  r = source->get_time_base(source, kMediaVideo, &tb);
  if (r != 0) return r;
  ZV_LOGGER_I("time base %d/%d", tb.num, tb.den);
  transcoder_source_color color = {par->color_range, par->color_space, par->color_primaries,
                                   par->color_trc};
  zv_variant* dict = transcoder_encoder_dict(t, tb, &color);
  if (!dict) return CARVO_ENOMEM;
  // Must run after the dictionary is complete, because encoder_params are laid over the preset's
  // keys and may bring a "preset" name of their own, and before the encoder receives it.
  transcoder_map_preset_name(dict);
  media_codec_set_params(t->encoder, dict);
  zv_variant_unref(dict);
  r = media_codec_open(t->encoder, nullptr);
  if (r < 0) {
    ZV_LOGGER_E("Cannot open video encoder");
    return r;
  }
  // Runs after the open succeeded, as it queries the running encoder. A negative m wins, for
  // example -5 when memory runs out; otherwise the open's own non-negative code is returned.
  int m = transcoder_make_codec_parameters(t, t->encoder);
  return m < 0 ? m : r;
}

}  // extern "C"
