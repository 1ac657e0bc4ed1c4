#include "modules/libcarvo/libcarvo_input.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_hex.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "bitstream/h2645_util.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/ffcompat.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"

namespace {

std::atomic_ref<uint32_t> refcount_of(carvo_input* in) { return std::atomic_ref<uint32_t>(in->refcount); }

}  // namespace

extern "C" {

void carvo_input_init(carvo_input* in) {
  if (!in) return;
  uint32_t kind = in->kind;
  std::memset(static_cast<void*>(in), 0, sizeof(*in));
  in->kind = kind;
  refcount_of(in).store(1, std::memory_order_relaxed);
}

carvo_input* carvo_input_ref(carvo_input* in) {
  if (!in) return nullptr;
  refcount_of(in).fetch_add(1, std::memory_order_relaxed);
  return in;
}

void carvo_input_close(carvo_input** handle) {
  if (!handle || !*handle) return;
  carvo_input* in = *handle;
  *handle = nullptr;
  // acq_rel: the releasing thread that destroys must see every other holder's writes.
  if (refcount_of(in).fetch_sub(1, std::memory_order_acq_rel) == 1 && in->destroy) in->destroy(in);
}

int carvo_input_open(carvo_input* in) {
  if (!in || !in->open) return -4;
  return in->open(in);
}

uint8_t carvo_input_is_growing(carvo_input* in) {
  if (!in || !in->is_growing) return 0;
  return in->is_growing(in);
}

void carvo_input_end(carvo_input* in) {
  if (in && in->close) in->close(in);
}

void carvo_input_cancel(carvo_input* in) {
  if (in && in->cancel) in->cancel(in);
}

int carvo_packet_set(carvo_packet* pkt, uint8_t* data, uint32_t size, void* owner,
                     void (*free_fn)(void* owner)) {
  if (!pkt) return 0;
  pkt->data = data;
  pkt->size = size;
  pkt->owner = owner;
  pkt->free_fn = free_fn;
  return 0;
}

uint8_t* carvo_packet_data(const carvo_packet* pkt) { return pkt ? pkt->data : nullptr; }

uint32_t carvo_packet_size(const carvo_packet* pkt) { return pkt ? pkt->size : 0; }

void carvo_packet_release(carvo_packet* pkt) {
  if (!pkt) return;
  if (pkt->free_fn) pkt->free_fn(pkt->owner);
  std::memset(static_cast<void*>(pkt), 0, sizeof(*pkt));
}

int carvo_stream_input_open(carvo_input** input, zv_variant* params) {
  (void)input;
  (void)params;
  return 0;
}

int carvo_stream_input_write(carvo_input* input, const uint8_t* data, uint32_t size, int64_t pts) {
  (void)input;
  (void)data;
  (void)size;
  (void)pts;
  return 0;
}

void carvo_length_prefix_to_start_code(uint8_t* data, uint32_t size) {
  if (!data) return;
  for (int little = 0; little < 2; little++) {
    auto prefix = [&](uint64_t at) -> uint64_t {
      const uint8_t* p = data + at;
      return little ? (uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
                       uint64_t{p[3]} << 24)
                    : (uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 |
                       uint64_t{p[3]});
    };
    uint64_t sum = 0;
    for (uint64_t pos = 0; pos + 4 <= size; pos += 4 + prefix(pos)) sum += 4 + prefix(pos);
    if (sum != size) continue;
    for (uint64_t pos = 0; pos + 4 <= size;) {
      uint64_t next = pos + 4 + prefix(pos);
      data[pos] = data[pos + 1] = data[pos + 2] = 0;
      data[pos + 3] = 1;
      pos = next;
    }
    return;
  }
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// File input: one track read from a content file (maybe still growing), either block by
// block through a raw index or demuxed by FFmpeg over a custom I/O context.

namespace {

#define FI_LOG(level, ...) \
  zv_logger_write(zv_logger_default(), __FILE__, __LINE__, (level), 0, __VA_ARGS__)

constexpr int kIoBufferSize = 65536;
constexpr int kTimeBaseCount = 5;  // video, audio, data, subtitle, attachment
constexpr AVRational kIndexVideoTimeBase{1, 30000};

struct carvo_file_input {
  carvo_input head;
  AVFormatContext* format = nullptr;
  const AVInputFormat* probed = nullptr;
  AVIOContext* io = nullptr;
  const char* filter_name = nullptr;
  AVBSFContext* filter = nullptr;
  uint8_t opened = 0;
  uint64_t frame_index = 0;
  media_raw_header index_header{};
  media_raw_index_file* index = nullptr;
  media_raw_content_file* content = nullptr;
  carvo_file* file = nullptr;
  uint32_t complete = 0;
  std::atomic<uint32_t> completed{0};
  AVRational time_bases[kTimeBaseCount] = {};
  char* content_path = nullptr;
  // Close (worker), cancel (carvo_stop) and complete (host) may race; this keeps the
  // latter two off the files once close has freed them.
  zv_lock* files_lock = nullptr;
  std::atomic<uint8_t> cancelled{0};
  // The first payloads of an indexed recording, which FFmpeg describes the track from.
  struct memory_source* probe_source = nullptr;
};

carvo_file_input* as_file_input(carvo_input* in) { return reinterpret_cast<carvo_file_input*>(in); }

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

AVStream* first_stream(AVFormatContext* fmt, int media_type) {
  if (!fmt) return nullptr;
  for (unsigned i = 0; i < fmt->nb_streams; i++)
    if (fmt->streams[i]->codecpar->codec_type == media_type) return fmt->streams[i];
  return nullptr;
}

bool is_regular_file(const char* path) {
  zv_file_status st{};
  return zv_file_stat(path, &st) == 0 && S_ISREG(st.mode);
}

bool rate_valid(AVRational r) { return r.num != 0 && r.den != 0; }

// The rate a track's frames are timed by: the codec's, else the demuxer's guess, else 25.
AVRational track_frame_rate(const AVStream* st) {
  AVRational r = carvo_codecpar_framerate(st->codecpar);
  if (rate_valid(r)) return r;
  if (rate_valid(st->r_frame_rate)) return st->r_frame_rate;
  return AVRational{25, 1};
}

// ---- custom I/O over the growing-file reader --------------------------------------------

int io_read(void* opaque, uint8_t* buf, int size) {
  auto* fi = static_cast<carvo_file_input*>(opaque);
  int64_t n = carvo_file_read(fi->file, buf, size);
  if (n > 0 && zv_logger_get_level(zv_logger_default()) == 5) {
    zv_string* hex = zv_hex_encode_string(buf, static_cast<int32_t>(n));
    FI_LOG(4, "carvo file read %d:%s", static_cast<int>(n), hex ? hex->data : "");
    zv_string_free(hex);
  }
  if (n == -9) {
    FI_LOG(4, "carvo file read eof");
    return AVERROR_EOF;
  }
  if (n < 0) {
    FI_LOG(5, "carvo file read %d", static_cast<int>(n));
    return static_cast<int>(n);
  }
  // FFmpeg takes 0 as "nothing yet" and may spin on it; nothing more will come.
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
  auto* fi = static_cast<carvo_file_input*>(opaque);
  int64_t r;
  if (whence & AVSEEK_SIZE) {
    r = carvo_file_size(fi->file);
  } else if ((whence & ~AVSEEK_FORCE) == SEEK_END) {
    // FFmpeg's size fallback: while the size is unknown, refusing it without moving keeps
    // the file where FFmpeg believes it is.
    int64_t size = carvo_file_size(fi->file);
    if (size < 0) {
      r = AVERROR(ENOSYS);
    } else {
      r = carvo_file_seek(fi->file, offset, SEEK_END);
      if (r == 0) r = carvo_file_tell(fi->file);
    }
  } else {
    r = carvo_file_seek(fi->file, offset, whence & ~AVSEEK_FORCE);
  }
  FI_LOG(5, "carvo file seek offset:%lli whence:%d return %lli", static_cast<long long>(offset),
         whence, static_cast<long long>(r));
  return r;
}

// ---- operations ------------------------------------------------------------------------

// Opens the format context over our I/O with the probed format (open step 3).
int open_format(carvo_file_input* fi) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return -5;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->pb = fi->io;
  AVDictionary* opts = nullptr;
  // Demuxers that open further resources (playlists, references) may only reach files.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int ret = avformat_open_input(&fmt, "", fi->probed, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    FI_LOG(2, "Could not open input file %d:'%s'", ret, av_error_text(ret).c_str());
    if (!carvo_is_utf8(fi->content_path)) FI_LOG(2, "content file is not utf8 string");
    return -2;
  }
  FI_LOG(4, "avformat open input success");
  fi->format = fmt;
  ret = avformat_find_stream_info(fmt, nullptr);
  if (ret < 0) {
    FI_LOG(2, "Could not find stream info %d:'%s'", ret, av_error_text(ret).c_str());
    return -4;
  }
  return 0;
}

void close_format(carvo_file_input* fi) {
  if (!fi->format) return;
  fi->format->pb = nullptr;  // ours, freed separately
  avformat_close_input(&fi->format);
}

void select_filter(carvo_file_input* fi, AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  if ((par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
      par->extradata_size <= 0)
    FI_LOG(2, "no extradata found");
  if (par->codec_id == AV_CODEC_ID_H264 && par->codec_tag == MKTAG('a', 'v', 'c', '1'))
    fi->filter_name = "h264_mp4toannexb";
  else if (par->codec_id == AV_CODEC_ID_HEVC && par->codec_tag == MKTAG('h', 'v', 'c', '1'))
    fi->filter_name = "hevc_mp4toannexb";
  if (!fi->filter_name) return;
  const AVBitStreamFilter* bsf = av_bsf_get_by_name(fi->filter_name);
  AVBSFContext* ctx = nullptr;
  if (!bsf || av_bsf_alloc(bsf, &ctx) < 0) return;
  if (avcodec_parameters_copy(ctx->par_in, par) < 0) {
    av_bsf_free(&ctx);
    return;
  }
  ctx->time_base_in = st->time_base;
  if (av_bsf_init(ctx) < 0) {
    av_bsf_free(&ctx);
    return;
  }
  fi->filter = ctx;
}

void close_index(carvo_file_input* fi) {
  zv_lock_guard guard(fi->files_lock);
  media_raw_index_file_close(&fi->index);
}

// ---- the first payloads of an indexed recording, as FFmpeg's input ---------------------

struct memory_source {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

int mem_read(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<memory_source*>(opaque);
  const size_t n = std::min(static_cast<size_t>(size), m->bytes.size() - m->pos);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<memory_source*>(opaque);
  const auto size = static_cast<int64_t>(m->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: to += static_cast<int64_t>(m->pos); break;
    case SEEK_END: to += size; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->pos = static_cast<size_t>(to);
  return to;
}

constexpr int kProbeVideoBlocksMax = 300;   // ten seconds at 30 fps without a key frame
constexpr int kProbeAudioBlocks = 4;         // the ADTS probe trusts three frames in a row
constexpr size_t kProbeBytesMax = 32u << 20;

// Payloads from the index's first blocks: up to the first key frame for video (its
// parameter sets describe the stream), the first few frames for audio. What a growing
// recording already holds is enough; waiting for FFmpeg's usual analysis of seconds of
// stream would hold the run's start back and lose a recording stopped before then.
void collect_probe_bytes(carvo_file_input* fi, std::vector<uint8_t>* out) {
  const bool video = fi->index_header.record_type == 2;
  const int max_blocks = video ? kProbeVideoBlocksMax : kProbeAudioBlocks;
  for (int i = 0; i < max_blocks; ++i) {
    media_raw_block block{};
    if (media_raw_index_file_read_block(fi->index, &block) < 0 || block.data_size == 0) return;
    if (media_raw_content_file_check_block(fi->content, &block) < 0) return;
    if (out->size() + block.data_size > kProbeBytesMax) return;
    const size_t at = out->size();
    out->resize(at + block.data_size);
    const int64_t got = media_raw_content_file_read(fi->content, static_cast<int64_t>(block.data_offset),
                                                    out->data() + at, block.data_size);
    if (got != static_cast<int64_t>(block.data_size)) {
      out->resize(at);
      return;
    }
    const uint8_t* p = out->data() + at;
    if (video && (carvo_h264_has_idr(p, block.data_size) || h2645_hevc_has_irap(p, block.data_size))) return;
  }
}

void free_probe_io(carvo_file_input* fi) {
  if (fi->io) {
    av_freep(&fi->io->buffer);
    avio_context_free(&fi->io);
  }
  delete fi->probe_source;
  fi->probe_source = nullptr;
}

// Opens the format over the first payloads; 0 with one stream described, else everything
// is undone and the index is back at its first block.
int open_from_first_payloads(carvo_file_input* fi) {
  auto* src = new (std::nothrow) memory_source();
  if (!src) return -5;
  fi->probe_source = src;
  collect_probe_bytes(fi, &src->bytes);
  int ret = -2;
  if (!src->bytes.empty()) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer) fi->io = avio_alloc_context(buffer, kIoBufferSize, 0, src, mem_read, nullptr, mem_seek);
    if (!fi->io) av_free(buffer);
  }
  if (fi->io) {
    int score = av_probe_input_buffer2(fi->io, &fi->probed, "", nullptr, 0, 0);
    if (score > 0 && fi->probed) {
      FI_LOG(4, "probe success %d %s %s", score, fi->probed->name,
             fi->probed->long_name ? fi->probed->long_name : "");
      ret = open_format(fi);
      if (ret == 0 && fi->format->nb_streams != 1) ret = -2;
    }
  }
  if (ret != 0) {
    FI_LOG(4, "first payloads (%zu bytes) do not describe the track, probing the content",
           src->bytes.size());
    close_format(fi);
    free_probe_io(fi);
    fi->probed = nullptr;
  } else {
    FI_LOG(4, "track described from its first %zu bytes", src->bytes.size());
  }
  const int seek = media_raw_index_file_seek(fi->index, fi->index_header.header_size, SEEK_SET);
  if (seek < 0) {
    FI_LOG(2, "index file seek failed %d", seek);
    return seek;
  }
  return ret;
}

int fi_open(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->opened) return 0;
  if (!fi->file) return -14;
  int ret;
  if (fi->index) {
    ret = media_raw_index_file_read_header(fi->index, &fi->index_header);
    if (ret < 0) {
      FI_LOG(2, "media raw index file read header failed %d", ret);
      return -7;
    }
    media_raw_content_file_set_type(fi->content, fi->index_header.record_type);
    const uint16_t type = fi->index_header.record_type;
    if ((type == 1 || type == 2) && !fi->format) {
      ret = open_from_first_payloads(fi);
      if (ret == -5) return ret;
      if (ret < 0 && ret != -2) return ret;
    }
  }
  if (!fi->format) {
    if (!fi->io) {
      auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
      if (!buffer) return -5;
      fi->io = avio_alloc_context(buffer, kIoBufferSize, 0, fi, io_read, nullptr, io_seek);
      if (!fi->io) {
        av_free(buffer);
        return -5;
      }
    }
    // The 2 form hands back the score itself, which the log line reports.
    int score = av_probe_input_buffer2(fi->io, &fi->probed, "", nullptr, 0, 0);
    if (score >= 0 && fi->probed)
      FI_LOG(4, "probe success %d %s %s", score, fi->probed->name,
             fi->probed->long_name ? fi->probed->long_name : "");
    else
      FI_LOG(2, "probe failed %d", score);
    ret = open_format(fi);
    if (ret < 0) return ret;
  }
  av_dump_format(fi->format, 0, fi->content_path, 0);

  AVStream* video = nullptr;
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    AVStream* st = fi->format->streams[i];
    int type = st->codecpar->codec_type;
    if (type >= 0 && type < kTimeBaseCount) fi->time_bases[type] = st->time_base;
    // Only the track's stream (the first video stream) is ever read through a filter.
    if (type == AVMEDIA_TYPE_VIDEO && !video) {
      video = st;
      select_filter(fi, st);
    }
  }

  if (fi->index) {
    unsigned streams = fi->format->nb_streams;
    int only_type = streams == 1 ? fi->format->streams[0]->codecpar->codec_type : -1;
    switch (fi->index_header.record_type) {
      case 2:
        fi->time_bases[AVMEDIA_TYPE_VIDEO] = kIndexVideoTimeBase;
        if (streams == 1 && only_type != AVMEDIA_TYPE_VIDEO) {
          close_index(fi);
          return -13;
        }
        if (streams != 1) close_index(fi);
        break;
      case 1:
        if (streams == 1 && only_type != AVMEDIA_TYPE_AUDIO) {
          close_index(fi);
          return -13;
        }
        if (streams != 1) close_index(fi);
        break;
      default:
        close_index(fi);
        break;
    }
  }
  fi->opened = 1;
  return 0;
}

