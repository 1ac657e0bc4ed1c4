/*
 * Shared FFmpeg plumbing: time stamp and packet helpers, opening and closing of containers, and a
 * bridge from FFmpeg's log to the program's logger. Containers opened by path get a "file:" URL
 * and a whitelist that admits only the file protocol, and the option dictionaries are owned by
 * dict_ptr around each call. An output is allocated first, then its I/O is opened, and
 * output_freer closes that I/O before freeing the context. The log bridge keeps one threshold per
 * user, but FFmpeg has a single process-wide callback, so the last install decides which user's
 * state applies.
 */
#include "modules/libcarvo/common.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "base/zv_string.h"
#include "modules/libcarvo/libcarvo_input.h"

extern "C" {

// Rescales with rounding to the nearest millisecond: 3003 ticks at 1/90000 are 33.37 ms and give
// 33.
int64_t carvo_ts_to_ms(int64_t ts, AVRational time_base) {
  return av_rescale_q(ts, time_base, AVRational{1, 1000});
}

// Three-letter tags are padded with a space to fill four characters; an unlisted codec gives
// 'none' rather than zero.
uint32_t carvo_codec_fourcc(int codec_id) {
  switch (codec_id) {
    case AV_CODEC_ID_H264: return CARVO_FOURCC('h', '2', '6', '4');
    case AV_CODEC_ID_PNG: return CARVO_FOURCC('p', 'n', 'g', ' ');
    case AV_CODEC_ID_HEVC: return CARVO_FOURCC('h', 'e', 'v', 'c');
    case AV_CODEC_ID_AV1: return CARVO_FOURCC('a', 'v', '1', ' ');
    default: return CARVO_FOURCC('n', 'o', 'n', 'e');
  }
}

// Copies exactly n bytes and does not stop at a zero byte, so all n must be readable. Widening n
// before adding 1 keeps the largest 32-bit length from wrapping to 0 where size_t is 64 bits.
char* carvo_strndup(const char* bytes, uint32_t n) {
  if (!bytes) return nullptr;
  // The C runtime's malloc on purpose: the copy is freed with free().
  char* p = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!p) return nullptr;
  std::memcpy(p, bytes, n);
  p[n] = '\0';
  return p;
}

void carvo_packet_fill_pts(AVRational time_base, AVRational frame_rate, AVPacket* pkt,
                           int64_t index) {
  if (!pkt) return;
  // An unset or invalid rate counts as 25 frames per second, which also keeps the division below
  // from hitting zero.
  if (frame_rate.num <= 0 || frame_rate.den <= 0) frame_rate = AVRational{25, 1};
  // In floating point: 30000/1001 must not collapse to 29 frames per second.
  const double frame_us = 1000000.0 * frame_rate.den / frame_rate.num;
  const AVRational us{1, 1000000};
  // The time is computed from the index rather than by adding durations, so truncation to whole
  // microseconds does not build up. At 30000/1001 and a time base of 1/90000, index 2 is 66733 us
  // and gives 6006. Equal pts and dts suit only streams without reordered frames.
  pkt->pts = pkt->dts = av_rescale_q(static_cast<int64_t>(index * frame_us), us, time_base);
  pkt->duration = av_rescale_q(static_cast<int64_t>(frame_us), us, time_base);
}

char* carvo_av_err_text(int err, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (av_strerror(err, buf, size) < 0) snprintf(buf, size, "error %d", err);
  return buf;
}

int carvo_av_is_enospc(int err) { return err == AVERROR(ENOSPC) ? 1 : 0; }

// A key packet is preceded by the stream's extradata unless it already begins with the same bytes,
// so the dump can be decoded from that point without doubled headers. Missing arguments or data
// write nothing and return 0.
int carvo_dump_video_packet(FILE* f, carvo_input* in, const carvo_packet* pkt) {
  if (!f || !pkt || !pkt->data) return 0;
  if ((pkt->flags & CARVO_PACKET_FLAG_KEY) && in && in->get_extradata) {
    uint8_t* extra = nullptr;
    uint32_t extra_size = 0;
    if (in->get_extradata(in, AVMEDIA_TYPE_VIDEO, &extra, &extra_size) == 0 && extra &&
        extra_size > 0) {
      // The size test comes first, so memcmp never reads past a packet shorter than the extradata.
      const bool differs = pkt->size < extra_size || std::memcmp(pkt->data, extra, extra_size) != 0;
      if (differs && fwrite(extra, 1, extra_size, f) != extra_size) {
        zv_free(extra);
        return CARVO_EFAIL;
      }
    }
    zv_free(extra);
  }
  return fwrite(pkt->data, 1, pkt->size, f) == pkt->size ? CARVO_OK : CARVO_EFAIL;
}

}  // extern "C"

