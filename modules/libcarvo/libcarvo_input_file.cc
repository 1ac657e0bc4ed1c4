#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_hex.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "base/zv_text.h"
#include "bitstream/h2645_util.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"

// ---------------------------------------------------------------------------------------
// File input: one track read from a content file (maybe still growing), either block by
// block through a raw index or demuxed by FFmpeg over a custom I/O context.

namespace {

constexpr int kIoBufferSize = 65536;
constexpr int kTimeBaseCount = 5;  // video, audio, data, subtitle, attachment
constexpr AVRational kIndexVideoTimeBase{1, 30000};

struct carvo_file_input {
  carvo_input head;
  // Released in fi_destroy in this order: the format reads through io.
  carvo_ff::input_ptr format;
  const AVInputFormat* probed = nullptr;
  carvo_ff::io_context_ptr io;
  const char* filter_name = nullptr;
  carvo_ff::bsf_ptr filter;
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
};

carvo_file_input* as_file_input(carvo_input* in) { return reinterpret_cast<carvo_file_input*>(in); }

AVStream* first_stream(const carvo_ff::input_ptr& fmt, int media_type) {
  const int i = carvo_ff::find_stream(fmt.get(), media_type);
  return i < 0 ? nullptr : fmt->streams[i];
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
    ZV_LOGGER_I("carvo file read %d:%s", static_cast<int>(n), hex ? hex->data : "");
    zv_string_free(hex);
  }
  if (n == -9) {
    ZV_LOGGER_I("carvo file read eof");
    return AVERROR_EOF;
  }
  if (n < 0) {
    ZV_LOGGER_D("carvo file read %d", static_cast<int>(n));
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
  ZV_LOGGER_D("carvo file seek offset:%lli whence:%d return %lli", static_cast<long long>(offset),
         whence, static_cast<long long>(r));
  return r;
}

// ---- operations ------------------------------------------------------------------------

// Opens the format context over our I/O with the probed format (open step 3).
int open_format(carvo_file_input* fi) {
  AVFormatContext* fmt = nullptr;
  int ret = carvo_ff::open_input_custom_io(&fmt, fi->io.get(), fi->probed);
  if (ret < 0) {
    ZV_LOGGER_E("Could not open input file %d:'%s'", ret, carvo_ff::err_text(ret).text);
    if (!zv_utf8_is_valid(fi->content_path)) ZV_LOGGER_E("content file is not utf8 string");
    return ret == AVERROR(ENOMEM) ? CARVO_ENOMEM : CARVO_EFAIL;
  }
  ZV_LOGGER_I("avformat open input success");
  fi->format.reset(fmt);
  ret = avformat_find_stream_info(fmt, nullptr);
  if (ret < 0) {
    ZV_LOGGER_E("Could not find stream info %d:'%s'", ret, carvo_ff::err_text(ret).text);
    return CARVO_EMISSING;
  }
  return 0;
}

void select_filter(carvo_file_input* fi, AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  if ((par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
      par->extradata_size <= 0)
    ZV_LOGGER_E("no extradata found");
  if (par->codec_id == AV_CODEC_ID_H264 && par->codec_tag == MKTAG('a', 'v', 'c', '1'))
    fi->filter_name = "h264_mp4toannexb";
  else if (par->codec_id == AV_CODEC_ID_HEVC && par->codec_tag == MKTAG('h', 'v', 'c', '1'))
    fi->filter_name = "hevc_mp4toannexb";
  if (!fi->filter_name) return;
  const AVBitStreamFilter* bsf = av_bsf_get_by_name(fi->filter_name);
  AVBSFContext* raw = nullptr;
  if (!bsf || av_bsf_alloc(bsf, &raw) < 0) return;
  carvo_ff::bsf_ptr ctx(raw);
  if (avcodec_parameters_copy(ctx->par_in, par) < 0) return;
  ctx->time_base_in = st->time_base;
  if (av_bsf_init(ctx.get()) < 0) return;
  fi->filter = std::move(ctx);
}

void close_index(carvo_file_input* fi) {
  zv_lock_guard guard(fi->files_lock);
  media_raw_index_file_close(&fi->index);
}

int fi_open(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->opened) return 0;
  if (!fi->file) return CARVO_ENOTOPEN;
  if (!fi->io) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return CARVO_ENOMEM;
    fi->io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, fi, io_read, nullptr, io_seek));
    if (!fi->io) {
      av_free(buffer);
      return CARVO_ENOMEM;
    }
  }
  // The 2 form hands back the score itself, which the log line reports.
  int score = av_probe_input_buffer2(fi->io.get(), &fi->probed, "", nullptr, 0, 0);
  if (score >= 0 && fi->probed)
    ZV_LOGGER_I("probe success %d %s %s", score, fi->probed->name,
           fi->probed->long_name ? fi->probed->long_name : "");
  else
    ZV_LOGGER_E("probe failed %d", score);
  int ret = open_format(fi);
  if (ret < 0) return ret;
  av_dump_format(fi->format.get(), 0, fi->content_path, 0);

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
    ret = media_raw_index_file_read_header(fi->index, &fi->index_header);
    if (ret < 0) {
      ZV_LOGGER_E("media raw index file read header failed %d", ret);
      return CARVO_EINDEX;
    }
    media_raw_content_file_set_type(fi->content, fi->index_header.record_type);
    unsigned streams = fi->format->nb_streams;
    int only_type = streams == 1 ? fi->format->streams[0]->codecpar->codec_type : -1;
    switch (fi->index_header.record_type) {
      case 2:
        fi->time_bases[AVMEDIA_TYPE_VIDEO] = kIndexVideoTimeBase;
        if (streams == 1 && only_type != AVMEDIA_TYPE_VIDEO) {
          close_index(fi);
          return CARVO_ERECORD;
        }
        if (streams != 1) close_index(fi);
        break;
      case 1:
        if (streams == 1 && only_type != AVMEDIA_TYPE_AUDIO) {
          close_index(fi);
          return CARVO_ERECORD;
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

}  // namespace

extern "C" int carvo_h264_has_idr(const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return 0;
  zv_nalu_finder finder;
  zv_nalu_finder_init_h264(&finder);
  zv_nalu_finder_reset(&finder, data, size);
  int idr = 0;
  for (int i = zv_nalu_find_next(&finder, -1, 0); i >= 0; i = zv_nalu_find_next(&finder, i, 0)) {
    const uint8_t type = zv_nalu_type(&finder, i);
    if (type == 5) idr = 1;
    if (type == 1) break;
  }
  zv_nalu_finder_release(&finder);
  return idr;
}

namespace {

void free_fi_avpacket(void* owner) { carvo_ff::packet_freer()(static_cast<AVPacket*>(owner)); }

bool payload_is_key(const AVStream* st, const uint8_t* data, uint32_t size) {
  if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) return h2645_hevc_has_irap(data, size) != 0;
  return carvo_h264_has_idr(data, size) != 0;
}

int read_indexed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  media_raw_block block{};
  int ret = media_raw_index_file_read_block(fi->index, &block);
  if (ret < 0) {
    ZV_LOGGER_E("index file read block failed %d", ret);
    return ret;
  }
  if (block.data_size == 0) {
    ZV_LOGGER_E("type %d Invalid data size found block size %d offset %lli ts %u", media_type,
           block.block_size, static_cast<long long>(block.data_offset), block.timestamp_ms);
    return CARVO_ENODATA;
  }
  ZV_LOGGER_D("type %d Read block timestamp %u", media_type, block.timestamp_ms);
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
  if (!buf) return CARVO_ENOMEM;
  int64_t got = media_raw_content_file_read(fi->content, static_cast<int64_t>(block.data_offset),
                                            buf, block.data_size);
  if (got != static_cast<int64_t>(block.data_size)) {
    int at_eof = carvo_file_at_eof(fi->file);
    ZV_LOGGER_E("read size %lli not equal pkt size %lli eof %d pos %lli actual size %lli",
           static_cast<long long>(got), static_cast<long long>(block.data_size), at_eof,
           static_cast<long long>(carvo_file_tell(fi->file)),
           static_cast<long long>(carvo_file_size(fi->file)));
    zv_free(buf);
    // A cancelled live recording ends here like any finished one, so a keep-stop keeps it.
    return at_eof || fi->cancelled.load(std::memory_order_acquire) ? CARVO_EEND : CARVO_EFAIL;
  }
  bool key = media_type == AVMEDIA_TYPE_VIDEO && payload_is_key(st, buf, block.data_size);
  out->flags = key ? CARVO_PACKET_FLAG_KEY : 0;
  carvo_packet_set(out, buf, block.data_size, buf, zv_free);
  return 0;
}

