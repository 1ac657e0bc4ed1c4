// The pipeline's state, its output ring and the output side: done, delivery and receive.
#include <atomic>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_time.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"

namespace {

// The ring stores untyped pointers, so these four wrappers give frames and packets the same
// signature; media_codec_internal_init picks the pair that matches what the codec outputs.
void frame_retain(void* d) { zv_media_frame_ref(static_cast<zv_media_frame*>(d)); }
void frame_release(void* d) { zv_media_frame_unref(static_cast<zv_media_frame*>(d)); }
void packet_retain(void* d) { zv_media_packet_ref(static_cast<zv_media_packet*>(d)); }
void packet_release(void* d) { zv_media_packet_unref(static_cast<zv_media_packet*>(d)); }

// Rounds the wanted queue size up to a power of two, because slots are found by masking an index
// with capacity - 1. A size of 5 gives 8, and 0 or 1 gives 1.
uint32_t ring_capacity(uint32_t size) {
  if (size < 2) return 1;
  // Without this limit a size above 0x80000000 would shift cap past 32 bits to 0, and the loop
  // below would never end.
  if (size >= 0x40000000u) return 0x40000000u;
  uint32_t cap = 1;
  while (cap < size) cap <<= 1;
  return cap;
}

// Stores one output (the caller's references pass to the ring). A full ring refuses an
// encoder's output, since packets must not be lost, and drops a decoder's oldest frame.
int ring_produce(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  zv_lock_guard guard(ctx->data_queue);
  // The indices only grow and are masked at slot access, so their difference is the fill level.
  // With capacity 4, write 6 and read 2 the ring is full, and both indices mask to slot 2:
  // dropping the oldest entry frees exactly the slot written next.
  if (in->write_index - in->read_index >= in->capacity) {
    if (media_codec_is_encoder_ctx(ctx)) {
      ZV_LOGE("'%s' queue is full", ctx->name);
      // Nothing was stored, so the references stay with the caller, which has to drop them.
      return MEDIA_CODEC_EFAIL;
    }
    // Copied by value, since the slot is overwritten below.
    media_codec_ring_slot old = in->slots[in->read_index & (in->capacity - 1)];
    in->read_index++;
    ZV_LOGE("'%s' poll %p:%p", ctx->name, old.data, static_cast<void*>(old.attach));
    in->release(old.data);
    media_codec_attach_data_unref(old.attach);
  }
  media_codec_ring_slot& slot = in->slots[in->write_index & (in->capacity - 1)];
  slot.data = data;
  slot.attach = attach;
  in->write_index++;
  return 0;
}

// Takes the oldest output. The ring's references move to the caller, who must release both data
// and attach; an empty ring leaves the out parameters untouched.
int ring_consume(media_codec_context* ctx, void** data, media_codec_attach_data** attach) {
  media_codec_internal* in = ctx->internal;
  zv_lock_guard guard(ctx->data_queue);
  if (in->write_index == in->read_index) return MEDIA_CODEC_EQUEUEEMPTY;
  media_codec_ring_slot& slot = in->slots[in->read_index & (in->capacity - 1)];
  *data = slot.data;
  *attach = slot.attach;
  // The references have moved out, so the slot must not keep pointers to them.
  slot.data = nullptr;
  slot.attach = nullptr;
  in->read_index++;
  return 0;
}

// Drops the references of all outputs still queued, then frees the slot array. A second call finds
// no slots and returns.
void ring_clear(media_codec_context* ctx, media_codec_internal* in) {
  if (!in->slots) return;
  if (ctx->data_queue) zv_lock_lock(ctx->data_queue);
  while (in->read_index != in->write_index) {
    media_codec_ring_slot& slot = in->slots[in->read_index & (in->capacity - 1)];
    // The release function is unset when init stopped before choosing one, for instance because
    // the slot array could not be allocated or the entry has no send function.
    if (in->release && slot.data) in->release(slot.data);
    media_codec_attach_data_unref(slot.attach);
    in->read_index++;
  }
  if (ctx->data_queue) zv_lock_unlock(ctx->data_queue);
  zv_free(in->slots);
  in->slots = nullptr;
}

// Gives the ring references of its own, so the caller keeps the ones it came with whatever the
// result.
int queue_with_references(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  // References are taken before the entry becomes visible: another thread may consume and release
  // it as soon as ring_produce drops the lock.
  in->retain(data);
  media_codec_attach_data_ref(attach);
  int rc = ring_produce(ctx, data, attach);
  if (rc != 0) {
    in->release(data);
    media_codec_attach_data_unref(attach);
  }
  return rc;
}

// Logs the input or output rate about once a second. There is no timer: a window closes at the
// first call made at least 1000000 us after it opened, so nothing is reported while no data moves.
void report_rate(media_codec_context* ctx, bool input) {
  media_codec_internal* in = ctx->internal;
  uint64_t now = zv_time_us();
  uint64_t& at = input ? in->in_report_time : in->out_report_time;
  // The first call only opens the window, as there is no earlier time to measure from.
  if (at == 0) {
    at = now;
    return;
  }
  uint64_t elapsed = now - at;
  if (elapsed < 1000000u) return;
  uint32_t count = input ? in->sends.load() : in->delivered.load();
  uint32_t& base = input ? in->sends_at_report : in->delivered_at_report;
  // Adding half of the divisor rounds to the nearest integer. 30 items in 1016000 us give 30,
  // where plain division would give 29.
  uint32_t rate = static_cast<uint32_t>(((count - base) * 1000000ull + elapsed / 2) / elapsed);
  uint32_t delay_ms = static_cast<uint32_t>(elapsed / 1000u);
  bool encoder = media_codec_is_encoder_ctx(ctx);
  if (input) {
    in->in_rate = rate;
    if (!encoder) {
      // Bytes times 8 are bits, and bits per microsecond times 1000 are kilobits per second, hence
      // 8000. For example, 250000 bytes in 1000000 us give 2000. Only the compressed side is
      // measured: input of a decoder, output of an encoder.
      uint32_t br = static_cast<uint32_t>((in->bytes_in - in->bytes_in_at_report) * 8000u / elapsed);
      ZV_LOGD("'%s' data in rate %u/s delay %u br %ukpbs", ctx->name, rate, delay_ms, br);
      in->bytes_in_at_report = in->bytes_in;
    } else {
      ZV_LOGD("'%s' data in rate %u/s delay %u", ctx->name, rate, delay_ms);
    }
  } else {
    in->out_rate = rate;
    if (encoder) {
      uint32_t br =
          static_cast<uint32_t>((in->bytes_out - in->bytes_out_at_report) * 8000u / elapsed);
      ZV_LOGD("'%s' data out rate %u/s delay %u br %ukpbs", ctx->name, rate, delay_ms, br);
      in->bytes_out_at_report = in->bytes_out;
    } else {
      ZV_LOGD("'%s' data out rate %u/s delay %u", ctx->name, rate, delay_ms);
    }
  }
  // The next window counts from this report.
  base = count;
  at = now;
}

void free_packet_bytes(void* opaque) { zv_free(opaque); }

// The context's own stream parser describes AV1 input and reads the extradata; a bad
// extradata block is only logged, since the stream itself may still carry what it lacks.
int open_stream_parser(media_codec_context* ctx, media_codec_internal* in) {
  uint32_t standard = ctx->entry->standard;
  // A standard without a parser is no error: stream_parser stays unset, and video_decode checks it
  // before describing AV1 input.
  if (!media_stream_parser_find(standard)) return 0;
  in->stream_parser = media_stream_parser_create(ctx->name, standard);
  if (!in->stream_parser) return MEDIA_CODEC_ENOMEM;
  int rc = media_stream_parser_open(in->stream_parser, nullptr);
  // The parser that failed to open stays in the state, and close_stream_parser disposes of it when
  // the state is freed.
  if (rc != 0) {
    ZV_LOGE("'%s' stream parser open failed %d", ctx->name, rc);
    return rc;
  }
  if (ctx->extradata && ctx->extradata_size > 0) {
    int r = media_stream_parser_parse_data(in->stream_parser, ctx->extradata, ctx->extradata_size);
    if (r != 0) ZV_LOGW("'%s' parse extra data failed %d", ctx->name, r);
  }
  return 0;
}

void close_stream_parser(media_codec_internal* in) {
  if (!in->stream_parser) return;
  media_stream_parser_close(in->stream_parser);
  media_stream_parser_free(in->stream_parser);
  in->stream_parser = nullptr;
}

}  // namespace

