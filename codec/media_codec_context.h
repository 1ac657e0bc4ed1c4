// A codec context: one running instance of a codec entry, and the send and receive
// pipeline that every input and output of that codec passes through.
//
// Order of use: alloc with an entry, open with a parameter dictionary, alternate sends and
// receives, set end of input and receive until -206, close, free.
//
// Ownership: alloc returns the single reference; holders that keep the pointer take their
// own with media_codec_context_ref; media_codec_context_free drops one and the last frees.
// Sends take their own references on the data and the attach record they are given; a
// receive hands one reference on the data and one on the record to the caller.
//
// Threads: one thread at a time sends, receives and closes (the latest sender is
// remembered); codecs may hand outputs to media_codec_done from their own threads, which
// then only touch the output ring under the context's "data-queue" lock.
#ifndef MEDIA_CODEC_CONTEXT_H
#define MEDIA_CODEC_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_signal.h"
#include "base/zv_variant.h"
#include "codec/media_codec.h"
#include "codec/media_codec_attach_data.h"
#include "codec/media_codec_errors.h"
#include "media/zv_media_frame.h"
#include "media/zv_media_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

// Context events raised through the event callback.
#define MEDIA_CODEC_EVENT_VPS_FAILED (-1)
#define MEDIA_CODEC_EVENT_SPS_FAILED (-2)
#define MEDIA_CODEC_EVENT_PPS_FAILED (-3)
#define MEDIA_CODEC_EVENT_SLICE_FAILED (-4)
#define MEDIA_CODEC_EVENT_NO_NALU (-5)
#define MEDIA_CODEC_EVENT_TOO_MANY_NALUS (-6)
#define MEDIA_CODEC_EVENT_NO_STARTCODE (-7)
#define MEDIA_CODEC_EVENT_SEI_OPEN (-8)
#define MEDIA_CODEC_EVENT_SEI_ENCODE (-9)

// Bytes in front of the payload of a packet made by media_codec_alloc_packet.
#define MEDIA_CODEC_PACKET_HEADROOM 32u
// Packet flag of a key frame.
#define MEDIA_CODEC_PACKET_FLAG_KEY 8u
#define MEDIA_CODEC_DEFAULT_QUEUE_SIZE 16u
#define MEDIA_CODEC_DEFAULT_ATTACH_POOL 250u

typedef void (*media_codec_notify_fn)(media_codec_context* ctx, int code);
typedef int (*media_codec_output_fn)(media_codec_context* ctx, void* data,
                                     media_codec_attach_data* attach);
typedef void (*media_codec_event_fn)(media_codec_context* ctx, int code);
typedef void (*media_codec_user_free_fn)(void* user_data);

// ---- lifecycle ----
// Null for a null entry or when any part cannot be made.
media_codec_context* media_codec_context_alloc(const char* name, const media_codec_entry* entry,
                                               bool remote);
media_codec_context* media_codec_context_ref(media_codec_context* ctx);
void media_codec_context_free(media_codec_context* ctx);
// 0; -1004 null context; -104 no entry, or a notify callback without an output callback;
// -113 no memory; the pipeline's, the open slot's or the start's code.
int media_codec_open(media_codec_context* ctx, zv_variant* params);
// Once per context: stops and closes the codec; later outputs are dropped.
void media_codec_close(media_codec_context* ctx);
void media_codec_set_eof(media_codec_context* ctx);
void media_codec_flush(media_codec_context* ctx);

int media_codec_set_async_callback(media_codec_context* ctx, media_codec_notify_fn fn);
int media_codec_set_output_callback(media_codec_context* ctx, media_codec_output_fn fn);
int media_codec_set_event_callback(media_codec_context* ctx, media_codec_event_fn fn);
int media_codec_set_max_queue_size(media_codec_context* ctx, uint32_t size);
int media_codec_set_attach_pool_size(media_codec_context* ctx, uint32_t size);
void media_codec_set_user_data(media_codec_context* ctx, void* data, media_codec_user_free_fn fn);
int media_codec_set_extradata(media_codec_context* ctx, const uint8_t* data, uint32_t size);
// The drain signal, emitted with argument 0 before each drain of the output ring.
int media_codec_connect(media_codec_context* ctx, zv_signal_fn fn);
void media_codec_notify_event(media_codec_context* ctx, int code);
// Stores the error and logs it at level 2 under the given place; returns code. A code
// stored without the recoverable flag is returned by every later send.
int media_codec_set_error(media_codec_context* ctx, bool recoverable, int code, int sub_code,
                          const char* file, int line, const char* func, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 8, 9)))
#endif
    ;
#define MEDIA_CODEC_SET_ERROR(ctx, recoverable, code, sub, ...) \
  media_codec_set_error((ctx), (recoverable), (code), (sub), __FILE__, __LINE__, __func__, __VA_ARGS__)