int read_demuxed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  carvo_ff::packet_ptr owned(av_packet_alloc());
  if (!owned) return CARVO_ENOMEM;
  AVPacket* pkt = owned.get();
  int ret;
  for (;;) {
    ret = av_read_frame(fi->format.get(), pkt);
    if (ret < 0) break;
    if (pkt->stream_index == st->index) break;
    av_packet_unref(pkt);
  }
  if (ret < 0) {
    ZV_LOGGER_E("Read frame failed %d:'%s'", ret, carvo_ff::err_text(ret).text);
    return ret == AVERROR_EOF ? CARVO_EEND : CARVO_EFAIL;
  }
  if (fi->filter) {
    ret = av_bsf_send_packet(fi->filter.get(), pkt);
    if (ret < 0) return ret;
    ret = av_bsf_receive_packet(fi->filter.get(), pkt);
    if (ret < 0) return ret;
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
  carvo_packet_set(out, pkt->data, static_cast<uint32_t>(pkt->size), owned.release(),
                   free_fi_avpacket);
  return 0;
}

int fi_read_packet(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out) {
  auto* fi = as_file_input(in);
  if (!out) return CARVO_EINVAL;
  if (!fi->format || fi->format->nb_streams == 0) return CARVO_EFAIL;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return CARVO_EFAIL;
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
  if (!fi->format) return CARVO_ENOTOPEN;
  AVRational tb{0, 0};
  if (fi->index) {
    if (media_type >= 0 && media_type < kTimeBaseCount) tb = fi->time_bases[media_type];
  } else if (AVStream* st = first_stream(fi->format, media_type)) {
    tb = st->time_base;
  }
  if (!rate_valid(tb)) {
    ZV_LOGGER_E("No timebase found");
    return CARVO_EMISSING;
  }
  if (out) *out = tb;
  return 0;
}

