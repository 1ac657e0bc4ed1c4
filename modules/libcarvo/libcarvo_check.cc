// The read-back check of the finished temporary MP4, and the near-end rule that lets a
// run whose input failed close to its end keep what it wrote.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_hex.h"
#include "base/zv_logger.h"
#include "base/zv_string.h"
#include "base/zv_time.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

constexpr int64_t kVideoStepMax = 5000;  // raw units of the file's video time base
// A longer gap between two audio packets, or a step backwards, is only logged; it does not fail
// the check.
constexpr int64_t kAudioStepMaxMs = 1000;
// Unlike the two step limits above, passing this distance between the tracks ends the read with
// CARVO_EFAIL.
constexpr int64_t kAvDistanceMaxMs = 30000;

struct ZvStringFree {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using ZvStringPtr = std::unique_ptr<zv_string, ZvStringFree>;

// Reads the whole temporary file back and compares three counts per track: packets the session
// says it wrote, packets read here, and the frame count the container states. Structural errors,
// empty or zeroed payloads and a wide audio/video distance stop the read early. The count
// comparison runs on every path past the format lookup, also after a failed open, where the counts
// read are still 0.
int check_output_impl(carvo_session* s, const char* temp_path, uint64_t start) {
  const AVInputFormat* fmt = av_find_input_format("mp4");
  if (!fmt) {
    ZV_LOGGER_E("find input format failed");
    return CARVO_EFAIL;
  }
  struct counts {
    uint64_t frames = 0, bytes = 0;
    int64_t expected = 0;
  } video, audio;
  int ret = 0;
  AVFormatContext* raw = nullptr;
  int r = carvo_ff::open_input(&raw, temp_path, fmt);
  carvo_ff::input_ptr ic(raw);
  // Comparison buffer of zero bytes, grown to the largest packet met so far. Packets of 900, 400
  // and 1200 bytes allocate twice, at 900 and at 1200.
  std::unique_ptr<uint8_t, void (*)(void*)> zeros(nullptr, zv_free);
  size_t zeros_size = 0;
  if (r < 0) {
    ZV_LOGGER_E("avforamt open file failed %d:'%s'", r, carvo_ff::err_text(r).text);
    // The demuxer refused the file, so the log gets its size and up to 1024 leading bytes in hex,
    // which show whether a header was written at all. A failure here changes only the log; the
    // result is CARVO_ECHECK either way.
    FILE* f = zv_fopen(temp_path, "rb");
    if (!f) {
      const int e = errno;
      ZV_LOGGER_E("file open failed %d:'%s'", e, std::strerror(e));
    } else {
      uint8_t head[1024];
      const size_t n = fread(head, 1, sizeof head, f);
      const int64_t size = zv_file_size(f);
      ZvStringPtr hex(zv_hex_encode_string(head, static_cast<int32_t>(n)));
      ZV_LOGGER_E("size:%" PRId64 ", read start %d bytes actual read %d, content:%s", size,
           static_cast<int>(sizeof head), static_cast<int>(n), carvo_str_of(hex.get()));
      fclose(f);
    }
    ret = CARVO_ECHECK;
  } else if ((r = avformat_find_stream_info(ic.get(), nullptr)) < 0) {
    ZV_LOGGER_E("find stream info failed %d:'%s'", r, carvo_ff::err_text(r).text);
    ret = CARVO_ECHECK;
  } else {
    // The container duration is in microseconds, so dividing by 1000 gives ms: 5000000 becomes
    // 5000. An unknown duration is stored as 0.
    s->out_duration_ms = ic->duration == AV_NOPTS_VALUE ? 0 : av_rescale(ic->duration, 1, 1000);
    ZV_LOGGER_I("duration:%" PRId64 "ms file size:%" PRId64 " bytes", s->out_duration_ms,
         ic->pb ? avio_size(ic->pb) : int64_t{-1});
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVStream* st = ic->streams[i];
      // The container's own frame count for the track. With several streams of one type the last
      // one's count would stand, which fits a session that takes one video and one audio track.
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video.expected = st->nb_frames;
      if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.expected = st->nb_frames;
    }
    av_dump_format(ic.get(), 0, temp_path, 0);

    carvo_ff::packet_ptr pkt(av_packet_alloc());
    if (!pkt) ret = CARVO_ENOMEM;
    int64_t last_vts = -1, last_ats = -1, last_vms = 0, last_ams = 0;
    while (ret == 0) {
      r = av_read_frame(ic.get(), pkt.get());
      // End of file is the normal way out and leaves ret at 0; other read errors fail the check.
      if (r == AVERROR_EOF) break;
      if (r < 0) {
        ZV_LOGGER_E("read frame failed %d:'%s'", r, carvo_ff::err_text(r).text);
        ret = CARVO_ECHECK;
        break;
      }
      const AVStream* st = ic->streams[pkt->stream_index];
      const int type = st->codecpar->codec_type;
      const size_t size = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
      if (size > zeros_size) {
        zeros.reset(static_cast<uint8_t*>(zv_mallocz(size)));
        zeros_size = zeros ? size : 0;
        if (!zeros) {
          ZV_LOGGER_I("alloc memory failed size %d", static_cast<int>(size));
          ret = CARVO_ENOMEM;
          break;
        }
      }
      // The container can parse well while a payload holds nothing but zeros, so the bytes
      // themselves are compared. The size test comes first: an empty first packet would otherwise
      // reach memcmp while the buffer is still null.
      if (size == 0 || std::memcmp(pkt->data, zeros.get(), size) == 0) {
        ZV_LOGGER_I("zero packet found, codec type:%d pkt.ts:%" PRId64 " pos:%" PRId64, type, pkt->pts,
             ic->pb ? avio_tell(ic->pb) : int64_t{-1});
        ret = CARVO_ECHECK;
        break;
      }
      if (type == AVMEDIA_TYPE_VIDEO) {
        ++video.frames;
        video.bytes += size;
        // A negative last value means no earlier packet to compare with. The limit is in raw
        // units: in a 1/90000 time base a step of 3000 (30 fps) passes and one of 6000 (15 fps) is
        // logged.
        if (last_vts >= 0 && (pkt->pts < last_vts || pkt->pts - last_vts > kVideoStepMax))
          ZV_LOGGER_E("video pts invalid last:%" PRId64 " curr:%" PRId64, last_vts, pkt->pts);
        last_vts = pkt->pts;
        // Kept in ms beside the raw value, because the distance to the audio track can only be
        // taken in a common unit.
        last_vms = carvo_ts_to_ms(pkt->pts, st->time_base);
      } else if (type == AVMEDIA_TYPE_AUDIO) {
        ++audio.frames;
        audio.bytes += size;
        const int64_t ms = carvo_ts_to_ms(pkt->pts, st->time_base);
        // In milliseconds: one AAC frame alone is 1024 units of a 48 kHz time base.
        if (last_ats >= 0 && (ms < last_ams || ms - last_ams > kAudioStepMaxMs))
          ZV_LOGGER_E("audio pts invalid last:%" PRId64 " curr:%" PRId64, last_ats, pkt->pts);
        last_ats = pkt->pts;
        last_ams = ms;
      }
      // Tested only once both tracks have delivered a packet, since a track not seen yet has no
      // position. Video at 40000 ms against audio at 9000 ms is 31000 ms apart and fails; exactly
      // 30000 ms passes. The loop condition then ends the read.
      if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && last_vts >= 0 &&
          last_ats >= 0 && std::llabs(last_vms - last_ams) > kAvDistanceMaxMs) {
        // Compared in one unit: the tracks' own time bases differ by orders of magnitude.
        ZV_LOGGER_E("av not sync ats:%" PRId64 " vts:%" PRId64, last_ats, last_vts);
        ret = CARVO_EFAIL;
      }
      av_packet_unref(pkt.get());
    }
  }
  const int64_t awritten = static_cast<int64_t>(s->audio_written);
  const int64_t vwritten = static_cast<int64_t>(s->video_written);
  // All three counts must agree for both tracks. With 300 video packets written, 299 read back or
  // 299 stated by the container is a broken file; a session without audio passes with 0, 0 and 0.
  // A read left early has usually counted too few packets, so CARVO_ECHECK then replaces the
  // earlier code.
  if (!(awritten == static_cast<int64_t>(audio.frames) && awritten == audio.expected) ||
      !(vwritten == static_cast<int64_t>(video.frames) && vwritten == video.expected)) {
    ZV_LOGGER_E("file is broken %" PRId64 ":%" PRIu64 ", %" PRId64 ":%" PRIu64, awritten, audio.frames,
         vwritten, video.frames);
    ret = CARVO_ECHECK;
  }
  // The temporary file is closed before the clock is read, so the cost includes closing it.
  ic.reset();
  s->check_cost_ms = zv_time_ms() - start;
  ZV_LOGGER_I("check output cost %.2fs total video frames %" PRIu64 " size %" PRIu64
       " bytes total audio frames %" PRIu64 " size %" PRIu64 " bytes",
       s->check_cost_ms / 1000.0, video.frames, video.bytes, audio.frames, audio.bytes);
  return ret;
}

}  // namespace

