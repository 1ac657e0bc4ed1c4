/*
 * Keeps the attachment of each input under its timestamp until the codec's output for it appears,
 * even if outputs come in another order. Push stores a record and pop or get hands it back;
 * records that are never claimed leave by expiry, by refresh when the queue is full, or when the
 * queue is freed. Each stored record stands for one reference, which passes to whoever takes it
 * out or is dropped on those other ways. One lock guards the timestamp queue underneath, while the
 * closed flag is atomic and stops only new pushes.
 */
#include "codec/media_codec_internal_timestamps.h"

#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "base/zv_time.h"
#include "codec/timestamp_queue.h"

namespace {

// Payload copied into each queue node. rec is set to null once its reference has been handed over
// or dropped.
struct delay_item {
  uint64_t timestamp;
  media_codec_attach_data* rec;
};

}  // namespace

struct media_codec_delay_queue {
  char* name;
  zv_lock* lock;  // "delay-queue-lock"
  timestamp_queue* queue;
  std::atomic<bool> closed;
};

namespace {

delay_item* item_of(media_codec_delay_queue* dq, timestamp_queue_node* node) {
  return static_cast<delay_item*>(timestamp_queue_node_data(dq->queue, node));
}

// Hands the node's record over and puts the node back.
media_codec_attach_data* take_record(media_codec_delay_queue* dq, timestamp_queue_node* node) {
  delay_item* item = item_of(dq, node);
  media_codec_attach_data* rec = item->rec;
  item->rec = nullptr;
  timestamp_queue_release_node(dq->queue, node);
  return rec;
}

// Called by the timestamp queue for an entry that waited too long. It drops only the record's
// reference; unlike take_record it does not put the node back.
void async_frame_expired(void* ctx, timestamp_queue_node* node, uint64_t age_ms) {
  media_codec_delay_queue* dq = static_cast<media_codec_delay_queue*>(ctx);
  delay_item* item = item_of(dq, node);
  ZV_LOGE("'%s' frame info,ts,%llu,expired %llu", dq->name,
          static_cast<unsigned long long>(item->timestamp), static_cast<unsigned long long>(age_ms));
  media_codec_attach_data_unref(item->rec);
  item->rec = nullptr;
}

void release_on_clear(void* ctx, timestamp_queue_node* node) {
  delay_item* item = item_of(static_cast<media_codec_delay_queue*>(ctx), node);
  media_codec_attach_data_unref(item->rec);
  item->rec = nullptr;
}

}  // namespace

