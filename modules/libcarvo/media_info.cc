/*
 * Opens a media file through FFmpeg, lets it probe the streams, and turns what it finds into a
 * nested dictionary: duration and bit rate of the whole file at the top, with a "video" and an
 * "audio" dictionary beneath, each built by its own helper. A file without a stream of one type
 * simply lacks that key. The finished dictionary passes to the caller, while a failure returns an
 * error code and leaves the caller's pointer null.
 */
#include "modules/libcarvo/media_info.h"

#include <cerrno>

#include "base/zv_logger.h"
#include "base/zv_time.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/ffcompat.h"

namespace {

// FFmpeg's 64-bit values cut to the dictionary's 32 bits; an unknown one is 0.
int32_t known_or_zero(int64_t v) { return v == AV_NOPTS_VALUE ? 0 : static_cast<int32_t>(v); }

// Returns a new dictionary that the caller must release, or null when there is no memory for it.
zv_variant* describe_video(const AVStream* st) {
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  const AVCodecParameters* par = st->codecpar;
  zv_variant_dict_set_int32(d, "width", par->width);
  zv_variant_dict_set_int32(d, "height", par->height);
  const AVRational fr = st->avg_frame_rate;
  // FFmpeg reports an unknown rate as 0/0, so the zero denominator is caught before dividing. A
  // rate of 30000/1001 comes out as about 29.97.
  zv_variant_dict_set_float(d, "frame-rate",
                            fr.den == 0 ? 0.0f : static_cast<float>(fr.num) / static_cast<float>(fr.den));
  zv_variant_dict_set_int32(d, "bit-rate", static_cast<int32_t>(par->bit_rate));
  // This duration counts ticks of the stream's own time base, unlike the milliseconds at the top
  // level: ten seconds in a 1/90000 base give 900000.
  zv_variant_dict_set_int32(d, "duration", known_or_zero(st->duration));
  // Any other codec leaves the "codec" key out, so a reader must cope with its absence.
  if (par->codec_id == AV_CODEC_ID_H264) zv_variant_dict_set_string(d, "codec", "H264");
  else if (par->codec_id == AV_CODEC_ID_HEVC) zv_variant_dict_set_string(d, "codec", "H265");
  return d;
}

zv_variant* describe_audio(const AVStream* st) {
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  const AVCodecParameters* par = st->codecpar;
  zv_variant_dict_set_int32(d, "sample-rate", par->sample_rate);
  zv_variant_dict_set_int32(d, "channels", carvo_codecpar_channels(par));
  zv_variant_dict_set_int32(d, "bit-rate", static_cast<int32_t>(par->bit_rate));
  zv_variant_dict_set_int32(d, "duration", known_or_zero(st->duration));
  return d;
}

}  // namespace

extern "C" int carvo_media_info(const char* path, zv_variant** info) {
  if (info) *info = nullptr;  // no stale dictionary survives a failure
  if (!path || !info) {
    ZV_LOGGER_E("Invalid argument '%p'", path ? static_cast<const void*>(info) : static_cast<const void*>(path));
    return CARVO_EINVAL;
  }
  const uint64_t start = zv_time_ms();

  AVFormatContext* raw = nullptr;
  int ret = carvo_ff::open_input(&raw, path, nullptr);
  if (ret == AVERROR(ENOMEM)) return CARVO_ENOMEM;
  if (ret < 0) {
    ZV_LOGGER_E("Failed to open file ret %d:'%s'", ret, carvo_ff::err_text(ret).text);
    return CARVO_EFAIL;
  }
  // From here on the smart pointer owns the input, so the early returns below need no cleanup of
  // their own.
  carvo_ff::input_ptr fc(raw);
  ZV_LOGGER_I("open file cost %ums", static_cast<unsigned>(zv_time_ms() - start));

  ret = avformat_find_stream_info(fc.get(), nullptr);
  if (ret < 0) {
    ZV_LOGGER_E("Retrieve stream info failed ret %d:'%s'", ret, carvo_ff::err_text(ret).text);
    return CARVO_EFAIL;
  }

  zv_variant* dict = zv_variant_new_dict();
  if (!dict) return CARVO_ENOMEM;
  for (unsigned i = 0; i < fc->nb_streams; i++) {
    const AVStream* st = fc->streams[i];
    const char* key = nullptr;
    zv_variant* sub = nullptr;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      key = "video";
      sub = describe_video(st);
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      key = "audio";
      sub = describe_audio(st);
    }
    if (!sub) continue;  // another media type, or no memory for its description
    zv_variant_dict_set(dict, key, sub);  // a later stream of the same type replaces it
    // Drops only the local reference; the dictionary keeps the description alive.
    zv_variant_unref(sub);
  }
  // FFmpeg's microseconds truncated toward zero; unknown (a raw stream) is 0.
  zv_variant_dict_set_int32(dict, "duration",
                            fc->duration == AV_NOPTS_VALUE ? 0 : static_cast<int32_t>(fc->duration / 1000));
  zv_variant_dict_set_int32(dict, "bit-rate", static_cast<int32_t>(fc->bit_rate));
  *info = dict;
  return 0;
}