void media_codec_report_input_rate(media_codec_context* ctx) { report_rate(ctx, true); }

// Builds the state behind an opened context: the ring and attachment pool for every kind, then the
// timestamp queue, stream state, SEI codec and parser for video only. An early error return leaves
// the parts built so far in place; media_codec_internal_free takes them down.
int media_codec_internal_init(media_codec_context* ctx, media_codec_internal* in) {
  const media_codec_entry* e = ctx->entry;
  bool encoder = media_codec_entry_is_encoder(e);
  in->shared = media_codec_get_shared_data(e->provider, encoder ? 1 : 0);
  in->has_output_callback = ctx->output ? 1 : 0;
  in->capacity = ring_capacity(ctx->max_queue_size);
  in->slots = static_cast<media_codec_ring_slot*>(zv_calloc(in->capacity, sizeof(media_codec_ring_slot)));
  if (!in->slots) return MEDIA_CODEC_ENOMEM;
  // The input type decides the output type. An entry that takes only packets is a decoder and
  // queues frames; one with send_frame queues packets, even if it has send_packet as well.
  if (e->send_packet && !e->send_frame) {
    in->retain = frame_retain;
    in->release = frame_release;
  } else if (e->send_frame) {
    in->retain = packet_retain;
    in->release = packet_release;
  } else {
    return MEDIA_CODEC_EUNSUPPORTED;
  }
  in->attach_pool = media_codec_attach_data_pool_alloc(
      ctx->attach_pool_size ? ctx->attach_pool_size : MEDIA_CODEC_DEFAULT_ATTACH_POOL);
  if (!in->attach_pool) return MEDIA_CODEC_ENOMEM;
  media_codec_attach_data_pool_set_type(in->attach_pool, e->media_kind == MEDIA_CODEC_KIND_AUDIO
                                                             ? MEDIA_CODEC_ATTACH_AUDIO
                                                             : MEDIA_CODEC_ATTACH_VIDEO);
  ZV_LOGD("'%s' alloc attach data pool 0x%p", ctx->name, static_cast<void*>(in->attach_pool));
  in->range = 0;
  in->matrix = 5;
  in->primaries = 2;
  in->transfer = 2;
  in->last_scene = -1;
  // Other kinds end here and have no delay queue, which is why media_codec_timestamp_queue_push
  // answers MEDIA_CODEC_EUNSUPPORTED for them.
  if (e->media_kind != MEDIA_CODEC_KIND_VIDEO) return 0;
  in->dynamic_frame_rate = 1;
  in->dynamic_second = 1;
  uint32_t standard = e->standard;
  // Of the video standards, only these two have their input passed through the SEI filter in
  // video_decode.
  in->sei_filtering =
      (standard == MEDIA_CODEC_STANDARD_H264 || standard == MEDIA_CODEC_STANDARD_HEVC) ? 1 : 0;
  in->delay_queue =
      media_codec_delay_queue_create(ctx->name, ctx->params.timestamp_queue_timeout_check != 0);
  if (!in->delay_queue) return MEDIA_CODEC_ENOMEM;
  int rc = media_codec_stream_state_init(ctx, in);
  if (rc != 0) return rc;
  // Decoders always get the SEI codec; encoders get it only when the option asks for it.
  if (!encoder || ctx->params.video.sei_enable) {
    rc = media_codec_sei_codec_open(ctx, in);
    if (rc != 0) return rc;
  }
  return open_stream_parser(ctx, in);
}