int fi_get_frame_rate(carvo_input* in, AVRational* out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return CARVO_ENOTOPEN;
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    const AVStream* st = fi->format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    AVRational r = carvo_codecpar_framerate(st->codecpar);
    if (rate_valid(r)) {
      if (out) *out = r;
      return 0;
    }
    if (rate_valid(st->r_frame_rate)) {
      ZV_LOGGER_W("codecpar framerate {%d, %d} is invalid, use r_frame_framerate {%d, %d} instead "
             "which may incorrect",
             r.num, r.den, st->r_frame_rate.num, st->r_frame_rate.den);
      if (out) *out = st->r_frame_rate;
      return 0;
    }
  }
  ZV_LOGGER_E("No framerate found");
  return CARVO_EMISSING;
}

int fi_get_codec_parameters(carvo_input* in, int media_type, AVCodecParameters** out) {
  auto* fi = as_file_input(in);
  if (!fi->format) return CARVO_ENOTOPEN;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return CARVO_EFAIL;
  // Filtered packets are Annex B: the muxer must see the filter's (Annex B) extradata too,
  // or it stores start codes where length prefixes belong.
  if (out)
    *out = (media_type == AVMEDIA_TYPE_VIDEO && fi->filter) ? fi->filter->par_out : st->codecpar;
  return 0;
}

int fi_get_media_type(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->format) return AVMEDIA_TYPE_UNKNOWN;
  for (unsigned i = 0; i < fi->format->nb_streams; i++) {
    int type = fi->format->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) return type;
  }
  return AVMEDIA_TYPE_UNKNOWN;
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
  fi->format.reset();
  fi->io.reset();
  fi->filter.reset();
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
  media_raw_index_file_cancel(fi->index);
  carvo_file_cancel(fi->file);
}

