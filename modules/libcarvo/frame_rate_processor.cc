/*
 * Turns unevenly timed frames into output at a steady rate. Push queues a reference to each frame,
 * and pull walks a grid of points one frame interval apart, starting at the first queued stamp: it
 * repeats the current frame while the next queued one lies beyond the grid point, and otherwise
 * moves on to that one. Faster input is passed on with its own stamps, not thinned out. A cover
 * and the lower sync stamp matter only before the first push; the upper one extends the output
 * after the end is signalled.
 */
#include "modules/libcarvo/frame_rate_processor.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr int64_t kNoPts = AV_NOPTS_VALUE;
// Turns a running counter into a queue slot, which works only while FRAME_RATE_QUEUE_SIZE is a
// power of two.
constexpr uint32_t kMask = FRAME_RATE_QUEUE_SIZE - 1;

// One kind of frame the processor holds: media frames, or FFmpeg frames (a mode no caller
// of the library uses, kept for hosts that decode with FFmpeg themselves).
struct frame_ops {
  // A reference of the processor's own on a frame the caller keeps.
  void* (*take)(void* frame);
  void (*release)(void* frame);
  int64_t (*get_ts)(const void* frame);
  void (*set_ts)(void* frame, int64_t ts);
  // A picture of its own with the same content, or null.
  void* (*copy)(void* frame);
  // What pull hands out for the current frame, or null.
  void* (*out)(void* frame);
  // A black picture of frame's format and size, or null with *err set.
  void* (*black)(void* frame, int64_t pts, int* err);
};

// ---- media frames ----

void* mf_take(void* f) { return zv_media_frame_ref(static_cast<zv_media_frame*>(f)); }
void mf_release(void* f) { zv_media_frame_unref(static_cast<zv_media_frame*>(f)); }
int64_t mf_get_ts(const void* f) { return static_cast<const zv_media_frame*>(f)->timestamp; }
void mf_set_ts(void* f, int64_t ts) { static_cast<zv_media_frame*>(f)->timestamp = ts; }

// Makes separate pixels and a separate timestamp field, so one picture can sit in the queue twice
// under two stamps.
void* mf_copy(void* f) {
  auto* src = static_cast<zv_media_frame*>(f);
  zv_media_frame* dst = zv_video_frame_alloc(src->desc.video, nullptr);
  if (!dst) return nullptr;
  if (zv_video_frame_convert(src, dst) != 0) {
    zv_media_frame_unref(dst);
    return nullptr;
  }
  // The label and tag travel with the copy: it stands for the same picture.
  zv_media_frame_copy_props(src, dst, 1);
  return dst;
}

void* mf_out(void* f) { return zv_media_frame_ref(static_cast<zv_media_frame*>(f)); }

void* mf_black(void* f, int64_t pts, int* err) {
  auto* src = static_cast<zv_media_frame*>(f);
  zv_video_frame_desc d = {};
  d.format = src->desc.video.format;
  d.width = src->desc.video.width;
  d.height = src->desc.video.height;
  zv_media_frame* black = zv_video_frame_alloc(d, nullptr);
  zv_frame_buffer view;
  if (!black || zv_media_frame_map(black, &view, ZV_FRAME_MAP_WRITE) != 0) {
    zv_media_frame_unref(black);
    *err = CARVO_ENOMEM;
    return nullptr;
  }
  // Luma 0 with chroma 128 is black; zero in the chroma planes as well would show as green.
  for (uint8_t i = 0; i < view.planes; i++)
    memset(view.data[i], i == 0 ? 0 : 128, (size_t)view.rows[i] * view.linesize[i]);
  zv_media_frame_unmap(black, ZV_FRAME_MAP_WRITE);
  black->timestamp = pts;
  return black;
}

constexpr frame_ops kMediaOps = {
    .take = mf_take,
    .release = mf_release,
    .get_ts = mf_get_ts,
    .set_ts = mf_set_ts,
    .copy = mf_copy,
    .out = mf_out,
    .black = mf_black,
};

// ---- FFmpeg frames ----

