// The frame-rate processor: turns a variable-rate run of decoded video frames into a run on
// a fixed grid of fps points per second. Every real frame is emitted once at its own
// timestamp (never dropped); the frame last shown is repeated at each grid point that falls
// before the next frame is due; output timestamps never fall back (a late one moves to one
// millisecond after the previous output); a cover picture can be shown before the first
// frame; the time before the first frame can be filled back to a sync minimum; after the
// end, the last frame is repeated up to a sync maximum.
//
// Ownership: the processor holds one reference on each queued frame, on the frame last
// emitted and on the cover. push leaves the caller's reference alone; set_cover takes the
// caller's reference over. pull returns a new reference on the processor's current frame
// object itself (in FFmpeg-frame mode a new clone), stamped with the output timestamp: the
// next pull stamps it again, so the caller consumes it first.
//
// Threads: none of its own and no lock; one caller at a time.
//
// Codes: 0; CARVO_EINVAL (-6) null processor or frame; CARVO_EAGAIN (-19) push a frame
// first; CARVO_EEND (-9) end of the run; CARVO_EFAIL (-2) queue full (the frame is not
// queued) or a null processor given to set_cover; CARVO_ENOMEM (-5) out of memory.
#ifndef CARVO_FRAME_RATE_PROCESSOR_H
#define CARVO_FRAME_RATE_PROCESSOR_H

#include <stdint.h>

#include "base/zv_logger.h"
#include "media/zv_media_frame.h"

extern "C" {
#include <libavutil/rational.h>
}

extern "C" {

typedef struct frame_rate_processor frame_rate_processor;

// Entry flags, also reported by pull.
#define FRAME_RATE_FLAG_REPEAT 1u
#define FRAME_RATE_FLAG_BLACK 2u
#define FRAME_RATE_FLAG_COVER 4u

// The longest run of queued entries.
#define FRAME_RATE_QUEUE_SIZE 32u

// fps below 1 logs "frame rate is invalid %d" and uses 15. ffmpeg_mode 1 holds AVFrames
// (cast to zv_media_frame* at the interface) instead of media frames. A time base whose
// num or den is not positive is refused with -6; -5 when out of memory.
int frame_rate_processor_create(frame_rate_processor** out, zv_logger* logger, int32_t fps,
                                AVRational time_base, uint8_t ffmpeg_mode);
// Releases everything held, logs the statistics and clears *processor.
void frame_rate_processor_destroy(frame_rate_processor** processor);

// Replaces the cover (null clears it); takes over the caller's reference. 0, or -2.
int frame_rate_processor_set_cover(frame_rate_processor* p, zv_media_frame* cover);
// pts in time_base, stored in the processor's time base.
void frame_rate_processor_set_sync_pts_min(frame_rate_processor* p, int64_t pts,
                                           AVRational time_base);
void frame_rate_processor_set_sync_pts_max(frame_rate_processor* p, int64_t pts,
                                           AVRational time_base);
void frame_rate_processor_signal_end(frame_rate_processor* p);

int frame_rate_processor_push(frame_rate_processor* p, zv_media_frame* frame);
// flags may be null.
int frame_rate_processor_pull(frame_rate_processor* p, zv_media_frame** frame,
                              uint32_t* flags);

// ---- conversions between FFmpeg records and the library's, for FFmpeg-frame hosts ----

// YUV420P, YUV422P, YUV444P (range 2 for AVCOL_RANGE_JPEG, else 1) and their YUVJ forms
// (range 2) give I420, I422, I444 with matrix 5; anything else 4095 (no valid base).
zv_pixel_format carvo_pixel_format_from_av_range(int av_format, int av_range);
// Wraps frame without copying (memory type 12); the media frame owns it from then on and
// frees it with its memory. Null for a null frame, an unknown format or no memory (the
// frame is freed then too). A map refuses a first line size below the width with -104.
zv_media_frame* carvo_avframe_to_media_frame(struct AVFrame* frame);
// A new FFmpeg packet whose data points at the media packet's payload: no copy, no
// reference, so it lives no longer than the media packet. Null when out of memory.
struct AVPacket* carvo_avpacket_from_media_packet(const struct zv_media_packet* packet);
// A new media packet with a copy of the payload; null when out of memory.
struct zv_media_packet* carvo_media_packet_from_avpacket(const struct AVPacket* packet);

}  // extern "C"

#endif
