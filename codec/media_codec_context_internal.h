// Records of a codec context and of its pipeline, shared by the context's modules only.
#ifndef MEDIA_CODEC_CONTEXT_INTERNAL_H
#define MEDIA_CODEC_CONTEXT_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "base/zv_mutex.h"
#include "bitstream/h2645_util_buffer.h"
#include "bitstream/h2645_util_nalu.h"
#include "bitstream/h2645_util_param_set.h"
#include "bitstream/h264_ps.h"
#include "bitstream/h264_slice.h"
#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_slice.h"
#include "bitstream/media_stream_parser.h"
#include "base/zv_string.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_internal_timestamps.h"
#include "codec/media_codec_option_map.h"
#include "codec/media_codec_params.h"
#include "media/zv_media_frame_pool.h"

struct media_codec_internal;

struct media_codec_context {
  char* name;
  std::atomic<uint32_t> refcount;
  media_codec_params params;
  void* priv;
  media_codec_entry* entry;
  void* user_data;
  media_codec_user_free_fn user_free;
  uint8_t* extradata;
  uint32_t extradata_size;
  int32_t error_code;
  int32_t error_sub_code;
  zv_string* error_text;
  uint8_t recoverable;
  uint8_t closed;
  std::atomic<uint8_t> closing;
  uint8_t flushing;
  media_codec_notify_fn notify;
  media_codec_output_fn output;
  media_codec_event_fn event;
  zv_signal* signal;
  std::atomic<uint8_t> emitting;
  uint32_t max_queue_size;
  zv_lock* data_queue;  // "data-queue"
  media_codec_internal* internal;
  uint32_t attach_pool_size;
  media_codec_option_map* options;
  uint8_t remote;
  zv_variant* pending;
  uint8_t eof;
};

struct media_codec_ring_slot {
  void* data;
  media_codec_attach_data* attach;
};

typedef void (*media_codec_data_fn)(void* data);

#define MEDIA_CODEC_SEI_SLOTS 8

struct media_codec_internal {
  zv_nalu_finder finder;
  uint8_t has_finder;
  h2645_param_set_cache last_sps, last_pps, last_vps;
  uint8_t sei_filtering;
  // Access units and parameter sets of the current input or output.
  uint8_t sps_changed, pps_changed, vps_changed, ps_changed;
  uint32_t frame_type;
  uint8_t resolution_changed, format_changed;
  std::atomic<uint32_t> sender_thread;
  media_codec_shared_data* shared;
  media_codec_data_fn retain;
  media_codec_data_fn release;
  // Output ring, guarded by the context's "data-queue" lock.
  uint32_t read_index, write_index;
  media_codec_ring_slot* slots;
  uint32_t capacity;
  media_codec_delay_queue* delay_queue;  // video entries
  uint8_t has_output_callback;
  // Statistics: the sender writes the input side, the delivering thread the output side.
  uint64_t last_send_time;
  uint32_t last_send_index;
  std::atomic<uint32_t> done_count;
  std::atomic<uint32_t> done_index;
  std::atomic<uint32_t> sends;
  std::atomic<uint32_t> delivered;
  std::atomic<uint32_t> delivered_index;
  uint32_t in_rate, out_rate;
  uint32_t sends_at_report, delivered_at_report;
  uint64_t in_report_time, out_report_time;
  uint64_t bytes_in, bytes_out, bytes_in_at_report, bytes_out_at_report;
  uint8_t output_qp, output_temporal_id;
  uint32_t temporal_position;
  void* latest_data;
  media_codec_attach_data_pool* attach_pool;
  uint8_t started;
  // Audio re-framing.
  uint32_t audio_filled;
  zv_media_frame_pool* audio_pool;
  zv_media_frame* audio_partial;
  uint64_t audio_pending_start;
  uint8_t audio_start_pending;
  uint64_t audio_time;
  // Stream description of the latest SPS.
  uint32_t width, height, chroma_format_idc, luma_depth, chroma_depth;
  int32_t matrix, transfer, primaries;
  uint32_t range;
  uint8_t restart_requested;
  uint32_t restarts;
  uint8_t dynamic_frame_rate, dynamic_second;
  int32_t last_scene;
  // Access-unit walk.
  h2645_buffer rbsp;
  h2645_buffer sei[MEDIA_CODEC_SEI_SLOTS];
  uint32_t sei_count;
  avc_ps_context* avc;
  h264_slice_header* h264_slice;
  hevc_ps_context* hevc;
  hevc_slice_header_t* hevc_slice;
  h2645_buffer work;              // the rewritten SPS unit
  zv_media_packet* sei_free;      // decoder input without its SEI units
  zv_media_packet* havcc;         // decoder input with 4-byte lengths for start codes
  media_stream_parser* stream_parser;  // named after the context; null for other standards
  void* sei_codec;                // metadata SEI reader or writer
  uint32_t sei_frames, sei_gap;
  uint64_t sei_last_index;
};

// Inside the context's modules.
int media_codec_internal_init(media_codec_context* ctx, media_codec_internal* in);
void media_codec_internal_free(media_codec_context* ctx, media_codec_internal* in);
int media_codec_send(media_codec_context* ctx, void* data, media_codec_attach_data* attach);
int media_codec_done_internal(media_codec_context* ctx, void* data, media_codec_attach_data* attach);
int media_codec_audio_encode(media_codec_context* ctx, zv_media_frame* frame,
                             media_codec_attach_data* attach);
void media_codec_audio_flush(media_codec_context* ctx);
// The slots a context calls: the entry copy's (a remote context would call the bridge's).
const media_codec_entry* media_codec_slots(const media_codec_context* ctx);
bool media_codec_is_encoder_ctx(const media_codec_context* ctx);
bool media_codec_is_video_ctx(const media_codec_context* ctx);
int internal_audio_data_process(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                                media_codec_attach_data* attach, int64_t timestamp);
int media_codec_audio_data_process(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                                   media_codec_attach_data* attach);
// A number of the calling thread, unique in the process (the sender check compares them).
uint32_t media_codec_thread_tag();
void media_codec_report_input_rate(media_codec_context* ctx);
// The codec-side NAL walks (module names h264_parser and hevc_parser).
int decode_avc_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach);
int decode_hevc_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                             media_codec_attach_data* attach);
int check_avc_video_stream(media_codec_context* ctx, zv_media_packet* packet);
int check_hevc_video_stream(media_codec_context* ctx, zv_media_packet* packet);
// Walk state of the standard; released by media_codec_internal_free.
int media_codec_stream_state_init(media_codec_context* ctx, media_codec_internal* in);
void media_codec_stream_state_free(media_codec_internal* in);

#endif