void free_fi_avpacket(void* owner) {
  auto* pkt = static_cast<AVPacket*>(owner);
  av_packet_free(&pkt);
}

bool payload_is_key(const AVStream* st, const uint8_t* data, uint32_t size) {
  if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) return h2645_hevc_has_irap(data, size) != 0;
  return carvo_h264_has_idr(data, size) != 0;
}

int read_indexed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  media_raw_block block{};
  int ret = media_raw_index_file_read_block(fi->index, &block);
  if (ret < 0) {
    FI_LOG(2, "index file read block failed %d", ret);
    return ret;
  }
  if (block.data_size == 0) {
    FI_LOG(2, "type %d Invalid data size found block size %d offset %lli ts %u", media_type,
           block.block_size, static_cast<long long>(block.data_offset), block.timestamp_ms);
    return -12;
  }
  FI_LOG(5, "type %d Read block timestamp %u", media_type, block.timestamp_ms);
  AVRational tb = fi->time_bases[media_type];
  out->pts = out->dts = av_rescale_q(block.timestamp_ms, AVRational{1, 1000}, tb);
  if (media_type == AVMEDIA_TYPE_AUDIO) {
    const AVCodecParameters* par = st->codecpar;
    out->duration = par->sample_rate > 0
                        ? av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, tb)
                        : 0;
  } else {
    out->duration = av_rescale_q(1, av_inv_q(track_frame_rate(st)), tb);
  }
  // The index comes from outside: bound the allocation before making it. The packet is
  // already stamped, so a damaged last block of a long recording still counts as near
  // its end.
  ret = media_raw_content_file_check_block(fi->content, &block);
  if (ret < 0) return ret;
  auto* buf = static_cast<uint8_t*>(zv_malloc(block.data_size));
  if (!buf) return -5;
  int64_t got = media_raw_content_file_read(fi->content, static_cast<int64_t>(block.data_offset),
                                            buf, block.data_size);
  if (got != static_cast<int64_t>(block.data_size)) {
    int at_eof = carvo_file_at_eof(fi->file);
    FI_LOG(2, "read size %lli not equal pkt size %lli eof %d pos %lli actual size %lli",
           static_cast<long long>(got), static_cast<long long>(block.data_size), at_eof,
           static_cast<long long>(carvo_file_tell(fi->file)),
           static_cast<long long>(carvo_file_size(fi->file)));
    zv_free(buf);
    // A cancelled live recording ends here like any finished one, so a keep-stop keeps it.
    return at_eof || fi->cancelled.load(std::memory_order_acquire) ? -9 : -2;
  }
  bool key = media_type == AVMEDIA_TYPE_VIDEO && payload_is_key(st, buf, block.data_size);
  out->flags = key ? CARVO_PACKET_FLAG_KEY : 0;
  carvo_packet_set(out, buf, block.data_size, buf, zv_free);
  return 0;
}