int64_t fi_get_size(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->index && fi->io) {
    int64_t size = avio_size(fi->io.get());
    return size < 0 ? -1 : size;
  }
  return carvo_file_size(fi->file);
}

int64_t fi_get_position(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->index) return carvo_file_tell(fi->file);
  return fi->io ? avio_tell(fi->io.get()) : 0;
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
      ZV_LOGGER_E("index file seek failed %d", ret);
      return ret;
    }
    ret = carvo_file_seek(fi->file, 0, SEEK_SET);
    if (ret < 0) ZV_LOGGER_E("content file seek failed");
    return ret;
  }
  if (!fi->io) return CARVO_ENOTOPEN;
  int64_t pos = avio_seek(fi->io.get(), 0, SEEK_SET);
  if (pos < 0) {
    int err = static_cast<int>(pos);
    ZV_LOGGER_E("avio seek failed %d:'%s'", err, carvo_ff::err_text(err).text);
    return err;
  }
  fi->io->bytes_read = 0;
  fi->format.reset();
  if (fi->filter) av_bsf_flush(fi->filter.get());
  fi->frame_index = 0;
  return open_format(fi);
}

int fi_init(carvo_file_input* fi, const char* content_path, const char* index_path, int complete) {
  fi->content_path = zv_strdup(content_path);
  fi->files_lock = zv_lock_create("file-input");
  if (!fi->content_path || !fi->files_lock) return CARVO_ENOMEM;
  int ret = carvo_file_open(&fi->file, zv_logger_default(), content_path, "rb", complete);
  if (ret < 0) return ret;
  if (complete && carvo_file_size(fi->file) == 0) {
    ZV_LOGGER_E("content file is empty");
    return CARVO_EEMPTY;
  }
  ret = media_raw_content_file_open(&fi->content, zv_logger_default(), fi->file);
  if (ret < 0) {
    ZV_LOGGER_E("open raw content file failed");
    return ret;
  }
  if (index_path) {
    ret = media_raw_index_file_open(&fi->index, zv_logger_default(), index_path, complete);
    if (ret < 0) {
      if (!zv_utf8_is_valid(index_path)) ZV_LOGGER_E("index file '%s' is not utf8 string", index_path);
      return ret;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int carvo_file_input_open(carvo_input** input, const char* content_path, const char* index_path,
                          int complete) {
  ZV_LOGGER_E("carvo file input open called %p %p %p %d", static_cast<void*>(input),
         static_cast<const void*>(content_path), static_cast<const void*>(index_path), complete);
  if (!input) return CARVO_EINVAL;
  *input = nullptr;
  if (!content_path || !*content_path) return CARVO_EINVAL;
  if (!zv_file_exists(content_path)) {
    ZV_LOGGER_E("content file not exists");
    return CARVO_EINVAL;
  }
  if (!index_path || !zv_file_exists(index_path)) {
    ZV_LOGGER_E("index file not exists");
    index_path = nullptr;
  }
  void* mem = zv_mallocz(sizeof(carvo_file_input));
  if (!mem) return CARVO_ENOMEM;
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
    ZV_LOGGER_E("carvo input init failed %d", ret);
    return ret;
  }
  *input = &fi->head;
  return 0;
}

int carvo_file_input_complete(carvo_input* input, int64_t content_size, int64_t index_size) {
  if (!input) return CARVO_EINVAL;
  if (input->kind != CARVO_INPUT_KIND_FILE) return CARVO_EKIND;
  auto* fi = as_file_input(input);
  ZV_LOGGER_I("carvo file input complete called  %lli %lli", static_cast<long long>(content_size),
         static_cast<long long>(index_size));
  zv_lock_guard guard(fi->files_lock);
  // A size of 0 would leave the file waiting forever while is_growing said otherwise.
  if (content_size == 0 || (fi->index && index_size == 0)) return CARVO_EINVAL;
  media_raw_index_file_complete(fi->index, index_size);
  carvo_file_complete(fi->file, content_size);
  fi->completed.store(1, std::memory_order_release);
  return 0;
}

}  // extern "C"
