// A codec context's timestamp queue: the attach record of every input a codec still
// holds, keyed by the input's timestamp, until the codec takes it back for the output.
// At most 250 records; with the timeout check a record waits at most 600000 ms.
//
// Ownership: a push hands the caller's reference on the record to the queue; pop and get
// hand it back; expiry, refresh and free release it.
//
// Threads: every call holds the queue's recursive "delay-queue-lock", since a codec may
// push on the sending thread and pop on its own output thread.
#ifndef MEDIA_CODEC_INTERNAL_TIMESTAMPS_H
#define MEDIA_CODEC_INTERNAL_TIMESTAMPS_H

#include <stdbool.h>
#include <stdint.h>

#include "codec/media_codec_attach_data.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_CODEC_DELAY_QUEUE_MAX 250u
#define MEDIA_CODEC_DELAY_QUEUE_TIMEOUT_MS 600000u

typedef struct media_codec_delay_queue media_codec_delay_queue;

// name: the context's, used in log lines. Null when no memory.
media_codec_delay_queue* media_codec_delay_queue_create(const char* name, bool timeout_check);
void media_codec_delay_queue_free(media_codec_delay_queue* dq);
// After close every push is refused with -203.
void media_codec_delay_queue_close(media_codec_delay_queue* dq);
// 0 queued; -1004 null queue or record; -203 closed; -1 full (no node left).
int media_codec_delay_queue_push(media_codec_delay_queue* dq, uint64_t timestamp,
                                 media_codec_attach_data* rec);
// The record of that timestamp, or else the oldest one (logged); null when empty.
media_codec_attach_data* media_codec_delay_queue_pop(media_codec_delay_queue* dq,
                                                     uint64_t timestamp);
// The record of that timestamp only; null (logged) when there is none.
media_codec_attach_data* media_codec_delay_queue_get(media_codec_delay_queue* dq,
                                                     uint64_t timestamp);
// Before each send: a full queue drops its oldest record so the codec's push succeeds. 0.
int media_codec_delay_queue_refresh(media_codec_delay_queue* dq);
uint64_t media_codec_delay_queue_front_age(media_codec_delay_queue* dq);  // ms; 0 when empty
uint32_t media_codec_delay_queue_count(media_codec_delay_queue* dq);

#ifdef __cplusplus
}
#endif

#endif
