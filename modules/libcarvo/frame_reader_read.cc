// The frame reader's read path: packets of the input through the decoder, frames through
// the frame-rate processor, and the records handed to the caller; with the host's view of
// a frame it was handed.
#include <cstring>

#include "base/zv_logger.h"
#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo_input.h"

namespace {

constexpr int kVideo = 0;

bool decoder_drained(int rc) { return rc == MEDIA_CODEC_EQUEUEEMPTY || rc == MEDIA_CODEC_EOS; }

void remember_hidden(carvo_frame_reader* r, int64_t pts) {
  if (r->hidden_count == CARVO_FRAME_READER_HIDDEN_MAX) {
    std::memmove(r->hidden_pts, r->hidden_pts + 1, sizeof(int64_t) * (CARVO_FRAME_READER_HIDDEN_MAX - 1));
    r->hidden_count--;
  }
  r->hidden_pts[r->hidden_count++] = pts;
}

// True (and forgotten) when pts is that of a packet that is decoded but never shown.
bool take_hidden(carvo_frame_reader* r, int64_t pts) {
  for (uint32_t i = 0; i < r->hidden_count; i++) {
    if (r->hidden_pts[i] != pts) continue;
    std::memmove(r->hidden_pts + i, r->hidden_pts + i + 1, sizeof(int64_t) * (r->hidden_count - i - 1));
    r->hidden_count--;
    return true;
  }
  return false;
}

// One receive. 0 with a frame; CARVO_EAGAIN when the decoder has nothing yet (input still
// open); CARVO_EEND once it has nothing more after the input's end; CARVO_ECODEC.
int receive(carvo_frame_reader* r, zv_media_frame** frame) {
  int rc;
  for (;;) {
    media_codec_attach_data* attach = nullptr;
    rc = media_codec_receive_frame(r->decoder, frame, &attach);
    media_codec_attach_data_unref(attach);
    if (rc < 0 || !*frame) break;
    if (!take_hidden(r, (*frame)->timestamp)) return 0;
    ZV_LOGGER_D("hidden frame pts:%lli dropped", static_cast<long long>((*frame)->timestamp));
    zv_media_frame_unref(*frame);
    *frame = nullptr;
  }
  if (rc >= 0 || decoder_drained(rc)) {
    if (!r->input_eof) return CARVO_EAGAIN;
    r->decoder_eof = 1;
    ZV_LOGGER_I("Decoder receive packet eof");
    return CARVO_EEND;
  }
  ZV_LOGGER_E("Error during decoding %d", rc);
  return CARVO_ECODEC;
}

// Sends one packet of the input to the decoder. 0, or the failure to return.
int send(carvo_frame_reader* r, carvo_packet* pkt) {
  // An empty packet carries nothing to decode (and would read as the decoder's drain).
  if (!pkt->data || pkt->size == 0) return 0;
  zv_media_packet* mp = zv_media_packet_wrap(pkt->data, pkt->size, nullptr, nullptr, true);
  if (!mp) return CARVO_ENOMEM;
  mp->timestamp = pkt->pts;
  if (pkt->flags & CARVO_PACKET_FLAG_DISCARD) remember_hidden(r, pkt->pts);
  ZV_LOGGER_D("Send Decode pkt pts:%lli dts:%lli", static_cast<long long>(pkt->pts),
              static_cast<long long>(pkt->dts));
  int rc = media_codec_send_packet(r->decoder, mp, nullptr);
  zv_media_packet_unref(mp);
  if (rc != 0 && rc != MEDIA_CODEC_EAGAIN) {
    ZV_LOGGER_E("Send pkt failed %d", rc);
    return CARVO_ECODEC;
  }
  return 0;
}

// The next decoded frame, a reference of the caller's own.
int decode(carvo_frame_reader* r, zv_media_frame** frame) {
  *frame = nullptr;
  if (r->decoder_eof) return CARVO_EEND;
  for (;;) {
    // A frame the decoder already holds comes before reading on.
    int rc = receive(r, frame);
    if (rc != CARVO_EAGAIN) return rc;
    carvo_packet pkt;
    std::memset(&pkt, 0, sizeof pkt);
    rc = r->input->read_packet ? r->input->read_packet(r->input, kVideo, &pkt, nullptr)
                               : CARVO_EMISSING;
    if (rc == CARVO_EEND) {
      carvo_packet_release(&pkt);
      media_codec_set_eof(r->decoder);
      r->input_eof = 1;
      ZV_LOGGER_I("Read packet eof %d", rc);
      continue;
    }
    if (rc < 0) {
      carvo_packet_release(&pkt);
      ZV_LOGGER_E("Read packet failed %d", rc);
      return CARVO_EFAIL;
    }
    rc = send(r, &pkt);
    carvo_packet_release(&pkt);
    if (rc < 0) return rc;
  }
}

// A record of the caller's own over a frame the processor keeps (and stamps again at its
// next pull): it shares the picture, holding a reference on the processor's frame, and
// keeps the timestamp it had when handed out.
int view_map(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  return zv_media_frame_map(static_cast<zv_media_frame*>(buffer), out, flags);
}
int view_unmap(void* buffer, uint32_t flags) {
  return zv_media_frame_unmap(static_cast<zv_media_frame*>(buffer), flags);
}
void view_free(void* buffer) { zv_media_frame_unref(static_cast<zv_media_frame*>(buffer)); }

zv_media_frame* own_record(zv_media_frame* shared) {
  zv_media_frame* view =
      zv_video_frame_create_custom(shared->desc.video, shared, view_free, view_map, view_unmap);
  if (!view) return nullptr;
  // From here the view holds the reference it was given.
  zv_media_frame_copy_props(shared, view, 1);
  view->timestamp = shared->timestamp;
  return view;
}

int pull(carvo_frame_reader* r, zv_media_frame** frame) {
  zv_media_frame* shared = nullptr;
  int rc = frame_rate_processor_pull(r->processor, &shared, nullptr);
  if (rc != 0) {
    zv_media_frame_unref(shared);
    return rc;
  }
  *frame = own_record(shared);
  if (!*frame) {
    zv_media_frame_unref(shared);
    return CARVO_ENOMEM;
  }
  return 0;
}

}  // namespace