int read_demuxed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return -5;
  int ret;
  for (;;) {
    ret = av_read_frame(fi->format, pkt);
    if (ret < 0) break;
    if (pkt->stream_index == st->index) break;
    av_packet_unref(pkt);
  }
  if (ret < 0) {
    FI_LOG(2, "Read frame failed %d:'%s'", ret, av_error_text(ret).c_str());
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? -9 : -2;
  }
  if (fi->filter) {
    ret = av_bsf_send_packet(fi->filter, pkt);
    if (ret < 0) {
      av_packet_free(&pkt);
      return ret;
    }
    ret = av_bsf_receive_packet(fi->filter, pkt);
    if (ret < 0) {
      av_packet_free(&pkt);
      return ret;
    }
  } else if (fi->filter_name) {
    carvo_length_prefix_to_start_code(pkt->data, static_cast<uint32_t>(pkt->size));
  }
  out->flags = (pkt->flags & AV_PKT_FLAG_KEY) ? CARVO_PACKET_FLAG_KEY : 0;
  out->pts = pkt->pts;
  out->dts = pkt->dts;
  out->duration = pkt->duration;
  if (media_type == AVMEDIA_TYPE_VIDEO && pkt->pts == AV_NOPTS_VALUE) {
    carvo_packet_fill_pts(st->time_base, track_frame_rate(st), pkt,
                          static_cast<int64_t>(fi->frame_index));
    out->pts = pkt->pts;
    out->dts = pkt->dts;
    out->duration = pkt->duration;
    fi->frame_index += 1;
  }
  carvo_packet_set(out, pkt->data, static_cast<uint32_t>(pkt->size), pkt, free_fi_avpacket);
  return 0;
}

