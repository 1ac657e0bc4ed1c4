// The common, video and audio option rows of every codec context.
#include <stddef.h>

#include "codec/media_codec_option_map.h"
#include "media/zv_pixel_format.h"

namespace {

// Kept as 64-bit because the integer member of the option value is; it serves as the usual maximum
// and also as the default of "gop".
constexpr int64_t kIntMax = 2147483647;
constexpr uint32_t kRW = MEDIA_CODEC_OPT_WRITABLE;
constexpr uint32_t kRO = MEDIA_CODEC_OPT_READONLY;

// Fills min, max and default through the integer member of the value, so it suits integer and
// boolean rows only. A float row keeps its default as float bits and would need another builder.
constexpr media_codec_option_desc field_row(const char* name, uint32_t type, int32_t offset,
                                            int64_t min, int64_t max, int64_t def,
                                            uint32_t flags) {
  return media_codec_field_option(name, type, offset, {.i = min}, {.i = max}, {.i = def}, flags);
}

// The null name is what add_table stops at, so this must be the last row of each table.
constexpr media_codec_option_desc end_row() {
  return field_row(nullptr, 0, 0, 0, 0, 0, 0);
}

// Offsets count from the start of media_codec_params, because that block is the owner the rows are
// used with.
#define VIDEO(member) static_cast<int32_t>(offsetof(media_codec_params, video.member))
// The audio fields overlay the video ones: sample_rate and width are both at offset 0,
// sample_format and crop_bottom both at 20.
#define AUDIO(member) static_cast<int32_t>(offsetof(media_codec_params, audio.member))
#define PARAM(member) static_cast<int32_t>(offsetof(media_codec_params, member))

// Video rows are type 12 with maximum 2147483647 unless the row says otherwise.
constexpr media_codec_option_desc video_row(const char* name, int32_t offset, int64_t min,
                                            int64_t def) {
  // The minimum decides whether the range is checked. With 0 it is not, so "width" takes -5; with
  // -1 it is, so "qp_min" refuses -5 with -104.
  return field_row(name, MEDIA_CODEC_OPT_INT, offset, min, kIntMax, def, kRW);
}

constexpr media_codec_option_desc audio_row(const char* name, int32_t offset, int64_t def,
                                            uint32_t flags = kRW) {
  // The minimum is fixed at 0, so no audio row built here is range-checked.
  return field_row(name, MEDIA_CODEC_OPT_INT, offset, 0, kIntMax, def, flags);
}

// "format" is read-only and computed; a default write has nothing to store.
int format_accessor(void* owner, void* value, void* second, void* last) {
  // The write marker is tested first, so writing a default succeeds without looking at the owner
  // or the value.
  if (second == MEDIA_CODEC_OPT_ACCESSOR_WRITE) return MEDIA_CODEC_OK;
  if (last) return MEDIA_CODEC_EUNSUPPORTED;  // a computed value has no address
  if (!owner || !value) return MEDIA_CODEC_EARG;
  // Reads the video half of the union, which is valid because only the video table holds this row.
  const media_codec_video_params& v = static_cast<media_codec_params*>(owner)->video;
  // Fields in ascending bit order: the bits an unset (-1) value spills upwards are
  // rewritten by the fields after it.
  zv_pixel_format packed = zv_pixel_format_set_base(0, static_cast<uint32_t>(v.pixel_format));
  packed = zv_pixel_format_set_color_range(packed, static_cast<uint32_t>(v.color_range));
  packed = zv_pixel_format_set_color_matrix(packed, static_cast<uint32_t>(v.color_matrix));
  packed = zv_pixel_format_set_color_transfer(packed, static_cast<uint32_t>(v.color_transfer));
  packed = zv_pixel_format_set_color_primaries(packed, static_cast<uint32_t>(v.color_primaries));
  *static_cast<uint32_t*>(value) = packed;
  return MEDIA_CODEC_OK;
}

constexpr media_codec_option_desc format_row() {
  media_codec_option_desc row = field_row("format", MEDIA_CODEC_OPT_INT, 0, 0, kIntMax, 0, kRO);
  // The storage and its kind must change together: the kind says which union member is read, and a
  // field kind would take the function's address for an offset.
  row.storage = {.accessor = format_accessor};
  row.storage_kind = MEDIA_CODEC_OPT_ACCESSOR;
  return row;
}

}  // namespace