// Clears each pointer after releasing it, so no member is left pointing at freed memory. Queued
// outputs go first, while the release function and the data lock are still at hand.
void media_codec_internal_free(media_codec_context* ctx, media_codec_internal* in) {
  ring_clear(ctx, in);
  if (in->audio_partial) zv_media_frame_unref(in->audio_partial);
  in->audio_partial = nullptr;
  zv_media_frame_pool_release(in->audio_pool);
  in->audio_pool = nullptr;
  if (in->attach_pool) media_codec_attach_data_pool_free(in->attach_pool);
  in->attach_pool = nullptr;
  if (in->delay_queue) media_codec_delay_queue_free(in->delay_queue);
  in->delay_queue = nullptr;
  media_codec_stream_state_free(in);
  close_stream_parser(in);
  media_codec_sei_codec_close(in);
}

// Allocates a zeroed packet whose payload begins MEDIA_CODEC_PACKET_HEADROOM bytes into the
// buffer, leaving room in front of the data. Returns null when the size is too large or memory
// runs out.
zv_media_packet* media_codec_alloc_packet(media_codec_context* ctx, uint32_t size) {
  (void)ctx;
  // The headroom is subtracted from the limit rather than added to size, because that sum could
  // wrap around and pass the check.
  if (size > ZV_BUFFER_MAX_SIZE - MEDIA_CODEC_PACKET_HEADROOM) return nullptr;
  uint32_t total = size + MEDIA_CODEC_PACKET_HEADROOM;
  uint8_t* bytes = static_cast<uint8_t*>(zv_calloc(1, total));
  if (!bytes) return nullptr;
  // From here the packet owns the bytes and frees them through free_packet_bytes. If wrapping
  // fails they still belong to this function.
  zv_media_packet* p = zv_media_packet_wrap(bytes, total, bytes, free_packet_bytes, false);
  if (!p) {
    zv_free(bytes);
    return nullptr;
  }
  p->offset = MEDIA_CODEC_PACKET_HEADROOM;
  p->buffer->position = MEDIA_CODEC_PACKET_HEADROOM;
  return p;
}