int fi_read_packet(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out) {
  auto* fi = as_file_input(in);
  if (!out) return -6;
  if (!fi->format || fi->format->nb_streams == 0) return -2;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return -2;
  int ret;
  if (fi->index)
    ret = fi->content ? read_indexed(fi, st, media_type, out) : -14;
  else
    ret = read_demuxed(fi, st, media_type, out);
  if (pts_out) *pts_out = out->pts;
  return ret;
}

int fi_get_time_base(carvo_input* in, int media_type, AVRational* out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return -14;
  AVRational tb{0, 0};
  if (fi->index) {
    if (media_type >= 0 && media_type < kTimeBaseCount) tb = fi->time_bases[media_type];
  } else if (AVStream* st = first_stream(fi->format, media_type)) {
    tb = st->time_base;
  }
  if (!rate_valid(tb)) {
    FI_LOG(2, "No timebase found");
    return -4;
  }
  if (out) *out = tb;
  return 0;
}

int fi_get_frame_rate(carvo_input* in, AVRational* out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return -14;
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    const AVStream* st = fi->format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    AVRational r = carvo_codecpar_framerate(st->codecpar);
    if (rate_valid(r)) {
      if (out) *out = r;
      return 0;
    }
    if (rate_valid(st->r_frame_rate)) {
      FI_LOG(3,
             "codecpar framerate {%d, %d} is invalid, use r_frame_framerate {%d, %d} instead "
             "which may incorrect",
             r.num, r.den, st->r_frame_rate.num, st->r_frame_rate.den);
      if (out) *out = st->r_frame_rate;
      return 0;
    }
  }
  FI_LOG(2, "No framerate found");
  return -4;
}