void* av_take(void* f) { return av_frame_clone(static_cast<AVFrame*>(f)); }
void av_release(void* f) {
  auto* frame = static_cast<AVFrame*>(f);
  av_frame_free(&frame);
}
int64_t av_get_ts(const void* f) { return static_cast<const AVFrame*>(f)->pts; }
void av_set_ts(void* f, int64_t ts) {
  static_cast<AVFrame*>(f)->pts = ts;
  static_cast<AVFrame*>(f)->pkt_dts = ts;
}
// A clone is a separate AVFrame with its own pts over the same reference-counted pixels, which is
// enough to hold a second stamp.
void* av_copy(void* f) { return av_frame_clone(static_cast<AVFrame*>(f)); }
void* av_out(void* f) {
  AVFrame* c = av_frame_clone(static_cast<AVFrame*>(f));
  // Clears the decoder's picture type, which an encoder could otherwise take as a request for that
  // type of frame.
  if (c) c->pict_type = AV_PICTURE_TYPE_NONE;
  return c;
}

void* av_black(void* f, int64_t pts, int* err) {
  auto* src = static_cast<AVFrame*>(f);
  AVFrame* b = av_frame_alloc();
  if (!b) {
    *err = CARVO_ENOMEM;
    return nullptr;
  }
  b->format = src->format;
  b->width = src->width;
  b->height = src->height;
  av_set_ts(b, pts);
  int r = av_frame_get_buffer(b, 32);
  if (r >= 0) r = av_frame_make_writable(b);
  if (r < 0) {
    av_frame_free(&b);
    *err = r == AVERROR(ENOMEM) ? CARVO_ENOMEM : r;
    return nullptr;
  }
  for (int i = 0; i < AV_NUM_DATA_POINTERS && b->data[i]; i++) {
    size_t rows = (size_t)b->height;
    if (i > 0) rows = (rows + 1) / 2;
    memset(b->data[i], i == 0 ? 0 : 128, rows * (size_t)b->linesize[i]);
  }
  return b;
}

constexpr frame_ops kAvOps = {
    .take = av_take,
    .release = av_release,
    .get_ts = av_get_ts,
    .set_ts = av_set_ts,
    .copy = av_copy,
    .out = av_out,
    .black = av_black,
};

struct entry {
  void* frame;
  // The stamp at queueing time, used only in pull's log line; the timing itself is read from the
  // frame.
  int64_t pts;
  uint32_t flags;
};

}  // namespace

struct frame_rate_processor {
  // The frame last taken from the queue, held with its own reference so that it can be repeated.
  entry current;
  AVRational time_base;
  // Stamp of the first pushed frame when a cover or a fill goes before it, else 0; pull counts
  // grid points below it in min_fill_count.
  int64_t first_pts;
  int64_t next_pts;
  int64_t base_pts;
  int64_t out_count;
  int64_t sync_pts_min;
  int64_t min_fill_count;
  int64_t sync_pts_max;
  int64_t max_fill_count;
  int32_t fps;
  int64_t fill_count;
  uint8_t ended;
  entry* queue;
  uint32_t read;
  uint32_t write;
  zv_logger* logger;
  uint8_t fill_with_black;
  void* cover;
  int64_t last_out_pts;
  uint8_t ffmpeg_mode;
  const frame_ops* ops;
};

#define FRP_LOG(p, level, ...) zv_logger_write((p)->logger, __FILE__, __LINE__, (level), 0, __VA_ARGS__)