extern "C" {

// These rows apply to both media kinds, so their fields lie past the words the audio parameters
// overlay. Audio defaults written later therefore leave them alone. The default timebase is
// 1/1000.
const media_codec_option_desc media_codec_common_options[] = {
    field_row("dynamic-input", MEDIA_CODEC_OPT_BOOL, PARAM(dynamic_input), 0, 0, 0, kRW),
    field_row("timebase_den", MEDIA_CODEC_OPT_INT32, VIDEO(timebase_den), 0, 0, 1000, kRW),
    field_row("timebase_num", MEDIA_CODEC_OPT_INT32, VIDEO(timebase_num), 0, 0, 1, kRW),
    field_row("timestamp-queue-timeout-check", MEDIA_CODEC_OPT_BOOL,
              PARAM(timestamp_queue_timeout_check), 0, 0, 0, kRW),
    field_row("stream_decode_enabled", MEDIA_CODEC_OPT_BOOL, VIDEO(stream_decode_enabled), 0, 0, 1,
              kRW),
    end_row(),
};

// "profile", "level", "threads" and "ref_frames" default to -1 below their minimum of 0, which
// works only because a minimum of 0 turns the range check off; a minimum of 1 would put the
// default out of range. "pixel_format" is checked, with -1 to 47 accepted and 48 refused. "format"
// stores nothing and is computed from the pixel format and colour fields at each read.
const media_codec_option_desc media_codec_video_options[] = {
    video_row("width", VIDEO(width), 0, 0),
    video_row("height", VIDEO(height), 0, 0),
    video_row("crop_left", VIDEO(crop_left), 0, 0),
    video_row("crop_top", VIDEO(crop_top), 0, 0),
    video_row("crop_right", VIDEO(crop_right), 0, 0),
    video_row("crop_bottom", VIDEO(crop_bottom), 0, 0),
    format_row(),
    field_row("pixel_format", MEDIA_CODEC_OPT_INT, VIDEO(pixel_format), -1, 47, -1, kRW),
    video_row("frame_rate", VIDEO(frame_rate), 0, 0),
    video_row("qp_min", VIDEO(qp_min), -1, -1),
    video_row("qp_max", VIDEO(qp_max), -1, -1),
    video_row("qp_const", VIDEO(qp_const), -1, -1),
    video_row("bitrate", VIDEO(bitrate), 0, 0),
    video_row("profile", VIDEO(profile), 0, -1),
    video_row("level", VIDEO(level), 0, -1),
    video_row("media_content", VIDEO(media_content), 0, 0),
    video_row("rc_method", VIDEO(rc_method), 0, 3),
    video_row("gop", VIDEO(gop), 0, kIntMax),
    video_row("threads", VIDEO(threads), 0, -1),
    video_row("ref_frames", VIDEO(ref_frames), 0, -1),
    video_row("complexity", VIDEO(complexity), 0, 0),
    video_row("temporal_layers", VIDEO(temporal_layers), 0, 0),
    video_row("crf", VIDEO(crf), -1, -1),
    video_row("crf_max", VIDEO(crf_max), -1, -1),
    field_row("vfr", MEDIA_CODEC_OPT_BOOL, VIDEO(vfr), 0, 1, 0, kRW),
    video_row("vbv_buffer_size", VIDEO(vbv_buffer_size), -1, -1),
    video_row("vbv_max_rate", VIDEO(vbv_max_rate), -1, -1),
    video_row("vbv_init_size", VIDEO(vbv_init_size), -1, -1),
    video_row("color_range", VIDEO(color_range), -1, 0),
    video_row("color_matrix", VIDEO(color_matrix), -1, 2),
    video_row("color_primaries", VIDEO(color_primaries), -1, 2),
    video_row("color_transfer", VIDEO(color_transfer), -1, 2),
    end_row(),
};

// "profile" uses the video field because the audio parameters have none of their own; it lies past
// the overlay, so no audio field shares its bytes. Its default here is 0, not the -1 of the video
// table.
const media_codec_option_desc media_codec_audio_options[] = {
    audio_row("sample_rate", AUDIO(sample_rate), 0),
    audio_row("channels", AUDIO(channels), 0),
    audio_row("channel_layout", AUDIO(channel_layout), 0),
    audio_row("frame_size", AUDIO(frame_size), 0),
    audio_row("min_samples", AUDIO(min_samples), 0),
    audio_row("min_duration", AUDIO(min_duration), 0),
    audio_row("profile", VIDEO(profile), 0),
    audio_row("sample_format", AUDIO(sample_format), 1),
    audio_row("uncoded_samples", AUDIO(uncoded_samples), 0, kRO),
    audio_row("coder_delay", AUDIO(coder_delay), 0, kRO),
    audio_row("audio_flags", AUDIO(audio_flags), 0),
    end_row(),
};

}  // extern "C"