int fi_get_codec_parameters(carvo_input* in, int media_type, AVCodecParameters** out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return -14;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return -2;
  // Filtered packets are Annex B: the muxer must see the filter's (Annex B) extradata too,
  // or it stores start codes where length prefixes belong.
  if (out)
    *out = (media_type == AVMEDIA_TYPE_VIDEO && fi->filter) ? fi->filter->par_out : st->codecpar;
  return 0;
}

int fi_get_media_type(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->format) return -1;
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    int type = fi->format->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) return type;
  }
  return -1;
}

void fi_close(carvo_input* in) {
  auto* fi = as_file_input(in);
  zv_lock_guard guard(fi->files_lock);
  media_raw_index_file_close(&fi->index);
  media_raw_content_file_close(&fi->content);
  carvo_file_close(&fi->file);
}

void fi_destroy(carvo_input* in) {
  auto* fi = as_file_input(in);
  close_format(fi);
  free_probe_io(fi);
  av_bsf_free(&fi->filter);
  fi_close(in);
  zv_lock_destroy(fi->files_lock);
  zv_free(fi->content_path);
  fi->~carvo_file_input();
  zv_free(fi);
}

void fi_cancel(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->complete) return;
  zv_lock_guard guard(fi->files_lock);
  fi->cancelled.store(1, std::memory_order_release);
  // A recording stopped with its output kept ends where the recorder got to, not where
  // the reader happened to be waiting: an indexed pair is completed at its sizes on disk
  // and read to that end. The index is measured first, so every record it holds names a
  // payload already in the content file.
  if (fi->index && !fi->completed.load(std::memory_order_acquire)) {
    const int64_t index_size = carvo_file_disk_size(media_raw_index_file_get_file(fi->index));
    const int64_t content_size = carvo_file_disk_size(fi->file);
    if (index_size > 0 && content_size > 0) {
      FI_LOG(4, "cancel: reading to the recorded end %lli %lli", static_cast<long long>(content_size),
             static_cast<long long>(index_size));
      media_raw_index_file_complete(fi->index, index_size);
      carvo_file_complete(fi->file, content_size);
      return;
    }
  }
  media_raw_index_file_cancel(fi->index);
  carvo_file_cancel(fi->file);
}