namespace carvo_ff {

namespace {

struct string_freer {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using string_ptr = std::unique_ptr<zv_string, string_freer>;

// "file:" + path: FFmpeg then treats the name as a plain file.
string_ptr file_url(const char* path) {
  return string_ptr(path ? zv_string_new_format("file:%s", path) : nullptr);
}

dict_ptr file_only_options() {
  AVDictionary* opts = nullptr;
  // FFmpeg also applies the whitelist to resources that a container refers to, so a playlist
  // cannot pull in a network address.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  return dict_ptr(opts);
}

// Options handed to FFmpeg come back holding what it did not use; they are freed here.
struct dict_arg {
  dict_ptr& owner;
  AVDictionary* raw;
  // Ownership moves to raw because FFmpeg may replace or free the dictionary through the pointer.
  // The destructor hands back whatever is left, so the dict_ptr must be declared before the
  // dict_arg and outlive it.
  explicit dict_arg(dict_ptr& d) : owner(d), raw(d.release()) {}
  ~dict_arg() { owner.reset(raw); }
  dict_arg(const dict_arg&) = delete;
  dict_arg& operator=(const dict_arg&) = delete;
};

}  // namespace

// The I/O has to be closed while the context still holds pb. The result of closing is dropped
// here, so a caller who needs to know about a late write error calls close_output_io first.
void output_freer::operator()(AVFormatContext* c) const {
  if (!c) return;
  close_output_io(c);
  avformat_free_context(c);
}

int open_input(AVFormatContext** ctx, const char* path, const AVInputFormat* fmt) {
  if (!ctx) return AVERROR(EINVAL);
  *ctx = nullptr;
  string_ptr url = file_url(path);
  // A null path also ends here, as file_url returns an empty pointer for it, and so is reported as
  // ENOMEM.
  if (!url) return AVERROR(ENOMEM);
  dict_ptr opts = file_only_options();
  dict_arg arg(opts);
  return avformat_open_input(ctx, url->data, fmt, &arg.raw);
}

int open_input_custom_io(AVFormatContext** ctx, AVIOContext* io, const AVInputFormat* fmt) {
  if (!ctx) return AVERROR(EINVAL);
  *ctx = avformat_alloc_context();
  if (!*ctx) return AVERROR(ENOMEM);
  (*ctx)->flags |= AVFMT_FLAG_CUSTOM_IO;
  (*ctx)->pb = io;
  dict_ptr opts = file_only_options();
  dict_arg arg(opts);
  // On failure FFmpeg frees the context (and leaves the custom I/O alone).
  return avformat_open_input(ctx, "", fmt, &arg.raw);
}

int alloc_output(AVFormatContext** ctx, const char* format_name, const char* path) {
  if (!ctx) return AVERROR(EINVAL);
  *ctx = nullptr;
  string_ptr url = file_url(path);
  if (!url) return AVERROR(ENOMEM);
  // With a null format_name FFmpeg guesses the container from the file name's extension.
  int r = avformat_alloc_output_context2(ctx, nullptr, format_name, url->data);
  if (r < 0 || !*ctx) {
    *ctx = nullptr;
    return r < 0 ? r : AVERROR(ENOMEM);
  }
  // The faststart pass reopens the file through the context's URL and whitelist.
  (*ctx)->protocol_whitelist = av_strdup("file");
  // The string must come from FFmpeg's allocator, because avformat_free_context frees it along
  // with the context.
  if (!(*ctx)->protocol_whitelist) {
    avformat_free_context(*ctx);
    *ctx = nullptr;
    return AVERROR(ENOMEM);
  }
  return 0;
}

bool output_has_file(const AVFormatContext* ctx) {
  return ctx && ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE);
}

int open_output_io(AVFormatContext* ctx) {
  if (!ctx || !ctx->url) return AVERROR(EINVAL);
  // Formats flagged AVFMT_NOFILE do their own output, so having nothing to open counts as success.
  if (!output_has_file(ctx)) return 0;
  dict_ptr opts = file_only_options();
  dict_arg arg(opts);
  return avio_open2(&ctx->pb, ctx->url, AVIO_FLAG_WRITE, nullptr, &arg.raw);
}

int close_output_io(AVFormatContext* ctx) {
  if (!output_has_file(ctx) || !ctx->pb) return 0;
  // avio_closep flushes, closes and sets pb to null, so a second call, such as the one from
  // output_freer, returns 0 at the test above.
  return avio_closep(&ctx->pb);
}

void add_faststart(const AVFormatContext* ctx, AVDictionary** opts) {
  if (!ctx || !ctx->oformat || !opts) return;
  // Chosen by the muxer's MIME type, not by file name. Any movflags value already in opts is
  // replaced.
  if (ctx->oformat->mime_type && std::strcmp(ctx->oformat->mime_type, "video/mp4") == 0)
    av_dict_set(opts, "movflags", "faststart", 0);
}

// Returns the first match for pick::first and otherwise scans on to the last one; -1 means there
// is no such stream.
int find_stream(const AVFormatContext* ctx, int media_type, pick which) {
  if (!ctx) return -1;
  int index = -1;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type != media_type) continue;
    index = static_cast<int>(i);
    if (which == pick::first) break;
  }
  return index;
}