// Puts a packet back to an empty payload behind the headroom, with the whole capacity available
// again. The old bytes are not cleared.
void media_codec_packet_reset(zv_media_packet* p) {
  if (!p || !p->buffer) return;
  p->offset = MEDIA_CODEC_PACKET_HEADROOM;
  p->buffer->size = p->buffer->capacity;
  p->buffer->position = MEDIA_CODEC_PACKET_HEADROOM;
}

// Entry point for a codec's finished output, callable from any thread. It either queues the output
// or delivers it at once through media_codec_done_internal. The caller keeps its references in
// both cases and must drop them itself.
int media_codec_done(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  if (!ctx || !data) return MEDIA_CODEC_ENULL;
  media_codec_internal* in = ctx->internal;
  if (ctx->closing.load() || !in) {
    ZV_LOGW("'%s' is closed, drop %p", ctx->name, data);
    return MEDIA_CODEC_ECLOSED;
  }
  in->done_count.fetch_add(1);
  if (attach) {
    uint64_t now = zv_time_us();
    attach->latency = static_cast<uint32_t>(now - attach->send_time);
    // Tells media_codec_send that the output for this input has already arrived, so that it does
    // not overwrite the processing time set below.
    in->done_index.store(attach->index);
    // Both values are still zero when the output arrives before the send call has returned; the
    // latency is then the best measure of processing time.
    if (attach->return_time == 0 && attach->processing_time == 0)
      attach->processing_time = attach->latency;
  }
  // With a notify hook the output is always queued, whichever thread it comes from, and the hook
  // is told to have the ring drained.
  if (ctx->notify) {
    int rc = queue_with_references(ctx, data, attach);
    if (rc != 0) {
      ZV_LOGW("'%s' produce failed %d", ctx->name, rc);
      return rc;
    }
    // While media_codec_cycle emits its signal no notification is needed, because the cycle drains
    // the ring right afterwards.
    if (!ctx->emitting.load()) ctx->notify(ctx, 0);
    return 0;
  }
  // Output made inside the send call, or during a flush, goes straight to delivery below.
  if (!media_codec_in_sender_thread(ctx) && !ctx->flushing) {
    // Another thread's output is annotated when the sender drains the ring.
    int rc = queue_with_references(ctx, data, attach);
    if (rc != 0) return rc;
    media_codec_notify(ctx);
    return 0;
  }
  return media_codec_done_internal(ctx, data, attach);
}