int64_t fi_get_size(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->index && fi->io) {
    int64_t size = avio_size(fi->io);
    return size < 0 ? -1 : size;
  }
  return carvo_file_size(fi->file);
}

int64_t fi_get_position(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->index) return carvo_file_tell(fi->file);
  return fi->io ? avio_tell(fi->io) : 0;
}

uint8_t fi_is_growing(carvo_input* in) {
  auto* fi = as_file_input(in);
  return !fi->complete && !fi->completed.load(std::memory_order_acquire);
}

int fi_rewind(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->index) {
    int ret = media_raw_index_file_seek(fi->index, fi->index_header.header_size, SEEK_SET);
    if (ret < 0) {
      FI_LOG(2, "index file seek failed %d", ret);
      return ret;
    }
    ret = carvo_file_seek(fi->file, 0, SEEK_SET);
    if (ret < 0) FI_LOG(2, "content file seek failed");
    return ret;
  }
  if (!fi->io) return -14;
  int64_t pos = avio_seek(fi->io, 0, SEEK_SET);
  if (pos < 0) {
    int err = static_cast<int>(pos);
    FI_LOG(2, "avio seek failed %d:'%s'", err, av_error_text(err).c_str());
    return err;
  }
  fi->io->bytes_read = 0;
  close_format(fi);
  if (fi->filter) av_bsf_flush(fi->filter);
  fi->frame_index = 0;
  return open_format(fi);
}