int media_codec_get_error(const media_codec_context* ctx);  // 0 for null
const char* media_codec_get_error_msg(const media_codec_context* ctx);
int media_codec_get_error_sub_code(const media_codec_context* ctx);
const media_codec_entry* media_codec_get_entry(const media_codec_context* ctx);
const char* media_codec_get_name(const media_codec_context* ctx);
void* media_codec_get_user_data(const media_codec_context* ctx);
void* media_codec_get_private(const media_codec_context* ctx);
uint32_t media_codec_get_max_queue_size(const media_codec_context* ctx);
const uint8_t* media_codec_get_extradata(const media_codec_context* ctx, uint32_t* size);
bool media_codec_is_open(const media_codec_context* ctx);
bool media_codec_is_remote(const media_codec_context* ctx);
media_codec_attach_data_pool* media_codec_get_attach_data_pool(const media_codec_context* ctx);
bool media_codec_supports_dynamic_frame_rate(const media_codec_context* ctx);
uint32_t media_codec_get_delay(const media_codec_context* ctx);
uint32_t media_codec_get_pending(const media_codec_context* ctx);
zv_variant* media_codec_get_info(media_codec_context* ctx);
zv_variant* media_codec_context_to_variant(media_codec_context* ctx);
media_codec_context* media_codec_context_from_variant(zv_variant* dict);

// ---- parameters through the option map ----
int media_codec_set_params(media_codec_context* ctx, zv_variant* dict);
int media_codec_set_option_int(media_codec_context* ctx, const char* key, int64_t value);
int64_t media_codec_get_option_int(media_codec_context* ctx, const char* key);
// A row takes the pointer itself; remote contexts -114; without a row the entry's
// set_option (or set_params) takes a pointer variant, only when it has set_params; else -106.
int media_codec_set_option_ptr(media_codec_context* ctx, const char* key, void* value);
// A row takes the text with its length; a remote context also keeps it for the host;
// without a row as set_option_ptr, with a string variant.
int media_codec_set_option_str(media_codec_context* ctx, const char* key, const char* text);
// A row's address and size, or the payload of the entry's get_option answer; null for a
// remote context or when nothing answers (then *size is 0).
void* media_codec_get_option_ptr(media_codec_context* ctx, const char* key, uint32_t* size);

// ---- pipeline ----
int media_codec_send_frame(media_codec_context* ctx, zv_media_frame* frame,
                           media_codec_attach_data* attach);
int media_codec_send_packet(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach);
int media_codec_receive_frame(media_codec_context* ctx, zv_media_frame** frame,
                              media_codec_attach_data** attach);
int media_codec_receive_packet(media_codec_context* ctx, zv_media_packet** packet,
                               media_codec_attach_data** attach);
int media_codec_receive(media_codec_context* ctx, void** data, media_codec_attach_data** attach);
// The one entry point for codec output, on any thread. The caller keeps its references.
int media_codec_done(media_codec_context* ctx, void* data, media_codec_attach_data* attach);
int media_codec_done_with_data(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                               media_codec_attach_data* attach);
// Typed forms of media_codec_done for a decoder's frames and an encoder's packets.
int media_codec_done_frame(media_codec_context* ctx, zv_media_frame* frame,
                           media_codec_attach_data* attach);
int media_codec_done_packet(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach);
// A packet over size + 32 bytes whose payload starts behind 32 bytes of headroom.
zv_media_packet* media_codec_alloc_packet(media_codec_context* ctx, uint32_t size);
void media_codec_packet_reset(zv_media_packet* packet);
int media_codec_refresh(media_codec_context* ctx);
// Whether the next refresh stops and starts the codec.
int video_codec_need_restart(media_codec_context* ctx, int* restart);
void media_codec_cycle(media_codec_context* ctx);
bool media_codec_in_sender_thread(const media_codec_context* ctx);
int media_codec_notify(media_codec_context* ctx);
// Set by an encoder's open: the codec reports QP / temporal ids of its outputs itself.
void media_codec_set_output_caps(media_codec_context* ctx, bool qp, bool temporal_id);
// Timestamp queue of a video context: the codec keeps each input's record there.
int media_codec_timestamp_queue_push(media_codec_context* ctx, uint64_t ts,
                                     media_codec_attach_data* attach);
media_codec_attach_data* media_codec_timestamp_queue_pop(media_codec_context* ctx, uint64_t ts);