// Delivers one output: annotates video, stamps audio, updates the counters, then calls the output
// callback or queues the result for media_codec_receive.
int media_codec_done_internal(media_codec_context* ctx, void* data, media_codec_attach_data* attach) {
  if (!ctx || !data) return MEDIA_CODEC_ENULL;
  media_codec_internal* in = ctx->internal;
  if (ctx->closing.load() || !in) {
    ZV_LOGW("'%s' is closed, drop %p", ctx->name, data);
    return MEDIA_CODEC_ECLOSED;
  }
  bool encoder = media_codec_is_encoder_ctx(ctx);
  bool replaced = false;
  if (media_codec_is_video_ctx(ctx)) {
    // The annotation may put another object into data and set replaced. Everything below then
    // works on the new object, including the byte count.
    int rc = media_codec_video_annotate(ctx, &data, attach, &replaced);
    if (rc != 0) return rc;
  }
  if (encoder) in->bytes_out += zv_media_packet_size(static_cast<zv_media_packet*>(data));
  in->delivered.fetch_add(1);
  if (ctx->entry->media_kind == MEDIA_CODEC_KIND_AUDIO) {
    // Audio output takes its time from the running audio_time; the timestamp the codec set is
    // overwritten, and so is the pts of the attachment.
    int64_t ts = static_cast<int64_t>(in->audio_time);
    if (encoder)
      static_cast<zv_media_packet*>(data)->timestamp = ts;
    else
      static_cast<zv_media_frame*>(data)->timestamp = ts;
    if (attach) attach->pts = ts;
  }
  if (attach) {
    in->delivered_index.store(attach->index);
    // media_codec_done normally fills the latency; this covers outputs that come here without
    // passing through it.
    if (attach->latency == 0) attach->latency = static_cast<uint32_t>(zv_time_us() - attach->send_time);
  }
  report_rate(ctx, false);
  int rc;
  if (ctx->output) {
    rc = ctx->output(ctx, data, attach);
  } else {
    rc = queue_with_references(ctx, data, attach);
    if (rc != 0) ZV_LOGE("'%s' produce data failed %d", ctx->name, rc);
  }
  // The substitute belongs to this function. By now the callback has returned or the ring holds
  // its own reference, so this one can go. The caller still owns the original.
  if (replaced) in->release(data);
  return rc;
}

// Copies the bytes into a new packet, so the caller may reuse its buffer as soon as this returns.
int media_codec_done_with_data(media_codec_context* ctx, const uint8_t* bytes, uint32_t size,
                               media_codec_attach_data* attach) {
  if (!bytes || size == 0) return MEDIA_CODEC_EINVAL;
  zv_media_packet* p = media_codec_alloc_packet(ctx, size);
  if (!p) return MEDIA_CODEC_ENOMEM;
  std::memcpy(zv_media_packet_data(p), bytes, size);
  int rc = media_codec_done(ctx, p, attach);
  // The queue took its own reference if it needed one, so the creating reference is dropped on
  // success and failure alike.
  zv_media_packet_unref(p);
  return rc;
}

int media_codec_done_frame(media_codec_context* ctx, zv_media_frame* frame,
                           media_codec_attach_data* attach) {
  return media_codec_done(ctx, frame, attach);
}

int media_codec_done_packet(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach) {
  return media_codec_done(ctx, packet, attach);
}

// Runs the output side on the calling thread: lets the signal's listeners produce output, then
// delivers what the ring holds. media_codec_send calls it before each video input when an output
// callback is set.
void media_codec_cycle(media_codec_context* ctx) {
  if (!ctx) return;
  if (!ctx->internal) {
    ZV_LOGE("'%s' is not open", ctx->name);
    return;
  }
  if (ctx->signal) {
    // Set only around the emit, so that outputs finished by the listeners do not call the notify
    // hook.
    ctx->emitting.store(1);
    zv_signal_emit(ctx->signal, nullptr);
    ctx->emitting.store(0);
  }
  void* data = nullptr;
  media_codec_attach_data* attach = nullptr;
  // Only what is queued now: a delivery without output callback queues again.
  uint32_t queued;
  {
    zv_lock_guard guard(ctx->data_queue);
    queued = ctx->internal->write_index - ctx->internal->read_index;
  }
  // The count keeps requeued outputs from being drained forever: with 3 queued and no callback, 3
  // are taken, 3 go back in and the loop ends. ring_consume ends it sooner if another thread has
  // emptied the ring.
  while (queued-- > 0 && ring_consume(ctx, &data, &attach) == 0) {
    media_codec_done_internal(ctx, data, attach);
    // These are the references ring_consume handed over. data was passed by value, so this is the
    // object from the ring even if the annotation substituted another for delivery.
    ctx->internal->release(data);
    media_codec_attach_data_unref(attach);
  }
}

// Fetches one output, from the entry's own receive hook if it has one, otherwise from the ring.
// The caller owns what it gets; a part it passes null for is released here instead of leaking.
int media_codec_receive(media_codec_context* ctx, void** data, media_codec_attach_data** attach) {
  if (!ctx || !ctx->entry) return MEDIA_CODEC_ENULL;
  if (!ctx->internal) return MEDIA_CODEC_ENOTOPEN;
  void* d = nullptr;
  media_codec_attach_data* a = nullptr;
  int rc = ctx->entry->receive ? ctx->entry->receive(ctx, &d, &a) : ring_consume(ctx, &d, &a);
  if (rc != 0) return rc;
  if (data)
    *data = d;
  else if (d)
    ctx->internal->release(d);
  if (attach)
    *attach = a;
  else
    media_codec_attach_data_unref(a);
  return 0;
}

