/*
 * Decodes one picture from caller memory or a plain file and stores it in the transcoder input as
 * its cover. Both entry points check the arguments and the input's kind, open an FFmpeg demuxer
 * and hand it to one shared path: find the video stream, read its first packet, decode it in a
 * decoder made for that packet, then swap the frame in. The memory route differs in the front
 * part, where a small read and seek pair over the caller's bytes feeds the demuxer. The old cover
 * is replaced after a successful decode, so an error on the way leaves it as it was.
 */
#include "modules/libcarvo/transcode_cover.h"

#include <string.h>

#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

constexpr int kIoBufferSize = 65536;
// Packets of other streams skipped while looking for the picture.
constexpr int kMaxSkippedPackets = 64;

// The cast holds because the carvo_input head is the first member of the transcoder record; kind
// has to be tested first, as other inputs have no such record behind the pointer.
carvo_transcoder_input* as_transcoder(carvo_input* in) {
  return in->kind == 2 ? reinterpret_cast<carvo_transcoder_input*>(in) : nullptr;
}

// On success the frame's ownership moves into t; on failure frame is still null and the cover is
// not touched.
int decode_and_keep(carvo_transcoder_input* t, AVFormatContext* fmt) {
  AVFrame* frame = nullptr;
  int r = carvo_decode_first_video_frame(fmt, &frame);
  if (r == 0) transcoder_set_cover(t, frame);
  return r;
}

}  // namespace

extern "C" {

// Near the end a read is short rather than an error: with 10 bytes, position 8 and a request for
// 4, it copies 2, and the next call returns AVERROR_EOF.
int carvo_memio_read(void* state, uint8_t* buffer, int size) {
  auto* m = static_cast<carvo_memio*>(state);
  if (!m || !buffer || size <= 0) return AVERROR(EINVAL);
  int64_t left = (int64_t)m->size - m->position;
  if (left <= 0) return AVERROR_EOF;
  int n = left < size ? (int)left : size;
  memcpy(buffer, m->data + m->position, (size_t)n);
  m->position += n;
  return n;
}

int64_t carvo_memio_seek(void* state, int64_t offset, int whence) {
  auto* m = static_cast<carvo_memio*>(state);
  if (!m) return AVERROR(EINVAL);
  // AVSEEK_FORCE is a flag that may be combined with whence, so it is masked off before the
  // comparisons below.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return m->size;
  int64_t to;
  if (whence == SEEK_SET) {
    to = offset;
  } else if (whence == SEEK_CUR) {
    // Position never drops below 0, so adding a negative offset cannot overflow and the positive
    // case is the one to guard.
    if ((offset > 0 && m->position > INT64_MAX - offset)) return AVERROR(EINVAL);
    to = m->position + offset;
  } else {
    return AVERROR(EINVAL);
  }
  // A target equal to size is accepted; the next read then reports the end.
  if (to < 0 || to > m->size) return AVERROR(EINVAL);
  m->position = to;
  return 0;
}

// Takes ownership of frame in both branches: without an input it is freed here, so a caller must
// not use or free it after the call. A null frame simply clears the cover.
void transcoder_set_cover(carvo_transcoder_input* t, AVFrame* frame) {
  if (!t) {
    av_frame_free(&frame);
    return;
  }
  av_frame_free(&t->cover);
  t->cover = frame;
}

int carvo_decode_packet(const AVStream* stream, const AVPacket* pkt, AVFrame** out) {
  if (!stream || !pkt || !out) return CARVO_EINVAL;
  *out = nullptr;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    ZV_LOGGER_E("Failed to find decoder for codec id %d", stream->codecpar->codec_id);
    return CARVO_EMISSING;
  }
  // The smart pointer frees the context on every return below, which is why the error paths carry
  // no clean-up.
  carvo_ff::codec_context_ptr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    ZV_LOGGER_E("alloc context failed %d", stream->codecpar->codec_id);
    return CARVO_ENOMEM;
  }
  ctx->width = stream->codecpar->width;
  ctx->height = stream->codecpar->height;
  int r = avcodec_open2(ctx.get(), codec, nullptr);
  if (r < 0) {
    ZV_LOGGER_E("Could not open codec %d", r);
    return CARVO_EFAIL;
  }
  r = avcodec_send_packet(ctx.get(), pkt);
  if (r < 0) {
    ZV_LOGGER_E("Snd packet failed %d", r);
    return CARVO_EFAIL;
  }
  carvo_ff::frame_ptr frame(av_frame_alloc());
  if (!frame) return CARVO_ENOMEM;
  r = avcodec_receive_frame(ctx.get(), frame.get());
  if (r == AVERROR(EAGAIN)) {
    // A decoder with delay gives its picture only once it is drained.
    avcodec_send_packet(ctx.get(), nullptr);
    // The null packet has put the decoder into draining mode, so this second call can return the
    // held picture; no further packet could be sent to this context.
    r = avcodec_receive_frame(ctx.get(), frame.get());
  }
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
    ZV_LOGGER_E("Receive frame gave no picture %d", r);
    return CARVO_EFAIL;
  }
  if (r < 0) {
    ZV_LOGGER_E("Receive frame failed %d", r);
    return CARVO_EFAIL;
  }
  *out = frame.release();
  return 0;
}