int fi_init(carvo_file_input* fi, const char* content_path, const char* index_path, int complete) {
  fi->content_path = zv_strdup(content_path);
  fi->files_lock = zv_lock_create("file-input");
  if (!fi->content_path || !fi->files_lock) return -5;
  int ret = carvo_file_open(&fi->file, zv_logger_default(), content_path, "rb", complete);
  if (ret < 0) return ret;
  if (complete && carvo_file_size(fi->file) == 0) {
    FI_LOG(2, "content file is empty");
    return -15;
  }
  ret = media_raw_content_file_open(&fi->content, zv_logger_default(), fi->file);
  if (ret < 0) {
    FI_LOG(2, "open raw content file failed");
    return ret;
  }
  if (index_path) {
    ret = media_raw_index_file_open(&fi->index, zv_logger_default(), index_path, complete);
    if (ret < 0) {
      if (!carvo_is_utf8(index_path)) FI_LOG(2, "index file '%s' is not utf8 string", index_path);
      return ret;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

bool carvo_input_reads_file(carvo_input* in, uint64_t device, uint64_t inode) {
  // Other inputs may call themselves file inputs; only ours have these files.
  if (!in || in->kind != CARVO_INPUT_KIND_FILE || in->open != fi_open) return false;
  auto* fi = as_file_input(in);
  zv_lock_guard guard(fi->files_lock);
  for (carvo_file* f : {fi->file, media_raw_index_file_get_file(fi->index)}) {
    uint64_t d = 0, i = 0;
    if (carvo_file_identity(f, &d, &i) == 0 && d == device && i == inode) return true;
  }
  return false;
}

int carvo_file_input_open(carvo_input** input, const char* content_path, const char* index_path,
                          int complete) {
  FI_LOG(2, "carvo file input open called %p %p %p %d", static_cast<void*>(input),
         static_cast<const void*>(content_path), static_cast<const void*>(index_path), complete);
  if (!input) return -6;
  *input = nullptr;
  if (!content_path || !*content_path) return -6;
  if (!zv_file_exists(content_path)) {
    FI_LOG(2, "content file not exists");
    return -6;
  }
  // Opening a FIFO or a device would block until a writer appears, or read forever.
  if (!is_regular_file(content_path)) {
    FI_LOG(2, "content file is not a regular file");
    return -6;
  }
  if (!index_path || !zv_file_exists(index_path)) {
    FI_LOG(2, "index file not exists");
    index_path = nullptr;
  } else if (!is_regular_file(index_path)) {
    FI_LOG(2, "index file is not a regular file");
    return -6;
  }
  void* mem = zv_mallocz(sizeof(carvo_file_input));
  if (!mem) return -5;
  auto* fi = new (mem) carvo_file_input();
  fi->head = carvo_input{
      .open = fi_open,
      .read_packet = fi_read_packet,
      .set_sync_pts_min = nullptr,
      .set_sync_pts_max = nullptr,
      .get_time_base = fi_get_time_base,
      .get_frame_rate = fi_get_frame_rate,
      .get_codec_parameters = fi_get_codec_parameters,
      .get_extradata = nullptr,
      .get_media_type = fi_get_media_type,
      .destroy = fi_destroy,
      .cancel = fi_cancel,
      .close = fi_close,
      .get_size = fi_get_size,
      .get_position = fi_get_position,
      .is_growing = fi_is_growing,
      .rewind = fi_rewind,
      .refcount = 1,
      .kind = CARVO_INPUT_KIND_FILE,
  };
  fi->complete = complete ? 1 : 0;
  int ret = fi_init(fi, content_path, index_path, complete);
  if (ret < 0) {
    fi_destroy(&fi->head);
    FI_LOG(2, "carvo input init failed %d", ret);
    return ret;
  }
  *input = &fi->head;
  return 0;
}

int carvo_file_input_complete(carvo_input* input, int64_t content_size, int64_t index_size) {
  if (!input) return -6;
  if (input->kind != CARVO_INPUT_KIND_FILE) return -8;
  auto* fi = as_file_input(input);
  FI_LOG(4, "carvo file input complete called  %lli %lli", static_cast<long long>(content_size),
         static_cast<long long>(index_size));
  zv_lock_guard guard(fi->files_lock);
  // A size of 0 would leave the file waiting forever while is_growing said otherwise.
  if (content_size == 0 || (fi->index && index_size == 0)) return -6;
  media_raw_index_file_complete(fi->index, index_size);
  carvo_file_complete(fi->file, content_size);
  fi->completed.store(1, std::memory_order_release);
  return 0;
}

}  // extern "C"