// ---- parameter accessors ----
int32_t media_codec_video_get_width(const media_codec_context* ctx);
int32_t media_codec_video_get_height(const media_codec_context* ctx);
int32_t media_codec_video_get_frame_rate(const media_codec_context* ctx);
int32_t media_codec_video_get_gop(const media_codec_context* ctx);
int32_t media_codec_video_get_temporal_layers(const media_codec_context* ctx);
int32_t media_codec_video_get_media_content(const media_codec_context* ctx);
int32_t media_codec_video_get_pixel_format(const media_codec_context* ctx);      // -1
int32_t media_codec_video_get_color_range(const media_codec_context* ctx);
int32_t media_codec_video_get_color_matrix(const media_codec_context* ctx);      // -1
int32_t media_codec_video_get_color_primaries(const media_codec_context* ctx);   // -1
int32_t media_codec_video_get_color_transfer(const media_codec_context* ctx);    // -1
int32_t media_codec_video_get_qp_min(const media_codec_context* ctx);
int32_t media_codec_video_get_qp_max(const media_codec_context* ctx);
int32_t media_codec_video_get_crf(const media_codec_context* ctx);
int32_t media_codec_video_get_level(const media_codec_context* ctx);
int32_t media_codec_video_get_threads(const media_codec_context* ctx);
int32_t media_codec_video_get_rc_method(const media_codec_context* ctx);
int32_t media_codec_video_get_ref_frames(const media_codec_context* ctx);
int32_t media_codec_video_get_scene(const media_codec_context* ctx);
int32_t media_codec_video_get_bitrate(const media_codec_context* ctx);
int32_t media_codec_video_get_profile(const media_codec_context* ctx);
int media_codec_video_get_format(const media_codec_context* ctx, zv_pixel_format* out);

// -105 for a null context, else 0.
int media_codec_video_set_bitrate(media_codec_context* ctx, int32_t v);
int media_codec_video_set_color_matrix(media_codec_context* ctx, int32_t v);
int media_codec_video_set_color_primaries(media_codec_context* ctx, int32_t v);
int media_codec_video_set_color_range(media_codec_context* ctx, int32_t v);
int media_codec_video_set_color_transfer(media_codec_context* ctx, int32_t v);
int media_codec_video_set_crf(media_codec_context* ctx, int32_t v);
int media_codec_video_set_frame_rate(media_codec_context* ctx, int32_t v);
int media_codec_video_set_pixel_format(media_codec_context* ctx, int32_t v);
int media_codec_video_set_qp_max(media_codec_context* ctx, int32_t v);
int media_codec_video_set_qp_min(media_codec_context* ctx, int32_t v);
int media_codec_video_set_gop(media_codec_context* ctx, int32_t v);
int media_codec_video_set_height(media_codec_context* ctx, int32_t v);
int media_codec_video_set_width(media_codec_context* ctx, int32_t v);
int media_codec_video_set_level(media_codec_context* ctx, int32_t v);
int media_codec_video_set_media_content(media_codec_context* ctx, int32_t v);
int media_codec_video_set_profile(media_codec_context* ctx, int32_t v);
int media_codec_video_set_rc_method(media_codec_context* ctx, int32_t v);
int media_codec_video_set_ref_frames(media_codec_context* ctx, int32_t v);
int media_codec_video_set_temporal_layers(media_codec_context* ctx, int32_t v);
int media_codec_video_set_threads(media_codec_context* ctx, int32_t v);
int media_codec_video_set_enable_sei(media_codec_context* ctx, uint8_t v);
int media_codec_video_set_spare_flag(media_codec_context* ctx, uint8_t v);
int media_codec_video_set_spare_value(media_codec_context* ctx, int32_t v);
int media_codec_video_set_vbv(media_codec_context* ctx, int32_t buffer_size, int32_t max_rate,
                              int32_t init_size);
int media_codec_video_set_vbv_factors(media_codec_context* ctx, float buffer_factor,
                                      float max_rate_factor, float init_factor);
int media_codec_video_set_noop(media_codec_context* ctx, int32_t v);
int32_t media_codec_video_input_format(const media_codec_context* ctx, zv_pixel_format frame_format);

int32_t media_codec_audio_get_bitrate(const media_codec_context* ctx);
int32_t media_codec_audio_get_channel_layout(const media_codec_context* ctx);
int32_t media_codec_audio_get_channels(const media_codec_context* ctx);
int32_t media_codec_audio_get_coder_delay(const media_codec_context* ctx);
int32_t media_codec_audio_get_flags(const media_codec_context* ctx);
int32_t media_codec_audio_get_min_duration(const media_codec_context* ctx);
int32_t media_codec_audio_get_min_samples(const media_codec_context* ctx);
int32_t media_codec_audio_get_profile(const media_codec_context* ctx);
int32_t media_codec_audio_get_sample_format(const media_codec_context* ctx);  // -1
int32_t media_codec_audio_get_sample_rate(const media_codec_context* ctx);
int32_t media_codec_audio_get_uncoded_samples(const media_codec_context* ctx);
// -104 for a null context, else 0.
int media_codec_audio_set_bitrate(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_channel_layout(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_channels(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_flags(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_min_duration(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_min_samples(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_profile(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_sample_format(media_codec_context* ctx, int32_t v);
int media_codec_audio_set_sample_rate(media_codec_context* ctx, int32_t v);

#ifdef __cplusplus
}
#endif

#endif
