#include "modules/libcarvo/merge.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_process.h"
#include "base/zv_string.h"
#include "base/zv_text.h"
#include "base/zv_time.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

struct merge_t {
  carvo_ff::input_ptr input1;
  carvo_ff::input_ptr input2;
  carvo_ff::output_ptr output;
  zv_string* file1 = nullptr;
  zv_string* file2 = nullptr;
  zv_string* output_path = nullptr;
  zv_string* tmp_path = nullptr;
};

// Largest timestamps of the first file's video and audio, in the output streams' bases.
// They start at 0 so that the negative timestamps of a file's first packets never count.
struct merge_offsets {
  int64_t video_dts = 0;
  int64_t video_pts = 0;
  int64_t audio_dts = 0;
  int64_t audio_pts = 0;
};

constexpr int kRound = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;

const char* str_or_null(const char* s) { return s ? s : "(null)"; }

using carvo_ff::err_text;
using carvo_ff::pick;

int last_stream_of(const AVFormatContext* fc, AVMediaType type) {
  return carvo_ff::find_stream(fc, type, pick::last);
}

// The merge keeps an FFmpeg threshold of its own, apart from the sessions' one.
void merge_set_ff_log() {
  carvo_ff::log_install(carvo_ff::log_user::merge, carvo_ff::log_threshold_for_logger(AV_LOG_INFO));
}

int open_file_input(carvo_ff::input_ptr* ctx, const char* path, const AVInputFormat* fmt) {
  AVFormatContext* raw = nullptr;
  int ret = carvo_ff::open_input(&raw, path, fmt);
  if (ret < 0) {
    ZV_LOGGER_E("avformat_open_input failed %d:%s", ret, err_text(ret).text);
    return CARVO_ENOMEM;
  }
  ctx->reset(raw);
  ret = avformat_find_stream_info(raw, nullptr);
  if (ret < 0) {
    ZV_LOGGER_E("Find stream info failed ret %d:'%s'", ret, err_text(ret).text);
    return CARVO_EFAIL;
  }
  return 0;
}

int init_input_context(merge_t* m) {
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  if (!mp4) {
    ZV_LOGGER_E("find input format failed");
    return CARVO_EFAIL;
  }
  int ret = open_file_input(&m->input1, m->file1->data, mp4);
  if (ret != 0) return ret;
  // The second file's format is probed.
  return open_file_input(&m->input2, m->file2->data, nullptr);
}

int init_output_context(merge_t* m) {
  const char* tmp = m->tmp_path->data;
  AVFormatContext* raw = nullptr;
  int ret = carvo_ff::alloc_output(&raw, "mp4", tmp);
  m->output.reset(raw);
  if (ret < 0) {
    ZV_LOGGER_E("avformat_alloc_output_context2 failed %d:%s", ret, err_text(ret).text);
    return CARVO_ENOMEM;
  }
  AVFormatContext* out = m->output.get();
  const AVFormatContext* in = m->input1.get();

  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
    ZV_LOGGER_I("%s=%s", e->key, e->value);
  }
  if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return CARVO_ENOMEM;

  if (carvo_ff::output_has_file(out)) {
    // Narrow file names pass to the system unchanged here, as with ANSI file functions.
    ZV_LOGGER_I("file apis is '%s'", "ANSI");
    ret = carvo_ff::open_output_io(out);
    if (ret < 0) {
      ZV_LOGGER_E("Could not open output file '%s' %d:'%s'", tmp, ret, err_text(ret).text);
      if (!zv_utf8_is_valid(tmp)) ZV_LOGGER_E("output file '%s' is not utf8 string", tmp);
      return carvo_av_is_enospc(ret) ? CARVO_ENOSPC : CARVO_EFAIL;
    }
  }

  for (unsigned i = 0; i < in->nb_streams; i++) {
    const AVStream* is = in->streams[i];
    AVStream* os = avformat_new_stream(out, nullptr);
    if (!os) {
      ZV_LOGGER_E("New stream failed");
      return CARVO_ENOMEM;
    }
    ret = avcodec_parameters_copy(os->codecpar, is->codecpar);
    if (ret < 0) {
      ZV_LOGGER_E("Copy context failed %d:'%s'", ret, err_text(ret).text);
      return CARVO_EFAIL;
    }
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    if (av_dict_copy(&os->metadata, is->metadata, 0) < 0) return CARVO_ENOMEM;
  }

  av_dump_format(out, 0, tmp, 1);
  AVDictionary* hopts = nullptr;
  carvo_ff::add_faststart(out, &hopts);
  ret = avformat_write_header(out, &hopts);
  av_dict_free(&hopts);
  if (ret < 0) {
    ZV_LOGGER_E("write header failed %d", ret);
    return CARVO_EFAIL;
  }
  return 0;
}