extern "C" {

// Decides whether an input that failed had been read to within about five seconds of its end,
// taking bytes as evenly spread over the duration. Returns false when the input cannot tell its
// size or position.
bool carvo_check_nearly_end(carvo_input* in, int64_t seconds) {
  if (!in || !in->get_size || !in->get_position) return false;
  const int64_t size = in->get_size(in);
  const int64_t pos = in->get_position(in);
  // At least 10 seconds are required: this keeps the division below away from zero and the
  // tolerated rest at no more than half the file.
  if (!(size > 0 && pos > 0 && pos <= size && seconds >= 10)) {
    ZV_LOGGER_E("check nearly end err file_size:%lld read_size%lld duration%lld", static_cast<long long>(size),
         static_cast<long long>(pos), static_cast<long long>(seconds));
    return false;
  }
  ZV_LOGGER_I("check nearly end err file_size:%lld read_size%lld duration%lld", static_cast<long long>(size),
       static_cast<long long>(pos), static_cast<long long>(seconds));
  // Five seconds' worth of average bytes. For 60000000 bytes over 600 seconds this is 500000, so a
  // read that stopped at 59600000 (400000 left) counts as near the end and one at 59000000 does
  // not.
  const int64_t max_ignore = size * 5 / seconds;
  if (size - pos > max_ignore) return false;
  ZV_LOGGER_I("check nearly end ignore %lld max_ignore %lld", static_cast<long long>(size - pos),
       static_cast<long long>(max_ignore));
  return true;
}

// The clock starts before the file is opened, so check_cost_ms covers the open and the stream
// probing too.
int carvo_check_output(carvo_session* s, const char* temp_path) {
  const uint64_t start = zv_time_ms();
  ZV_LOGGER_I("check output start");
  return check_output_impl(s, temp_path, start);
}

}  // extern "C"
