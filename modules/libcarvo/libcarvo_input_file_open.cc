#include <cerrno>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_hex.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "base/zv_text.h"
#include "modules/libcarvo/libcarvo_input_file_internal.h"

// Opening a file input: probing the content (or the first payloads of an indexed
// recording) through a custom I/O context, the format context, and the video filter.

namespace carvo_file_input_detail {

namespace {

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

}  // namespace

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

namespace {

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

// Describes an indexed track from its first payloads (a growing recording already holds
// them; FFmpeg's usual analysis would wait for seconds of stream, hold the run's start
// back and lose a recording stopped before then). 0 with one stream described; otherwise
// everything is undone and the content is probed as usual. The index is back at its
// first block either way.
int open_from_first_payloads(carvo_file_input* fi) {
  fi->first_payloads.reset(new (std::nothrow) carvo_first::memory_source());
  if (!fi->first_payloads) return CARVO_ENOMEM;
  carvo_first::collect(fi->index, fi->content, fi->index_header.record_type, &fi->first_payloads->bytes);
  int ret = CARVO_EFAIL;
  const size_t bytes = fi->first_payloads->bytes.size();
  if (bytes > 0) fi->io.reset(carvo_first::memory_io_open(fi->first_payloads.get(), kIoBufferSize));
  if (fi->io) {
    const int score = av_probe_input_buffer2(fi->io.get(), &fi->probed, "", nullptr, 0, 0);
    if (score > 0 && fi->probed) {
      ZV_LOGGER_I("probe success %d %s %s", score, fi->probed->name,
                  fi->probed->long_name ? fi->probed->long_name : "");
      ret = open_format(fi);
      if (ret == 0 && fi->format->nb_streams != 1) ret = CARVO_EFAIL;
    }
  }
  if (ret != 0) {
    ZV_LOGGER_I("first payloads (%zu bytes) do not describe the track, probing the content", bytes);
    fi->format.reset();
    fi->io.reset();
    fi->first_payloads.reset();
    fi->probed = nullptr;
  } else {
    ZV_LOGGER_I("track described from its first %zu bytes", bytes);
  }
  const int seek = media_raw_index_file_seek(fi->index, fi->index_header.header_size, SEEK_SET);
  if (seek < 0) {
    ZV_LOGGER_E("index file seek failed %d", seek);
    return seek;
  }
  return ret == CARVO_ENOMEM ? ret : 0;
}

}  // namespace

int fi_open(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->opened) return 0;
  if (!fi->file) return CARVO_ENOTOPEN;
  int ret;
  if (fi->index) {
    // The header first: it says whether the first payloads can describe the track.
    ret = media_raw_index_file_read_header(fi->index, &fi->index_header);
    if (ret < 0) {
      ZV_LOGGER_E("media raw index file read header failed %d", ret);
      return CARVO_EINDEX;
    }
    media_raw_content_file_set_type(fi->content, fi->index_header.record_type);
    const uint16_t type = fi->index_header.record_type;
    if (type == 1 || type == 2) {
      ret = open_from_first_payloads(fi);
      if (ret < 0) return ret;
    }
  }
  if (!fi->format) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return CARVO_ENOMEM;
    fi->io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, fi, io_read, nullptr, io_seek));
    if (!fi->io) {
      av_free(buffer);
      return CARVO_ENOMEM;
    }
    // The 2 form hands back the score itself, which the log line reports.
    int score = av_probe_input_buffer2(fi->io.get(), &fi->probed, "", nullptr, 0, 0);
    if (score >= 0 && fi->probed)
      ZV_LOGGER_I("probe success %d %s %s", score, fi->probed->name,
                  fi->probed->long_name ? fi->probed->long_name : "");
    else
      ZV_LOGGER_E("probe failed %d", score);
    ret = open_format(fi);
    if (ret < 0) return ret;
  }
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
    return CARVO_EFAIL;
  }
  fi->io->bytes_read = 0;
  fi->format.reset();
  if (fi->filter) av_bsf_flush(fi->filter.get());
  fi->frame_index = 0;
  return open_format(fi);
}

}  // namespace carvo_file_input_detail