void rescale_packet(AVPacket* pkt, AVRational from, AVRational to) {
  pkt->pts = av_rescale_q_rnd(pkt->pts, from, to, static_cast<AVRounding>(kRound));
  pkt->dts = av_rescale_q_rnd(pkt->dts, from, to, static_cast<AVRounding>(kRound));
  pkt->duration = av_rescale_q(pkt->duration, from, to);
}

// End of a file's packets: end of file is the normal end, anything else a failure.
int read_end(int ret) {
  if (ret == AVERROR_EOF) {
    ZV_LOGGER_I("av_read_frame failed %d:'%s'", ret, err_text(ret).text);
    return 0;
  }
  ZV_LOGGER_E("av_read_frame failed %d:'%s'", ret, err_text(ret).text);
  return CARVO_EFAIL;
}

int write_packet(AVFormatContext* out, AVPacket* pkt) {
  int ret = av_interleaved_write_frame(out, pkt);
  if (ret < 0) {
    ZV_LOGGER_E("av_interleaved_write_frame failed %d:'%s'", ret, err_text(ret).text);
    return CARVO_EFAIL;
  }
  return 0;
}

// Every packet of the first file, rescaled into the output's bases (the MP4 muxer raises
// small time bases while writing the header), remembering where its video and audio end.
int copy_first(merge_t* m, AVPacket* pkt, merge_offsets* off) {
  AVFormatContext* in = m->input1.get();
  AVFormatContext* out = m->output.get();
  const int in_video = last_stream_of(in, AVMEDIA_TYPE_VIDEO);
  const int in_audio = last_stream_of(in, AVMEDIA_TYPE_AUDIO);
  const int out_video = last_stream_of(out, AVMEDIA_TYPE_VIDEO);
  const int out_audio = last_stream_of(out, AVMEDIA_TYPE_AUDIO);
  int ret;
  while ((ret = av_read_frame(in, pkt)) >= 0) {
    const int si = pkt->stream_index;
    int osi = si;
    if (si == in_video) osi = out_video;
    else if (si == in_audio) osi = out_audio;
    if (osi < 0 || osi >= static_cast<int>(out->nb_streams)) {
      av_packet_unref(pkt);  // a stream that appeared after the header has no output
      continue;
    }
    rescale_packet(pkt, in->streams[si]->time_base, out->streams[osi]->time_base);
    if (si == in_video) {
      off->video_dts = std::max(off->video_dts, pkt->dts);
      off->video_pts = std::max(off->video_pts, pkt->pts);
    } else if (si == in_audio) {
      off->audio_dts = std::max(off->audio_dts, pkt->dts);
      off->audio_pts = std::max(off->audio_pts, pkt->pts);
    }
    pkt->stream_index = osi;
    if (write_packet(out, pkt) != 0) return CARVO_EFAIL;
  }
  return read_end(ret);
}

// The second file's video and audio, shifted to follow the first file's; its other
// streams are dropped.
int copy_second(merge_t* m, AVPacket* pkt, const merge_offsets& off) {
  AVFormatContext* in = m->input2.get();
  AVFormatContext* out = m->output.get();
  const int in_video = last_stream_of(in, AVMEDIA_TYPE_VIDEO);
  const int in_audio = last_stream_of(in, AVMEDIA_TYPE_AUDIO);
  const int out_video = last_stream_of(out, AVMEDIA_TYPE_VIDEO);
  const int out_audio = last_stream_of(out, AVMEDIA_TYPE_AUDIO);
  // One frame of the second file's video in the output base: the shift that puts its
  // first frame right after the first file's last. Demuxers do not always report packet
  // durations faithfully, so the stream's frame rate counts first.
  int64_t frame_duration = -1;
  if (in_video >= 0 && out_video >= 0) {
    const AVStream* st = in->streams[in_video];
    AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                              : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      frame_duration = av_rescale_q(1, av_inv_q(rate), out->streams[out_video]->time_base);
    }
  }
  bool have_neg = false;
  int64_t first_neg = 0;
  int64_t video_pts_offset = off.video_pts;
  int ret;
  while ((ret = av_read_frame(in, pkt)) >= 0) {
    const int si = pkt->stream_index;
    if (si == in_video && out_video >= 0) {
      rescale_packet(pkt, in->streams[si]->time_base, out->streams[out_video]->time_base);
      if (!have_neg && pkt->dts != AV_NOPTS_VALUE && pkt->dts < 0) {
        have_neg = true;
        first_neg = pkt->dts;
        // Reordered frames need the whole decoding delay ahead of their pts.
        if (first_neg < off.video_dts - off.video_pts) video_pts_offset = off.video_dts - first_neg;
      }
      const int64_t shift = frame_duration > 0 ? frame_duration : pkt->duration;
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift + video_pts_offset;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift - first_neg + off.video_dts;
      pkt->pos = -1;
      pkt->stream_index = out_video;
    } else if (si == in_audio && out_audio >= 0) {
      // Encoder priming that the file's edit list hides would land on the first file's
      // last frame; it is never played, so it is left out.
      if (pkt->flags & AV_PKT_FLAG_DISCARD) {
        av_packet_unref(pkt);
        continue;
      }
      rescale_packet(pkt, in->streams[si]->time_base, out->streams[out_audio]->time_base);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += pkt->duration + off.audio_pts;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += pkt->duration + off.audio_dts;
      pkt->pos = -1;
      pkt->stream_index = out_audio;
    } else {
      av_packet_unref(pkt);
      continue;
    }
    if (write_packet(out, pkt) != 0) return CARVO_EFAIL;
  }
  return read_end(ret);
}