extern "C" {

int carvo_frame_reader_read(carvo_frame_reader* reader, zv_media_frame** frame) {
  if (frame) *frame = nullptr;
  if (!reader || !frame) return CARVO_EINVAL;
  if (!reader->processor) return decode(reader, frame);
  int rc = pull(reader, frame);
  if (rc != CARVO_EAGAIN) return rc;
  zv_media_frame* decoded = nullptr;
  rc = decode(reader, &decoded);
  if (rc < 0) {
    if (rc == CARVO_EEND) frame_rate_processor_signal_end(reader->processor);
    return rc;
  }
  rc = frame_rate_processor_push(reader->processor, decoded);
  zv_media_frame_unref(decoded);
  // A frame the processor could not take is reported, never dropped in silence.
  if (rc < 0) return rc;
  return pull(reader, frame);
}

int carvo_frame_map(zv_media_frame* frame, carvo_frame_view* view) {
  if (!frame || !view || frame->type != ZV_MEDIA_TYPE_VIDEO) return CARVO_EINVAL;
  zv_frame_buffer buf;
  std::memset(&buf, 0, sizeof buf);
  if (zv_video_frame_map_cropped(frame, &buf, ZV_FRAME_MAP_READ) != 0) return CARVO_EFAIL;
  std::memset(view, 0, sizeof *view);
  const zv_size size = zv_video_frame_get_size(frame, true);
  view->width = static_cast<uint32_t>(size & 0xffffffffu);
  view->height = static_cast<uint32_t>(size >> 32);
  view->format = zv_pixel_format_get_base(frame->desc.video.format);
  view->timestamp = frame->timestamp;
  view->planes = buf.planes < 4 ? buf.planes : 4;
  for (uint32_t i = 0; i < view->planes; i++) {
    view->data[i] = buf.data[i];
    view->linesize[i] = buf.linesize[i];
    view->rows[i] = buf.rows[i];
  }
  return 0;
}

void carvo_frame_unmap(zv_media_frame* frame) {
  if (frame) zv_video_frame_unmap(frame, ZV_FRAME_MAP_READ);
}

void carvo_frame_release(zv_media_frame** frame) {
  if (!frame || !*frame) return;
  zv_media_frame* f = *frame;
  *frame = nullptr;
  zv_media_frame_unref(f);
}

}  // extern "C"