namespace {

// The grid's divisor and one frame interval: den / (fps * num) in 64 bits, truncated, so a
// large time base denominator or frame rate can neither overflow nor divide by zero.
int64_t grid_point(const frame_rate_processor* p, int64_t n) {
  // Computed from n rather than by adding intervals, so truncation does not build up: with time
  // base 1/1000 and 30 fps the offsets are 0, 33, 66 and 100, where adding 33 each time would
  // reach only 99.
  return p->base_pts +
         av_rescale_rnd(n, p->time_base.den, (int64_t)p->fps * p->time_base.num, AV_ROUND_DOWN);
}

int64_t one_ms_after(const frame_rate_processor* p, int64_t ts) {
  return av_rescale_q(carvo_ts_to_ms(ts, p->time_base) + 1, AVRational{1, 1000}, p->time_base);
}

// Both counters run freely, and unsigned subtraction stays right when they wrap: write 1 and read
// 4294967295 give 2.
uint32_t queued(const frame_rate_processor* p) { return p->write - p->read; }

// The caller keeps its reference whatever the result. A full queue gives CARVO_EFAIL and drops the
// reference or copy just made.
int enqueue(frame_rate_processor* p, void* frame, bool copy, uint32_t flags) {
  int64_t pts = p->ops->get_ts(frame);
  void* held = copy ? p->ops->copy(frame) : p->ops->take(frame);
  if (!held) return CARVO_ENOMEM;
  if (copy) p->ops->set_ts(held, pts);
  if (p->base_pts == kNoPts) p->base_pts = pts;
  if (queued(p) >= FRAME_RATE_QUEUE_SIZE) {
    p->ops->release(held);
    return CARVO_EFAIL;
  }
  p->queue[p->write & kMask] = entry{held, pts, flags};
  p->write++;
  return 0;
}

void log_stats(frame_rate_processor* p) {
  if (!p->current.frame) return;
  int64_t duration = p->ops->get_ts(p->current.frame) - p->base_pts;
  int64_t ms = carvo_ts_to_ms(duration, p->time_base);
  if (ms != 0)
    FRP_LOG(p, ZV_LOG_INFO, "duration %lli frame count %lli frame rate %.2f", (long long)duration,
            (long long)p->out_count, (double)p->out_count * 1000.0 / (double)ms);
}

// The stamp a new output gets so that it comes strictly after the previous one.
int64_t corrected(frame_rate_processor* p, int64_t pts) {
  if (p->last_out_pts == kNoPts || pts > p->last_out_pts) return pts;
  // With time base 1/90000, a stamp of 9000 after an output at 9000 becomes 9090, one millisecond
  // later.
  int64_t fixed = one_ms_after(p, p->last_out_pts);
  FRP_LOG(p, ZV_LOG_ERROR, "correct pts from %lli to %lli", (long long)pts, (long long)fixed);
  return fixed;
}

// The stamp is set first because the out operation passes it on with the frame. In FFmpeg mode
// *out really points to an AVFrame, which the caller must cast back.
int hand_out(frame_rate_processor* p, int64_t pts, zv_media_frame** out) {
  p->ops->set_ts(p->current.frame, pts);
  void* f = p->ops->out(p->current.frame);
  if (!f) return CARVO_ENOMEM;
  *out = static_cast<zv_media_frame*>(f);
  return 0;
}

}  // namespace