// The second file's packets go into the first file's tracks as they are: another codec
// there would give a file that cannot be played, so it is refused; other differences
// (encoder settings, sample rate) are allowed but said, since decoders may stumble there.
int check_second(const merge_t* m) {
  static constexpr AVMediaType kTypes[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
  for (AVMediaType type : kTypes) {
    const int a = last_stream_of(m->input1.get(), type);
    const int b = last_stream_of(m->input2.get(), type);
    if (a < 0 || b < 0) continue;
    const AVCodecParameters* p1 = m->input1->streams[a]->codecpar;
    const AVCodecParameters* p2 = m->input2->streams[b]->codecpar;
    const char* kind = av_get_media_type_string(type);
    if (p1->codec_id != p2->codec_id) {
      ZV_LOGGER_E("file2 %s codec %s differs from file1's %s", kind, avcodec_get_name(p2->codec_id),
                avcodec_get_name(p1->codec_id));
      return CARVO_EFAIL;
    }
    const bool same_extradata =
        p1->extradata_size == p2->extradata_size &&
        (p1->extradata_size == 0 || memcmp(p1->extradata, p2->extradata, p1->extradata_size) == 0);
    if (!same_extradata || p1->width != p2->width || p1->height != p2->height ||
        p1->sample_rate != p2->sample_rate) {
      ZV_LOGGER_W("file2 %s parameters differ from file1's, its part may not decode", kind);
    }
  }
  return 0;
}

int merge_all(merge_t* m) {
  int ret = check_second(m);
  if (ret != 0) return ret;
  carvo_ff::packet_ptr pkt(av_packet_alloc());
  if (!pkt) {
    ZV_LOGGER_E("alloc AVPacket failed");
    return CARVO_ENOMEM;
  }
  merge_offsets off;
  ret = copy_first(m, pkt.get(), &off);
  if (ret != 0) return ret;
  ret = copy_second(m, pkt.get(), off);
  if (ret != 0) return ret;
  ret = av_write_trailer(m->output.get());
  if (ret < 0) {
    ZV_LOGGER_E("av_write_trailer failed %d:'%s'", ret, err_text(ret).text);
    return CARVO_EFAIL;
  }
  return 0;
}

// Closes everything FFmpeg holds; a failed close of a finished output fails the merge,
// since its last bytes may not have reached the disk.
int close_contexts(merge_t* m, int result) {
  m->input1.reset();
  m->input2.reset();
  if (m->output) {
    if (carvo_ff::output_has_file(m->output.get())) {
      if (m->output->pb) {
        const int ret = carvo_ff::close_output_io(m->output.get());
        if (ret < 0) {
          ZV_LOGGER_E("avio close failed %d:%s", ret, err_text(ret).text);
          if (result == 0) result = CARVO_EFAIL;
        }
      } else {
        ZV_LOGGER_E("pb NULL");
      }
    }
    m->output.reset();
  }
  return result;
}

int errno_of(int rename_result) { return rename_result > 0 ? rename_result : errno; }

void log_rename_failed(const char* from, const char* to, int ret) {
  int err = errno_of(ret);
  ZV_LOGGER_E("rename '%s'->'%s' failed %d:%d:'%s'", from, to, ret, err, strerror(err));
}

void remove_logged(const char* path) {
  int ret = carvo_fs_remove(path);
  if (ret != 0) {
    int err = errno;
    ZV_LOGGER_E("rm '%s' failed %d:%d:'%s'", path, ret, err, strerror(err));
  } else {
    ZV_LOGGER_I("rm '%s'", path);
  }
}

// Puts the temporary file in place of the output. An existing output is moved aside
// first and put back when the second rename fails, so it is never lost.
int output_mp4(merge_t* m) {
  const char* out = m->output_path->data;
  const char* tmp = m->tmp_path->data;
  int ret;
  if (!zv_file_exists(out)) {
    ret = carvo_fs_rename(tmp, out);
    if (ret != 0) {
      log_rename_failed(tmp, out, ret);
      return CARVO_EFAIL;
    }
    ZV_LOGGER_I("rename '%s'->'%s'", tmp, out);
    return 0;
  }
  ZV_LOGGER_I("file '%s' exists, try rm", out);
  zv_string* backup = zv_string_new(out);
  const int32_t base_len = backup ? backup->length : 0;
  if (backup) zv_string_append_format(backup, ".%d", zv_random());
  if (!backup || backup->length <= base_len) {
    zv_string_free(backup);
    ZV_LOGGER_E("no memory");
    return CARVO_ENOMEM;
  }
  const char* bak = backup->data;
  ret = carvo_fs_rename(out, bak);
  if (ret != 0) {
    log_rename_failed(out, bak, ret);
    int result = CARVO_EFAIL;
    if (zv_file_compare(out, tmp) == 0) {
      ZV_LOGGER_I("same file ");
      remove_logged(tmp);
      result = 0;
    } else if (zv_file_exists(bak)) {
      ZV_LOGGER_E("'%s' exists", bak);
    }
    zv_string_free(backup);
    return result;
  }
  ZV_LOGGER_I("rename '%s'->'%s'", out, bak);
  ret = carvo_fs_rename(tmp, out);
  if (ret != 0) {
    log_rename_failed(tmp, out, ret);
    int back = carvo_fs_rename(bak, out);
    ZV_LOGGER_I("recovery file status %d", back);
    zv_string_free(backup);
    return CARVO_EFAIL;
  }
  ZV_LOGGER_I("rename '%s'->'%s'", tmp, out);
  remove_logged(bak);
  zv_string_free(backup);
  return 0;
}

// A copy of a path; null when it cannot be made whole.
zv_string* path_copy(const char* path, const char* suffix) {
  zv_string* s = zv_string_new(path);
  if (!s) return nullptr;
  const size_t want = strlen(path) + (suffix ? strlen(suffix) : 0);
  if (suffix) zv_string_append(s, suffix);
  if (static_cast<size_t>(s->length) != want) {
    zv_string_free(s);
    return nullptr;
  }
  return s;
}

void merge_free(merge_t* m) {
  zv_string_free(m->file1);
  zv_string_free(m->file2);
  zv_string_free(m->output_path);
  zv_string_free(m->tmp_path);
  m->~merge_t();
  zv_free(m);
}

int merge_run(merge_t* m) {
  merge_set_ff_log();
  int ret = init_input_context(m);
  if (ret != 0) {
    ZV_LOGGER_E("init_input_context fail %d", ret);
  } else if ((ret = init_output_context(m)) != 0) {
    ZV_LOGGER_E("init_output_context fail %d", ret);
  } else if ((ret = merge_all(m)) != 0) {
    ZV_LOGGER_E("merge_all fail %d", ret);
  }
  ret = close_contexts(m, ret);
  if (ret != 0) {
    ZV_LOGGER_E("rm file %s", m->tmp_path->data);
    carvo_fs_remove(m->tmp_path->data);
    return ret;
  }
  ret = output_mp4(m);
  if (ret != 0) ZV_LOGGER_E("output_mp4 fail %d", ret);
  return ret;
}

}  // namespace