extern "C" {

media_codec_delay_queue* media_codec_delay_queue_create(const char* name, bool timeout_check) {
  auto* dq = static_cast<media_codec_delay_queue*>(zv_mallocz(sizeof(media_codec_delay_queue)));
  if (!dq) return nullptr;
  // The struct comes from zeroed memory rather than from new, so the atomic has to be constructed
  // in place.
  new (&dq->closed) std::atomic<bool>(false);
  dq->name = zv_strdup(name ? name : "");
  dq->lock = zv_lock_create_recursive("delay-queue-lock");
  // The timeout passed is 0 when the check is switched off.
  dq->queue = timestamp_queue_create(MEDIA_CODEC_DELAY_QUEUE_MAX, sizeof(delay_item),
                                     async_frame_expired, dq,
                                     timeout_check ? MEDIA_CODEC_DELAY_QUEUE_TIMEOUT_MS : 0);
  if (!dq->name || !dq->lock || !dq->queue) {
    // The memory was zeroed, so members that could not be created are null and free sees which
    // parts exist.
    media_codec_delay_queue_free(dq);
    return nullptr;
  }
  return dq;
}

void media_codec_delay_queue_free(media_codec_delay_queue* dq) {
  if (!dq) return;
  if (dq->queue) {
    // The records must go before the queue is destroyed, since its nodes hold the only pointers to
    // them.
    timestamp_queue_clear(dq->queue, release_on_clear, dq);
    timestamp_queue_destroy(dq->queue);
  }
  zv_lock_destroy(dq->lock);
  zv_free(dq->name);
  zv_free(dq);
}

// Only push looks at this flag; records already stored can still be taken out afterwards.
void media_codec_delay_queue_close(media_codec_delay_queue* dq) {
  if (dq) dq->closed.store(true);
}

// Adds no reference: on success the caller's reference belongs to the queue. On an error nothing
// is dropped here, so the caller still has to release it.
int media_codec_delay_queue_push(media_codec_delay_queue* dq, uint64_t timestamp,
                                 media_codec_attach_data* rec) {
  if (!dq || !rec) return MEDIA_CODEC_ENULL;
  if (dq->closed.load()) {
    ZV_LOGW("'%s' is closed", dq->name);
    return MEDIA_CODEC_ECLOSED;
  }
  zv_lock_guard g(dq->lock);
  const delay_item item{timestamp, rec};
  return timestamp_queue_push(dq->queue, timestamp, &item) ? MEDIA_CODEC_OK : MEDIA_CODEC_EFAIL;
}

media_codec_attach_data* media_codec_delay_queue_pop(media_codec_delay_queue* dq,
                                                     uint64_t timestamp) {
  if (!dq) return nullptr;
  zv_lock_guard g(dq->lock);
  timestamp_queue_node* node = timestamp_queue_take(dq->queue, timestamp, false);
  if (!node) {
    // An output whose timestamp matches nothing still gets a record, the one at the front. With
    // 100 and 133 queued and no match for 140, the record of 100 is returned and is then gone for
    // its own output.
    node = timestamp_queue_pop_front(dq->queue);
    if (!node) return nullptr;
    ZV_LOGW("'%s' could not found %llu pop front %p instead", dq->name,
            static_cast<unsigned long long>(timestamp), static_cast<void*>(node));
  }
  return take_record(dq, node);
}

// Strict form of pop: when there is no match it returns null and leaves the queue as it is.
media_codec_attach_data* media_codec_delay_queue_get(media_codec_delay_queue* dq,
                                                     uint64_t timestamp) {
  if (!dq) return nullptr;
  zv_lock_guard g(dq->lock);
  timestamp_queue_node* node = timestamp_queue_take(dq->queue, timestamp, false);
  if (!node) {
    ZV_LOGW("'%s' could not found %llu pop front %p instead", dq->name,
            static_cast<unsigned long long>(timestamp), static_cast<void*>(nullptr));
    return nullptr;
  }
  return take_record(dq, node);
}

// Makes room for one more input. It acts only on a full queue, removes just the front entry and
// reports MEDIA_CODEC_OK in every case.
int media_codec_delay_queue_refresh(media_codec_delay_queue* dq) {
  if (!dq) return MEDIA_CODEC_OK;
  zv_lock_guard g(dq->lock);
  if (!timestamp_queue_is_full(dq->queue)) return MEDIA_CODEC_OK;
  timestamp_queue_node* node = timestamp_queue_pop_front(dq->queue);
  if (!node) return MEDIA_CODEC_OK;
  const uint64_t now = zv_time_ms();
  // Guards the unsigned subtraction: with now 500 and queued_ms 520 the age is 0, not a huge
  // wrapped number.
  const uint64_t age = now > node->queued_ms ? now - node->queued_ms : 0;
  ZV_LOGE("'%s' remove node ts %llu expired %llu", dq->name,
          static_cast<unsigned long long>(item_of(dq, node)->timestamp),
          static_cast<unsigned long long>(age));
  // Comes after the log line, which still reads the timestamp from the node.
  media_codec_attach_data_unref(take_record(dq, node));
  return MEDIA_CODEC_OK;
}

// Milliseconds the front entry has waited. 0 also stands for a null or empty queue, so it does not
// prove that an entry exists.
uint64_t media_codec_delay_queue_front_age(media_codec_delay_queue* dq) {
  if (!dq) return 0;
  zv_lock_guard g(dq->lock);
  timestamp_queue_node* node = timestamp_queue_front(dq->queue);
  if (!node) return 0;
  const uint64_t now = zv_time_ms();
  return now > node->queued_ms ? now - node->queued_ms : 0;
}

uint32_t media_codec_delay_queue_count(media_codec_delay_queue* dq) {
  if (!dq) return 0;
  zv_lock_guard g(dq->lock);
  return timestamp_queue_count(dq->queue);
}

}  // extern "C"