// ---- log bridge --------------------------------------------------------------------------

namespace {

struct log_user_state {
  std::atomic<int> threshold{AV_LOG_INFO};
  bool drop_dumps;
};

// Indexed by the numeric value of log_user, so the entries must stay in the order of that enum.
log_user_state g_log_users[] = {{{AV_LOG_INFO}, true}, {{AV_LOG_INFO}, false}};

log_user_state& state_of(log_user user) { return g_log_users[static_cast<int>(user)]; }

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// FFmpeg's callback has no argument for user data, so the user is a template parameter and each
// one gets its own function. It may run on several FFmpeg threads at once, hence the atomic
// threshold and the buffer on the stack.
template <log_user User>
void bridge(void* avcl, int level, const char* fmt, va_list vl) {
  (void)avcl;
  if (!fmt) return;
  if (level >= 0) level &= 0xff;  // the upper bits carry FFmpeg's colour hints
  const log_user_state& st = state_of(User);
  // FFmpeg applies its own level only in its default callback, so the threshold must be tested
  // here. Larger numbers are more verbose on both scales, and a message has to pass both tests.
  if (level > st.threshold.load(std::memory_order_relaxed)) return;
  const uint32_t mapped = logger_level_of(level);
  zv_logger* lg = zv_logger_default();
  if (mapped > zv_logger_get_level(lg)) return;
  char buf[8192];
  // Text beyond 8191 characters is cut off.
  if (vsnprintf(buf, sizeof buf, fmt, vl) < 0) return;
  if (st.drop_dumps &&
      (starts_with(buf, "Input #") || starts_with(buf, "Output #") || starts_with(buf, "Opening ")))
    return;
  // The finished text is passed as an argument to "%s", so percent signs in it are not read as
  // format directives.
  zv_logger_write(lg, __FILE__, __LINE__, mapped, 0, "%s", buf);
}

}  // namespace

uint32_t logger_level_of(int ff_level) {
  // A level of 0x120 carries a colour hint above 0x20 and becomes 32, AV_LOG_INFO. Values between
  // the named levels match no case and are logged as info.
  if (ff_level >= 0) ff_level &= 0xff;
  switch (ff_level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL: return ZV_LOG_CRITICAL;
    case AV_LOG_ERROR: return ZV_LOG_ERROR;
    case AV_LOG_WARNING: return ZV_LOG_WARNING;
    case AV_LOG_INFO: return ZV_LOG_INFO;
    case AV_LOG_VERBOSE: return ZV_LOG_VERBOSE;
    case AV_LOG_DEBUG: return ZV_LOG_DEBUG;
    case AV_LOG_TRACE: return ZV_LOG_TRACE;
    default: return ZV_LOG_INFO;
  }
}

// Only the logger levels error and debug override the requested threshold; with all others it is
// returned unchanged.
int log_threshold_for_logger(int requested) {
  const uint32_t level = zv_logger_get_level(zv_logger_default());
  if (level == ZV_LOG_ERROR) return AV_LOG_ERROR;
  if (level == ZV_LOG_DEBUG) return AV_LOG_DEBUG;
  return requested;
}

void log_install(log_user user, int threshold) {
  // Stored before the callback is set, so that a newly installed bridge does not start with the
  // old threshold.
  state_of(user).threshold.store(threshold, std::memory_order_relaxed);
  av_log_set_level(threshold);
  av_log_set_callback(user == log_user::session ? bridge<log_user::session> : bridge<log_user::merge>);
}

int log_threshold(log_user user) { return state_of(user).threshold.load(std::memory_order_relaxed); }

}  // namespace carvo_ff