namespace {

// Typed receive for both directions. Packets come only from entries that take frames, and frames
// only from entries that take packets.
int receive_common(media_codec_context* ctx, void** out, media_codec_attach_data** attach,
                   bool packet) {
  if (!ctx || !out) return MEDIA_CODEC_ENULL;
  *out = nullptr;
  if (attach) *attach = nullptr;
  const media_codec_entry* e = ctx->entry;
  if (!e || (packet ? !e->send_frame : !e->send_packet)) return MEDIA_CODEC_EINVAL;
  // After end of input, each receive first sends null data with a null attachment to push out what
  // the codec still holds, so the send slots must accept null. A failure is only logged, as
  // outputs may still be queued.
  if (ctx->eof && ctx->internal) {
    const media_codec_entry* slots = media_codec_slots(ctx);
    int rc = packet ? slots->send_frame(ctx, nullptr, nullptr) : slots->send_packet(ctx, nullptr, nullptr);
    if (rc != 0)
      ZV_LOGD(packet ? "'%s' eof send frame rt %d" : "'%s' eof send packet rt %d", ctx->name, rc);
  }
  int rc = media_codec_receive(ctx, out, attach);
  // An empty queue means end of stream only once input has ended; before that the caller may
  // simply try again later.
  if (rc == MEDIA_CODEC_EQUEUEEMPTY && ctx->eof) rc = MEDIA_CODEC_EOS;
  return rc;
}

}  // namespace

int media_codec_receive_frame(media_codec_context* ctx, zv_media_frame** frame,
                              media_codec_attach_data** attach) {
  return receive_common(ctx, reinterpret_cast<void**>(frame), attach, false);
}

int media_codec_receive_packet(media_codec_context* ctx, zv_media_packet** packet,
                               media_codec_attach_data** attach) {
  return receive_common(ctx, reinterpret_cast<void**>(packet), attach, true);
}

namespace {
std::atomic<uint32_t> g_thread_tags{0};
thread_local uint32_t t_thread_tag = 0;
}  // namespace

// Gives each thread a small number on its first call. Numbers start at 1, leaving 0 to mean that
// none has been assigned yet.
uint32_t media_codec_thread_tag() {
  if (t_thread_tag == 0) t_thread_tag = g_thread_tags.fetch_add(1) + 1;
  return t_thread_tag;
}

// The sender is whichever thread called media_codec_send last, so the answer changes when sending
// moves to another thread.
bool media_codec_in_sender_thread(const media_codec_context* ctx) {
  return ctx && ctx->internal && ctx->internal->sender_thread.load() == media_codec_thread_tag();
}

int media_codec_notify(media_codec_context* ctx) {
  if (ctx && ctx->notify) ctx->notify(ctx, 0);
  return 0;
}

void media_codec_set_output_caps(media_codec_context* ctx, bool qp, bool temporal_id) {
  if (!ctx || !ctx->internal) return;
  ctx->internal->output_qp = qp ? 1 : 0;
  ctx->internal->output_temporal_id = temporal_id ? 1 : 0;
}

// Lets a codec park an attachment under its timestamp until the matching output appears;
// media_codec_timestamp_queue_pop gets it back.
int media_codec_timestamp_queue_push(media_codec_context* ctx, uint64_t ts,
                                     media_codec_attach_data* attach) {
  if (!ctx || !attach) return MEDIA_CODEC_ENULL;
  if (!ctx->internal || !ctx->internal->delay_queue) return MEDIA_CODEC_EUNSUPPORTED;
  return media_codec_delay_queue_push(ctx->internal->delay_queue, ts, attach);
}

// The reference held by the queue passes to the caller. A timestamp without a match yields the
// front record instead, so the result may belong to another input.
media_codec_attach_data* media_codec_timestamp_queue_pop(media_codec_context* ctx, uint64_t ts) {
  if (!ctx || !ctx->internal || !ctx->internal->delay_queue) return nullptr;
  return media_codec_delay_queue_pop(ctx->internal->delay_queue, ts);
}