extern "C" int carvo_merge(const char* first, const char* second, const char* output_path) {
  const uint64_t start = zv_time_ms();
  ZV_LOGGER_E("carvo_merge called %s %s %s", str_or_null(first), str_or_null(second),
            str_or_null(output_path));
  if (!first || !second || !output_path || !output_path[0]) return CARVO_EINVAL;
  if (!zv_file_exists(first)) {
    ZV_LOGGER_E("file1 '%s' not exists", first);
    return CARVO_EINVAL;
  }
  if (!zv_file_exists(second)) {
    ZV_LOGGER_E("file2 '%s' not exists", second);
    return CARVO_EINVAL;
  }
  void* mem = zv_mallocz(sizeof(merge_t));
  if (!mem) {
    ZV_LOGGER_E("alloc merge_t fail");
    return CARVO_ENOMEM;
  }
  merge_t* m = new (mem) merge_t();
  m->file1 = path_copy(first, nullptr);
  m->file2 = path_copy(second, nullptr);
  m->output_path = path_copy(output_path, nullptr);
  m->tmp_path = path_copy(output_path, ".tmp");
  int ret;
  if (!m->file1 || !m->file2 || !m->output_path || !m->tmp_path) {
    ZV_LOGGER_E("alloc string fail");
    ret = CARVO_ENOMEM;
  } else {
    ret = merge_run(m);
  }
  merge_free(m);
  ZV_LOGGER_E("carvo_merge return use %llu ret %d",
            static_cast<unsigned long long>(zv_time_ms() - start), ret);
  return ret;
}
