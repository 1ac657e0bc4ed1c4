/*
 * Finds the row for a FourCC and runs an instance through that row's functions, adding the checks,
 * states and counters common to all rows. The opened flag gates both parse and close, and each
 * successful parse stamps the frame from the instance's counter. Frames live apart from parsers,
 * with a reference count that decides when their data, attachment and record are released.
 */
#include "bitstream/media_stream_parser.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "bitstream/av1_stream_parser.h"
#include "bitstream/h264_stream_parser.h"
#include "bitstream/hevc_stream_parser.h"

namespace {

// Searched in this order.
const media_stream_parser_desc* const kRows[] = {
    &h264_stream_parser_desc,
    &hevc_stream_parser_desc,
    &av1_stream_parser_desc,
};

// Atomic because instances may be created on several threads at once. fetch_add returns the old
// value, so the added 1 makes the first name "msp-1".
std::atomic<uint32_t> g_unnamed{0};

// The count is a plain integer so that the struct stays usable from C; while a frame is shared,
// its changes must go through this view.
std::atomic_ref<uint32_t> frame_count(media_stream_frame* frame) {
  return std::atomic_ref<uint32_t>(frame->refcount);
}

}  // namespace

const media_stream_parser_desc* media_stream_parser_find(uint32_t fourcc) {
  for (const media_stream_parser_desc* row : kRows) {
    if (row->fourcc == fourcc) return row;
  }
  return nullptr;
}

media_stream_parser* media_stream_parser_create(const char* name, uint32_t fourcc) {
  const media_stream_parser_desc* desc = media_stream_parser_find(fourcc);
  if (!desc) return nullptr;
  auto* p = static_cast<media_stream_parser*>(zv_mallocz(sizeof(media_stream_parser)));
  if (!p) return nullptr;
  if (name) {
    p->name = zv_strdup(name);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "msp-%u", g_unnamed.fetch_add(1) + 1);
    p->name = zv_strdup(buf);
  }
  if (desc->priv_size) p->priv = zv_mallocz(static_cast<size_t>(desc->priv_size));
  // A row with priv_size 0 has no private state, so a null priv counts as a failure only when one
  // was asked for.
  if (!p->name || (desc->priv_size && !p->priv)) {
    zv_free(p->priv);
    zv_free(p->name);
    zv_free(p);
    return nullptr;
  }
  p->desc = desc;
  return p;
}

int media_stream_parser_open(media_stream_parser* parser, void* arg) {
  if (!parser || !parser->desc) return ZV_EINVAL;
  if (parser->opened) return ZV_EBUSY;
  int r = parser->desc->open ? parser->desc->open(parser, arg) : ZV_OK;
  // Set only on ZV_OK, so parse keeps answering ZV_ENOTOPEN after a failed open.
  if (r == ZV_OK) parser->opened = 1;
  return r;
}

int media_stream_parser_parse(media_stream_parser* parser, media_stream_frame* frame) {
  if (!parser || !frame) return ZV_EINVAL;
  if (!parser->opened || !parser->desc || !parser->desc->parse) return ZV_ENOTOPEN;
  int r = parser->desc->parse(parser, frame);
  if (r != 0) {
    frame->status = MEDIA_STREAM_FRAME_FAILED;
    return r;
  }
  frame->status = MEDIA_STREAM_FRAME_PARSED;
  // Only a successful parse takes an index: success, failure, success gives 0, none, 1.
  frame->index = parser->frame_counter++;
  return ZV_OK;
}

int media_stream_parser_parse_data(media_stream_parser* parser, const uint8_t* data,
                                   uint64_t size) {
  media_stream_frame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.data = data;
  frame.size = size;
  return media_stream_parser_parse(parser, &frame);
}

media_stream_info* media_stream_parser_get_info(media_stream_parser* parser) {
  return parser ? &parser->info : nullptr;
}

void* media_stream_parser_get_priv(media_stream_parser* parser) {
  return parser ? parser->priv : nullptr;
}

void media_stream_parser_close(media_stream_parser* parser) {
  // Does nothing unless open, so free after an explicit close does not run the row's close twice.
  if (!parser || !parser->opened) return;
  if (parser->desc && parser->desc->close) parser->desc->close(parser);
  parser->opened = 0;
}

void media_stream_parser_free(media_stream_parser* parser) {
  if (!parser) return;
  // Must come before priv is freed, since the row's close works on that state.
  media_stream_parser_close(parser);
  zv_free(parser->priv);
  zv_free(parser->name);
  zv_free(parser);
}

media_stream_frame* media_stream_frame_create(void* opaque, const uint8_t* data, uint64_t size,
                                              media_stream_frame_free_fn free_fn) {
  if (!data || size == 0) return nullptr;
  auto* f = static_cast<media_stream_frame*>(zv_mallocz(sizeof(media_stream_frame)));
  if (!f) return nullptr;
  f->opaque = opaque;
  f->data = data;
  f->size = size;
  f->free_fn = free_fn;
  f->refcount = 1;
  return f;
}

media_stream_frame* media_stream_frame_ref(media_stream_frame* frame) {
  if (!frame) return nullptr;
  // Relaxed order is enough: the caller already holds a reference, so the frame cannot go away
  // meanwhile.
  frame_count(frame).fetch_add(1, std::memory_order_relaxed);
  return frame;
}

void media_stream_frame_unref(media_stream_frame* frame) {
  if (!frame) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' writes to the frame visible before it is freed.
  if (frame_count(frame).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (frame->free_fn && frame->opaque) frame->free_fn(frame->opaque);
  if (frame->attached) zv_variant_unref(frame->attached);
  zv_free(frame);
}

const uint8_t* media_stream_frame_get_data(const media_stream_frame* frame) {
  return frame ? frame->data : nullptr;
}

uint64_t media_stream_frame_get_size(const media_stream_frame* frame) {
  return frame ? frame->size : 0;
}