extern "C" {

int frame_rate_processor_create(frame_rate_processor** out, zv_logger* logger, int32_t fps,
                                AVRational time_base, uint8_t ffmpeg_mode) {
  if (!out) return CARVO_EINVAL;
  *out = nullptr;
  if (time_base.num <= 0 || time_base.den <= 0) {
    zv_logger_write(logger, __FILE__, __LINE__, ZV_LOG_ERROR, 0, "time base is invalid {%d, %d}",
                    time_base.num, time_base.den);
    return CARVO_EINVAL;
  }
  auto* p = static_cast<frame_rate_processor*>(zv_calloc(1, sizeof(frame_rate_processor)));
  if (!p) return CARVO_ENOMEM;
  p->queue = static_cast<entry*>(zv_calloc(FRAME_RATE_QUEUE_SIZE, sizeof(entry)));
  if (!p->queue) {
    zv_free(p);
    return CARVO_ENOMEM;
  }
  p->logger = logger;
  // A bad rate falls back to 15 instead of failing; fps is a divisor in grid_point and must not be
  // 0.
  if (fps < 1) {
    FRP_LOG(p, ZV_LOG_ERROR, "frame rate is invalid %d", fps);
    fps = 15;
  }
  p->fps = fps;
  p->time_base = time_base;
  p->first_pts = 0;
  // 0 is a valid stamp, so the unset ones need AV_NOPTS_VALUE in place of calloc's zero.
  p->next_pts = kNoPts;
  p->base_pts = kNoPts;
  p->sync_pts_min = kNoPts;
  p->sync_pts_max = kNoPts;
  p->last_out_pts = kNoPts;
  p->ffmpeg_mode = ffmpeg_mode;
  p->ops = ffmpeg_mode ? &kAvOps : &kMediaOps;
  FRP_LOG(p, ZV_LOG_INFO, "frame rate %d tb{%d, %d}", fps, time_base.num, time_base.den);
  *out = p;
  return 0;
}

void frame_rate_processor_destroy(frame_rate_processor** processor) {
  if (!processor || !*processor) return;
  frame_rate_processor* p = *processor;
  while (queued(p)) p->ops->release(p->queue[p->read++ & kMask].frame);
  if (p->current.frame) p->ops->release(p->current.frame);
  if (p->cover) p->ops->release(p->cover);
  zv_free(p->queue);
  FRP_LOG(p, ZV_LOG_INFO, "min pts fill frame count %lli, max pts fill frame count %lli",
          (long long)p->min_fill_count, (long long)p->max_fill_count);
  FRP_LOG(p, ZV_LOG_INFO, "total frame count %lli, fill frame count %lli",
          (long long)p->out_count, (long long)p->fill_count);
  zv_free(p);
  *processor = nullptr;
}

// Takes over the caller's reference without adding one, and releases a cover set earlier. A cover
// set after the first push is held but not shown.
int frame_rate_processor_set_cover(frame_rate_processor* p, zv_media_frame* cover) {
  if (!p) return CARVO_EFAIL;
  if (p->cover) p->ops->release(p->cover);
  p->cover = cover;
  return 0;
}

void frame_rate_processor_set_sync_pts_min(frame_rate_processor* p, int64_t pts,
                                           AVRational time_base) {
  if (!p || time_base.num <= 0 || time_base.den <= 0) return;
  // 500 in 1/1000 becomes 45000 in 1/90000. Push uses the value only while nothing has been
  // queued.
  p->sync_pts_min = av_rescale_q(pts, time_base, p->time_base);
  FRP_LOG(p, ZV_LOG_INFO, "set sync pts min %lli tb{%d, %d} ms_ts:%lli", (long long)pts,
          time_base.num, time_base.den, (long long)carvo_ts_to_ms(pts, time_base));
}

void frame_rate_processor_set_sync_pts_max(frame_rate_processor* p, int64_t pts,
                                           AVRational time_base) {
  if (!p || time_base.num <= 0 || time_base.den <= 0) return;
  p->sync_pts_max = av_rescale_q(pts, time_base, p->time_base);
  FRP_LOG(p, ZV_LOG_INFO, "set sync pts max %lli tb{%d, %d} ms_ts:%lli", (long long)pts,
          time_base.num, time_base.den, (long long)carvo_ts_to_ms(pts, time_base));
}

// Queued frames can still be pulled afterwards; the flag only changes what pull does with an empty
// queue.
void frame_rate_processor_signal_end(frame_rate_processor* p) {
  if (!p) return;
  FRP_LOG(p, ZV_LOG_INFO, "signal end");
  p->ended = 1;
}

int frame_rate_processor_push(frame_rate_processor* p, zv_media_frame* frame) {
  if (!p || !frame) return CARVO_EINVAL;
  void* f = frame;
  int64_t pts = p->ops->get_ts(f);

  // An unset base_pts means that nothing has been queued yet, so the cover goes in first and the
  // ring cannot be full.
  if (p->base_pts == kNoPts && p->cover) {
    int64_t cover_pts;
    if (p->sync_pts_min != kNoPts && p->sync_pts_min < pts) {
      cover_pts = p->sync_pts_min;
      FRP_LOG(p, ZV_LOG_INFO, "curr frame pts %lli set cover frame pts to min pts %lli",
              (long long)pts, (long long)cover_pts);
    } else if (pts > 0) {
      int64_t d = av_rescale_rnd(1, p->time_base.den, (int64_t)p->fps * p->time_base.num,
                                 AV_ROUND_DOWN);
      // At 30 fps in 1/90000, a frame at 9000 puts the cover at 6000; one at 2000 puts it at 0,
      // not below.
      cover_pts = pts - d > 0 ? pts - d : 0;
      FRP_LOG(p, ZV_LOG_INFO, "curr frame pts %lli duration %lli set cover frame pts %lli",
              (long long)pts, (long long)d, (long long)cover_pts);
    } else {
      cover_pts = pts;
      // The cover takes the frame's stamp and the frame moves one millisecond later, from 0 to 90
      // in 1/90000; the caller's own frame is restamped.
      int64_t moved = one_ms_after(p, pts);
      p->ops->set_ts(f, moved);
      FRP_LOG(p, ZV_LOG_INFO, "curr frame pts %lli, reset to %lli, set cover frame pts %lli",
              (long long)pts, (long long)moved, (long long)cover_pts);
      pts = moved;
    }
    p->ops->set_ts(p->cover, cover_pts);
    // The cover's own reference moves into the queue, so there is no copy to fail.
    if (p->base_pts == kNoPts) p->base_pts = cover_pts;
    p->queue[p->write & kMask] = entry{p->cover, cover_pts, FRAME_RATE_FLAG_COVER};
    p->write++;
    p->cover = nullptr;
    p->first_pts = pts;
  }

  // A cover has set base_pts by now, so this fill happens only without one. With a minimum of 0, a
  // first frame at 9000 and 30 fps in 1/90000, pull shows the fill at 0, 3000 and 6000.
  if (p->sync_pts_min != kNoPts && p->base_pts == kNoPts && p->sync_pts_min < pts) {
    int r;
    if (!p->fill_with_black) {
      FRP_LOG(p, ZV_LOG_INFO, "min pts %lli < %lli fill first frame", (long long)p->sync_pts_min,
              (long long)pts);
      // enqueue reads the stamp from the frame, so the frame carries the minimum just for the copy
      // and gets its own stamp back before it is queued itself.
      p->ops->set_ts(f, p->sync_pts_min);
      r = enqueue(p, f, true, 0);
      p->ops->set_ts(f, pts);
    } else {
      FRP_LOG(p, ZV_LOG_INFO, "min pts %lli < %lli fill black frame", (long long)p->sync_pts_min,
              (long long)pts);
      r = 0;
      void* black = p->ops->black(f, p->sync_pts_min, &r);
      if (!black) return r;
      r = enqueue(p, black, false, FRAME_RATE_FLAG_BLACK);
      // The queue took its own reference, so the one from black is dropped whether or not that
      // succeeded.
      p->ops->release(black);
    }
    if (r != 0) return r;
    p->first_pts = pts;
  }

  return enqueue(p, f, false, 0);
}

int frame_rate_processor_pull(frame_rate_processor* p, zv_media_frame** frame,
                              uint32_t* flags) {
  if (!p || !frame) return CARVO_EINVAL;
  *frame = nullptr;
  if (flags) *flags = 0;

  if (!queued(p)) {
    if (!p->ended) return CARVO_EAGAIN;
    if (p->sync_pts_max == kNoPts || !p->current.frame) {
      log_stats(p);
      return CARVO_EEND;
    }
    int64_t prev = p->next_pts;
    int64_t next = grid_point(p, p->out_count);
    // out_count stays put here, so another pull ends the same way. With base 0, 30 fps in 1/90000
    // and a maximum of 93000, the repeat at 93000 still goes out and 96000 ends it.
    if (next > p->sync_pts_max) {
      log_stats(p);
      return CARVO_EEND;
    }
    p->next_pts = next;
    p->out_count++;
    if (p->max_fill_count == 0)
      FRP_LOG(p, ZV_LOG_INFO, "fill frame pts %lli < max_pts %lli", (long long)prev,
              (long long)p->sync_pts_max);
    // End repeats move the last output stamp too, so that no two of them share one.
    int64_t pts = corrected(p, next);
    int r = hand_out(p, pts, frame);
    if (r != 0) return r;
    p->last_out_pts = pts;
    p->max_fill_count++;
    p->fill_count++;
    if (flags) *flags = p->current.flags | FRAME_RATE_FLAG_REPEAT;
    return 0;
  }

  int64_t next = grid_point(p, p->out_count);
  p->next_pts = next;
  p->out_count++;
  entry* head = &p->queue[p->read & kMask];
  int64_t head_ts = p->ops->get_ts(head->frame);
  int64_t head_pts = head->pts;
  uint32_t head_flags = head->flags;
  // At 30 fps in 1/90000, frames at 0 and 9000 give 0, repeats at 3000 and 6000, then 9000. Frames
  // at 0, 1500 and 3000 are not beyond their grid points, so none waits for a repeat.
  bool repeat = next < head_ts && p->current.frame;
  int64_t pts;
  if (repeat) {
    pts = next;
    p->fill_count++;
  } else {
    pts = head_ts;
    // The slot's reference moves into current, so none is added here and the old current frame is
    // released first.
    if (p->current.frame) p->ops->release(p->current.frame);
    p->current = *head;
    head->frame = nullptr;
    p->read++;
  }
  if (p->first_pts != kNoPts && next < p->first_pts) p->min_fill_count++;
  pts = corrected(p, pts);
  int r = hand_out(p, pts, frame);
  if (r != 0) return r;
  p->last_out_pts = pts;
  FRP_LOG(p, ZV_LOG_DEBUG, "out pts %lli oripts %lli rpt %d black %d", (long long)pts,
          (long long)head_pts, repeat ? 1 : 0, (head_flags & FRAME_RATE_FLAG_BLACK) ? 1 : 0);
  // A repeat keeps the cover or black flag of the frame it shows again.
  if (flags) *flags = p->current.flags | (repeat ? FRAME_RATE_FLAG_REPEAT : 0);
  return 0;
}

}  // extern "C"