int carvo_decode_first_video_frame(AVFormatContext* fmt, AVFrame** out) {
  if (!fmt || !out) return CARVO_EINVAL;
  *out = nullptr;
  int r = avformat_find_stream_info(fmt, nullptr);
  if (r < 0) {
    ZV_LOGGER_E("Could not find stream info %d:'%s'", r, carvo_ff::err_text(r).text);
    return CARVO_EMISSING;
  }
  av_dump_format(fmt, 0, fmt->url ? fmt->url : "", 0);
  if (fmt->nb_streams == 0) {
    ZV_LOGGER_E("No stream found");
    return CARVO_EFAIL;
  }
  int index = carvo_ff::find_stream(fmt, AVMEDIA_TYPE_VIDEO);
  if (index < 0) {
    ZV_LOGGER_E("No video stream found");
    return CARVO_EFAIL;
  }
  carvo_ff::packet_ptr pkt(av_packet_alloc());
  if (!pkt) return CARVO_ENOMEM;
  // The picture is the video stream's first packet, not a packet of another stream.
  for (int skipped = 0;; skipped++) {
    r = av_read_frame(fmt, pkt.get());
    if (r < 0) {
      ZV_LOGGER_E("Read frame failed %d", r);
      return CARVO_EFAIL;
    }
    // Leaves the loop with pkt still holding its data, which the decode after the loop needs.
    if (pkt->stream_index == index) break;
    av_packet_unref(pkt.get());
    // Up to 64 foreign packets are passed over; the 65th, seen with skipped at 64, ends the
    // search, so a file with a long run of other data cannot hold the caller up.
    if (skipped >= kMaxSkippedPackets) {
      ZV_LOGGER_E("Read frame failed %d", AVERROR_STREAM_NOT_FOUND);
      return CARVO_EFAIL;
    }
  }
  return carvo_decode_packet(fmt->streams[index], pkt.get(), out);
}

int carvo_add_cover_image_data(carvo_input* input, const uint8_t* bytes, int32_t count) {
  ZV_LOGGER_E("add cover image data called %p %p %d", (void*)input, (const void*)bytes,
            count);
  if (!input || !bytes || count <= 0) return CARVO_EINVAL;
  carvo_transcoder_input* t = as_transcoder(input);
  if (!t) return CARVO_EKIND;

  // The I/O context keeps a pointer to this local, so state is declared before io and fmt.
  // Destruction runs in reverse: the demuxer closes first, then the I/O context, and state goes
  // last.
  carvo_memio state = {bytes, 0, count};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return CARVO_ENOMEM;
  carvo_ff::io_context_ptr io(avio_alloc_context(buffer, kIoBufferSize, 0, &state,
                                                 carvo_memio_read, nullptr, carvo_memio_seek));
  if (!io) {
    // A failed avio_alloc_context does not take the buffer over, so it is released by hand here.
    av_free(buffer);
    return CARVO_ENOMEM;
  }
  const AVInputFormat* format = nullptr;
  // The result is 0 or a negative code, so the sign is what is tested. Probing leaves the I/O
  // context rewound, and the open below starts at the first byte again.
  int score = av_probe_input_buffer(io.get(), &format, "", nullptr, 0, 0);
  if (score < 0 || !format) {
    ZV_LOGGER_E("probe failed %d", score);
    return CARVO_EFAIL;
  }
  ZV_LOGGER_I("probe success %d %s %s", score, format->name,
            format->long_name ? format->long_name : "");
  AVFormatContext* raw = nullptr;
  // The format found by the probe is passed along, so the open does not have to detect it again.
  int r = carvo_ff::open_input_custom_io(&raw, io.get(), format);
  if (r < 0) {
    ZV_LOGGER_E("Could not open input %d:'%s'", r, carvo_ff::err_text(r).text);
    return CARVO_EFAIL;
  }
  carvo_ff::input_ptr fmt(raw);
  return decode_and_keep(t, fmt.get());
}

int carvo_add_cover_image_file(carvo_input* input, const char* path) {
  ZV_LOGGER_E("add cover image file called %p %p", (void*)input, (const void*)path);
  if (!input || !path || !path[0]) return CARVO_EINVAL;
  carvo_transcoder_input* t = as_transcoder(input);
  if (!t) return CARVO_EKIND;
  AVFormatContext* raw = nullptr;
  // A plain file only: a path is never taken as another protocol's URL.
  int r = carvo_ff::open_input(&raw, path, nullptr);
  if (r < 0) {
    ZV_LOGGER_E("Could not open input file %d:'%s'", r, carvo_ff::err_text(r).text);
    return CARVO_EFAIL;
  }
  carvo_ff::input_ptr fmt(raw);
  return decode_and_keep(t, fmt.get());
}

}  // extern "C"
