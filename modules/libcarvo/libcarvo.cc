// The multiplexing session behind the exported interface: configuration, the worker that
// interleaves one video and one audio input into the temporary MP4, pacing, the read-back
// check and the replacement of the output.
#include "modules/libcarvo/libcarvo.h"

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/zv_alloc.h"
#include "base/zv_array.h"
#include "base/zv_cpu.h"
#include "base/zv_file.h"
#include "base/zv_hex.h"
#include "base/zv_json.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_process.h"
#include "base/zv_string.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/ffcompat.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"

#ifndef CARVO_COMMIT
#define CARVO_COMMIT "0000000000000000000000000000000000000000"
#endif

#define LOGM(level, ...) ZV_LOGGER(level, __VA_ARGS__)

namespace {

constexpr const char* kVersion = "BKS_v2.2.0.19_" CARVO_COMMIT;
constexpr int64_t kSyncMaxMs = 0x7FFFFFFF;
constexpr int kRescaleRounding = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;
constexpr uint64_t kForceProgressMs = 2000;
constexpr uint64_t kGrowingStepMs = 36000;
constexpr uint64_t kSlowCallbackMs = 200;
constexpr int64_t kVideoStepMax = 5000;       // raw units of the file's video time base
constexpr int64_t kAudioStepMaxMs = 1000;
constexpr int64_t kAvDistanceMaxMs = 30000;

std::atomic<int> g_ff_log_threshold{AV_LOG_INFO};
std::atomic<carvo_rename_fn> g_rename_hook{nullptr};
std::atomic<carvo_remove_fn> g_remove_hook{nullptr};
std::atomic<carvo_rename_fn> g_replace_hook{nullptr};
std::atomic<carvo_cpu_usage_fn> g_cpu_hook{nullptr};

struct AvFormatInputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using AvInputPtr = std::unique_ptr<AVFormatContext, AvFormatInputCloser>;
struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
struct ZvStringFree {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using ZvStringPtr = std::unique_ptr<zv_string, ZvStringFree>;
struct ZvVariantUnref {
  void operator()(zv_variant* v) const { zv_variant_unref(v); }
};
using ZvVariantPtr = std::unique_ptr<zv_variant, ZvVariantUnref>;

// JSON numbers arrive as int32 unless they need more; read whatever width was stored.
int64_t dict_int64(zv_variant* dict, const char* key, int64_t def) {
  ZvVariantPtr v(zv_variant_dict_get(dict, key));
  if (!v) return def;
  switch (v->type) {
    case ZV_VARIANT_INT32: return zv_variant_dict_get_int32(dict, key, 0);
    case ZV_VARIANT_UINT32: return static_cast<uint32_t>(zv_variant_dict_get_int32(dict, key, 0));
    default: return zv_variant_dict_get_int64(dict, key, def);
  }
}

const char* str_of(const zv_string* s) { return s && s->data ? s->data : ""; }

struct AvErr {
  char text[AV_ERROR_MAX_STRING_SIZE];
  explicit AvErr(int err) { carvo_av_err_text(err, text, sizeof text); }
};

uint32_t map_ff_level(int level) {
  switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL: return 1;
    case AV_LOG_ERROR: return 2;
    case AV_LOG_WARNING: return 3;
    case AV_LOG_INFO: return 4;
    case AV_LOG_VERBOSE: return 6;
    case AV_LOG_DEBUG: return 5;
    case AV_LOG_TRACE: return 7;
    default: return 4;
  }
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void ff_log_bridge(void* avcl, int level, const char* fmt, va_list vl) {
  (void)avcl;
  if (level > g_ff_log_threshold.load(std::memory_order_relaxed)) return;
  const uint32_t mapped = map_ff_level(level);
  zv_logger* lg = zv_logger_default();
  if (mapped > zv_logger_get_level(lg)) return;
  char buf[8192];
  if (vsnprintf(buf, sizeof buf, fmt, vl) < 0) return;
  // The format dumps and open notices would flood the host's log at every session.
  if (starts_with(buf, "Input #") || starts_with(buf, "Output #") || starts_with(buf, "Opening "))
    return;
  zv_logger_write(lg, __FILE__, __LINE__, mapped, 0, "%s", buf);
}

// ---------------------------------------------------------------- session life

// The folder that holds a path, for syncing a rename inside it.
std::string folder_of(const char* path) {
  ZvStringPtr dir(zv_path_dirname(path));
  if (!dir) return ".";
  return dir->length > 0 ? std::string(dir->data) : std::string("/");
}

// An earlier version moved the output aside to "<out>.<number>" before renaming the new
// file in; a crash between the two left no output and the old file under that name, a
// crash after them a full-size copy. Such a file is put back when the output is missing
// and removed when the output is there; only MP4 files of that exact name are touched.
struct earlier_backup_scan {
  std::string base;  // "<name of the output>."
  std::string newest;
  int64_t newest_mtime = -1;
  std::vector<std::string> all;
};

bool is_mp4_file(const char* path) {
  FILE* f = zv_fopen(path, "rb");
  if (!f) return false;
  unsigned char head[8] = {};
  const size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return n == sizeof head && std::memcmp(head + 4, "ftyp", 4) == 0;
}

int collect_backup(zv_string* path, void* user) {
  auto* scan = static_cast<earlier_backup_scan*>(user);
  const char* name = zv_path_basename(path->data);
  if (std::strncmp(name, scan->base.c_str(), scan->base.size()) != 0) return 0;
  const char* digits = name + scan->base.size();
  if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits)) return 0;
  if (!zv_is_file(path->data) || !is_mp4_file(path->data)) return 0;
  struct stat st;
  if (stat(path->data, &st) != 0) return 0;
  scan->all.emplace_back(path->data);
  if (st.st_mtime > scan->newest_mtime) {
    scan->newest_mtime = st.st_mtime;
    scan->newest = path->data;
  }
  return 0;
}

void recover_earlier_backup(const char* out) {
  earlier_backup_scan scan;
  scan.base = std::string(zv_path_basename(out)) + ".";
  const std::string dir = folder_of(out);
  zv_enum_files_cb(dir.c_str(), false, collect_backup, &scan);
  if (scan.all.empty()) return;
  if (!zv_file_exists(out) && carvo_fs_rename(scan.newest.c_str(), out) == 0) {
    LOGM(3, "earlier output restored from '%s'", scan.newest.c_str());
    zv_file_sync(dir.c_str());
  }
  for (const auto& b : scan.all) {
    if (!zv_file_exists(b.c_str())) continue;
    if (carvo_fs_remove(b.c_str()) == 0) LOGM(3, "left-over backup '%s' removed", b.c_str());
  }
}

// Removes the temporary file when it is still the one this session holds.
void remove_own_temp(carvo_session* s) {
  zv_file_status held{}, named{};
  if (zv_file_lock_stat(s->temp_lock_fd, &held) != 0) return;
  if (zv_file_stat(str_of(s->temp_path), &named) != 0) return;
  if (held.device != named.device || held.inode != named.inode) return;
  if (carvo_fs_remove(str_of(s->temp_path)) == 0) LOGM(4, "unused temporary file removed");
}

void close_output_io(carvo_session* s) {
  if (!s->output || !s->output->oformat || (s->output->oformat->flags & AVFMT_NOFILE)) return;
  if (!s->output->pb) {
    LOGM(2, "pb NULL");
    return;
  }
  int r = avio_closep(&s->output->pb);
  if (r < 0) LOGM(2, "avio close failed %d:%s", r, AvErr(r).text);
}

void stop_session(carvo_session* s, int keep, bool from_destroy) {
  if (!from_destroy) zv_mutex_lock(s->mutex);
  if (keep >= 0) s->keep_output.store(static_cast<uint32_t>(keep));
  s->stop_requested.store(1);
  if (s->inputs) {
    for (uint32_t i = 0; i < s->inputs->count; ++i) {
      carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
      carvo_input_cancel(in);
    }
  }
  if (!from_destroy) zv_mutex_unlock(s->mutex);
  zv_mutex_signal(s->pacing.event, 0);
  if (s->async && s->worker) zv_thread_stop(s->worker);
}

void destroy_session(carvo_session* s) {
  if (!s) return;
  if (s->mutex) zv_mutex_lock(s->mutex);
  stop_session(s, -1, true);
  zv_thread_free(s->worker);
  s->worker = nullptr;
  if (s->output) {
    if (s->output->oformat && !(s->output->oformat->flags & AVFMT_NOFILE) && s->output->pb)
      close_output_io(s);
    avformat_free_context(s->output);
    s->output = nullptr;
  }
  if (s->mutex) zv_mutex_unlock(s->mutex);
  carvo_input_close(&s->audio_input);
  carvo_input_close(&s->video_input);
  if (s->inputs) {
    for (uint32_t i = 0; i < s->inputs->count; ++i) {
      carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
      carvo_input_close(&in);
    }
    zv_array_free(s->inputs);
  }
  if (s->temp_lock_fd >= 0) {
    // A session that never ran leaves nothing behind; after a run the run decided.
    if (!s->run_started.load()) remove_own_temp(s);
    zv_file_unlock(s->temp_lock_fd);
    s->temp_lock_fd = -1;
  }
  zv_string_free(s->output_path);
  zv_string_free(s->temp_path);
  if (s->video_dump) fclose(s->video_dump);
  if (s->audio_dump) fclose(s->audio_dump);
  zv_mutex_destroy(s->mutex);
  zv_mutex_destroy(s->pacing.event);
  s->~carvo_session();
  zv_free(s);
}

int32_t worker_thread_main(zv_thread* thread, void* user);

int init_session(carvo_session* s, const char* path, zv_variant* caller_params, int async) {
  ZvVariantPtr params(zv_variant_ref(caller_params));

  // 1. carvo.json beside the executable wins over the caller's keys, in the caller's dict.
  if (const char* dir = zv_app_dir()) {
    ZvStringPtr cfg(zv_path_join(dir, "carvo.json"));
    if (cfg && zv_file_exists(cfg->data)) {
      ZvVariantPtr file(zv_json_file_to_variant(cfg->data, false));
      if (file && file->type == ZV_VARIANT_DICT) {
        zv_variant* merged = zv_variant_copy(params.get(), file.get());
        if (!params) params.reset(merged);
      }
    }
  }
  zv_variant* p = params.get();

  // 2-3. log level, then the whole configuration as one line.
  if (p && zv_variant_dict_has(p, "log_level"))
    zv_logger_set_level(zv_logger_default(),
                        static_cast<uint32_t>(zv_variant_dict_get_int32(p, "log_level", 4)));
  if (p) {
    ZvStringPtr json(zv_json_from_variant(p, false));
    LOGM(4, "carvo params:\n%s", str_of(json.get()));
  }

  // 4. FFmpeg's threshold follows the logger's extreme levels.
  int threshold = p ? zv_variant_dict_get_int32(p, "ff_log_level", AV_LOG_INFO) : AV_LOG_INFO;
  const uint32_t logger_level = zv_logger_get_level(zv_logger_default());
  if (logger_level == 2) threshold = AV_LOG_ERROR;
  else if (logger_level == 5) threshold = AV_LOG_DEBUG;
  g_ff_log_threshold.store(threshold);
  av_log_set_level(threshold);
  av_log_set_callback(ff_log_bridge);

  // 5. run options.
  s->keep_output.store(1);
  s->keep_temp_file = p ? static_cast<uint32_t>(zv_variant_dict_get_int32(p, "keep_temp_file", 0)) : 0;
  s->duration_ms = p ? dict_int64(p, "duration_ms", -1) : -1;

  // 6-7. paths and the output context on the temporary file.
  s->output_path = zv_string_new(path);
  s->temp_path = zv_string_new_format("%s.tmp", path);
  if (!s->output_path || !s->temp_path) return -5;
  // Renaming over a folder would move the user's folder away.
  if (zv_is_dir(path)) {
    LOGM(2, "output '%s' is a directory", path);
    return -6;
  }
  int r = avformat_alloc_output_context2(&s->output, nullptr, "mp4", s->temp_path->data);
  if (r < 0 || !s->output) {
    LOGM(2, "Alloc output context failed %d:%s", r, AvErr(r).text);
    return -2;
  }

  // 8. creation time.
  char created[40];
  carvo_creation_time(created, sizeof created);
  av_dict_set(&s->output->metadata, "creation_time", created, 0);
  LOGM(4, "creation time local '%s'", created);

  // 9. the temporary file exists from here on.
  if (!(s->output->oformat->flags & AVFMT_NOFILE)) {
    LOGM(4, "file apis is '%s'", "ANSI");
    ZvStringPtr url(carvo_file_url(s->temp_path->data));
    if (!url) return -5;
    // Held before the file is truncated: a second session on this output must not write
    // into the first one's file. A file left by a crash has no holder and is reclaimed.
    int e = zv_file_lock(s->temp_path->data, &s->temp_lock_fd);
    zv_file_status held{};
    if (e == 0 && zv_file_lock_stat(s->temp_lock_fd, &held) == 0 && held.link_count > 1) {
      // A crash inside a link-then-unlink move leaves the temporary name linked to the
      // output: truncating it would empty the output. Drop the name, start a new file.
      LOGM(3, "temporary file '%s' is linked elsewhere, made anew", s->temp_path->data);
      carvo_fs_remove(s->temp_path->data);
      zv_file_unlock(s->temp_lock_fd);
      s->temp_lock_fd = -1;
      e = zv_file_lock(s->temp_path->data, &s->temp_lock_fd);
    }
    if (e == EWOULDBLOCK) {
      LOGM(2, "output '%s' is in use by another session", path);
      return -2;
    }
    if (e != 0) {
      LOGM(2, "Could not open output file %d:'%s'", -e, std::strerror(e));
      if (!carvo_is_utf8(s->temp_path->data)) LOGM(2, "output file is not utf8 string");
      return e == ENOSPC ? -16 : -2;
    }
    recover_earlier_backup(path);
    r = avio_open(&s->output->pb, url->data, AVIO_FLAG_WRITE);
    if (r < 0) {
      LOGM(2, "Could not open output file %d:'%s'", r, AvErr(r).text);
      if (!carvo_is_utf8(s->temp_path->data)) LOGM(2, "output file is not utf8 string");
      return carvo_av_is_enospc(r) ? -16 : -2;
    }
  }

  // 10-11. worker thread, locks, pacing, inputs.
  s->async = async ? 1 : 0;
  if (s->async) {
    s->worker = zv_thread_create("carvo-thread", s);
    if (!s->worker) return -5;
  }
  s->mutex = zv_mutex_create_recursive("carvo");
  if (!s->mutex) return -5;
  s->pacing.event = zv_mutex_create_recursive_with_cond("rate_mutex");
  if (!s->pacing.event) return -5;
  s->inputs = zv_array_new(sizeof(carvo_input*), 2);
  if (!s->inputs) return -5;
  return 0;
}

int open_session(carvo_session** handle, const char* path, zv_variant* params, int async) {
  LOGM(2, "carvo open called %p %p %d version '%s'", static_cast<void*>(handle),
       static_cast<const void*>(path), async, kVersion);
  if (!handle) return -1;
  *handle = nullptr;
  if (!path || !*path) return -6;
  void* mem = zv_mallocz(sizeof(carvo_session));
  if (!mem) return -5;
  auto* s = new (mem) carvo_session();
  int r = init_session(s, path, params, async);
  if (r != 0) {
    destroy_session(s);
    return r;
  }
  *handle = s;
  return 0;
}

// ---------------------------------------------------------------- worker

struct run_state {
  carvo_packet video_pkt{};
  carvo_packet audio_pkt{};
  bool video_active = false;
  bool audio_active = false;
  bool video_growing = false;
  bool audio_growing = false;
  AVRational video_tb{0, 1};
  AVRational audio_tb{0, 1};
  int64_t video_reported_pts = 0;
  int64_t audio_reported_pts = 0;
  int64_t first_ms = -1;
  int64_t video_ms = -1;
  int64_t audio_ms = -1;
  int64_t last_audio_dts_read = INT64_MIN;
  int64_t last_written_dts[2] = {INT64_MIN, INT64_MIN};  // video, audio
  uint64_t audio_read = 0;
  uint64_t packets_written = 0;
  int progress = 0;
  int last_fired_progress = 0;
  uint64_t last_progress_fire = 0;
  uint64_t last_growing_step = 0;
  bool near_end = false;
};

int make_track(carvo_session* s, carvo_input* in) {
  const int type = in->get_media_type(in);
  carvo_input** slot = nullptr;
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (s->video_input) {
      LOGM(2, "video track already exists");
      return -3;
    }
    slot = &s->video_input;
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    if (s->audio_input) {
      LOGM(2, "audio stream already exists");
      return -3;
    }
    slot = &s->audio_input;
  } else {
    // An input without a video or audio track can never be multiplexed.
    LOGM(2, "input media type %d not supported", type);
    return -8;
  }
  AVCodecParameters* par = nullptr;
  int r = in->get_codec_parameters(in, type, &par);
  if (r != 0) return r;
  if (!par) return -4;
  AVStream* st = avformat_new_stream(s->output, nullptr);
  if (!st) {
    LOGM(2, "New stream failed");
    return -5;
  }
  if (avcodec_parameters_copy(st->codecpar, par) < 0) return -5;
  st->codecpar->codec_tag = 0;
  if (type == AVMEDIA_TYPE_VIDEO) {
    AVRational tb{0, 1};
    if (in->get_time_base(in, AVMEDIA_TYPE_VIDEO, &tb) == 0) st->time_base = tb;
    av_dict_set(&st->metadata, "handler_name", "H.264/AVC video", 0);
  } else {
    av_dict_set(&st->metadata, "handler_name", "AAC audio", 0);
  }
  *slot = carvo_input_ref(in);
  return 0;
}

int prepare(carvo_session* s) {
  for (uint32_t i = 0; i < s->inputs->count; ++i) {
    carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
    int r = carvo_input_open(in);
    if (r != 0) {
      LOGM(2, "open input failed %d", r);
      return r;
    }
    r = make_track(s, in);
    if (r != 0) return r;
    if (s->keep_temp_file) {
      const int type = in->get_media_type(in);
      FILE** dump = type == AVMEDIA_TYPE_VIDEO ? &s->video_dump : &s->audio_dump;
      if (!*dump) {
        ZvStringPtr name(zv_string_new_format("%s.%s", str_of(s->output_path),
                                              type == AVMEDIA_TYPE_VIDEO ? "h264" : "aac"));
        // Binary: the dumps are raw streams.
        if (name) *dump = zv_fopen(name->data, "wb");
      }
    }
  }
  av_dump_format(s->output, 0, str_of(s->temp_path), 1);
  AVDictionary* opts = nullptr;
  if (s->output->oformat->mime_type && std::strcmp(s->output->oformat->mime_type, "video/mp4") == 0)
    av_dict_set(&opts, "movflags", "faststart", 0);
  int r = avformat_write_header(s->output, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    LOGM(2, "write header failed %d", r);
    return -2;
  }
  return 0;
}

int start_run(carvo_session* s, run_state& st) {
  s->video_written = s->audio_written = 0;
  carvo_fire_event(s, CARVO_EVENT_START, 0);
  carvo_fire_event(s, CARVO_EVENT_PROGRESS, 0);
  if (carvo_input* a = s->audio_input) {
    int r = a->get_time_base(a, AVMEDIA_TYPE_AUDIO, &st.audio_tb);
    if (r != 0) {
      LOGM(2, "get audio timebase failed %d", r);
      return r;
    }
    st.audio_growing = carvo_input_is_growing(a) != 0;
    st.audio_active = true;
  }
  if (carvo_input* v = s->video_input) {
    int r = v->get_time_base(v, AVMEDIA_TYPE_VIDEO, &st.video_tb);
    if (r != 0) {
      LOGM(2, "get video timebase failed %d", r);
      return r;
    }
    AVRational fps{0, 1};
    if (v->get_frame_rate(v, &fps) == 0) {
      LOGM(4, "get video framerate %d/%d", fps.num, fps.den);
      // Rounded: a 30000/1001 rate paces as 30 frames per second.
      uint32_t base = fps.num > 0 && fps.den > 0
                          ? static_cast<uint32_t>(std::lround(static_cast<double>(fps.num) / fps.den))
                          : 0;
      if (base == 0) base = 15;
      s->pacing.base_fps = s->pacing.limit_fps = base;
      s->pacing.frame_interval_ms = 1000 / base;
    }
    st.video_growing = carvo_input_is_growing(v) != 0;
    st.video_active = true;
  }
  if (s->video_input && s->audio_input && s->video_input->set_sync_pts_max) {
    s->video_input->set_sync_pts_max(
        s->video_input, av_rescale_q(kSyncMaxMs, AVRational{1, 1000}, st.audio_tb), st.audio_tb);
  }
  return 0;
}

// Near-end rule on the video input after a read failure; see carvo_check_nearly_end.
bool read_failure_near_end(carvo_session* s, run_state& st) {
  if (!s->video_input || st.first_ms < 0) return false;
  const int64_t video_ms = carvo_ts_to_ms(st.video_reported_pts, st.video_tb);
  if (video_ms <= st.first_ms) return false;
  return carvo_check_nearly_end(s->video_input, (video_ms - st.first_ms) / 1000);
}

int output_stream_index(AVFormatContext* oc, int type) {
  for (unsigned i = 0; i < oc->nb_streams; ++i)
    if (oc->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  return -1;
}

void update_progress(carvo_session* s, run_state& st, carvo_input* chosen_input) {
  const uint64_t now = zv_time_ms();
  bool force = false;
  if (now - st.last_progress_fire > kForceProgressMs) {
    force = true;
    st.last_progress_fire = now;
  }
  const bool growing = st.video_growing || st.audio_growing;
  if (!growing) {
    carvo_input* in = (s->video_input && s->audio_input) ? s->audio_input : chosen_input;
    const int64_t size = in->get_size(in);
    const int64_t pos = in->get_position(in);
    // A source of unknown or zero size keeps the last value rather than dividing by it.
    if (size > 0) st.progress = static_cast<int>(pos * 100 / size);
  } else if (now - st.last_growing_step > kGrowingStepMs) {
    st.progress += 1;
    st.last_growing_step = now;
  }
  if (st.progress > 99) st.progress = 99;
  if (st.progress < 0) st.progress = 0;
  if (st.progress != st.last_fired_progress || force) {
    carvo_fire_event(s, CARVO_EVENT_PROGRESS, st.progress);
    st.last_fired_progress = st.progress;
  }
}

// One write of the chosen packet; 0, or the run's result.
int write_chosen(carvo_session* s, run_state& st, int type, AVPacket* fp) {
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  carvo_input* in = video ? s->video_input : s->audio_input;
  carvo_packet& pkt = video ? st.video_pkt : st.audio_pkt;
  const AVRational in_tb = video ? st.video_tb : st.audio_tb;

  if (video && s->video_dump) carvo_dump_video_packet(s->video_dump, in, &pkt);
  if (!video && s->audio_dump) fwrite(pkt.data, 1, pkt.size, s->audio_dump);

  const int index = output_stream_index(s->output, type);
  if (index < 0) {
    carvo_packet_release(&pkt);
    return -2;
  }
  AVStream* ost = s->output->streams[index];
  update_progress(s, st, in);

  // Repaired in the output's time base: a +1 in the input's base can vanish in the
  // rescale, and a dts raised above the pts makes the writer refuse the packet.
  int64_t pts = av_rescale_q_rnd(pkt.pts, in_tb, ost->time_base,
                                 static_cast<AVRounding>(kRescaleRounding));
  int64_t dts = av_rescale_q_rnd(pkt.dts, in_tb, ost->time_base,
                                 static_cast<AVRounding>(kRescaleRounding));
  int64_t& last = st.last_written_dts[video ? 0 : 1];
  if (last != INT64_MIN && dts <= last) {
    LOGM(2, "dts %" PRId64 " is not valid, last %" PRId64, dts, last);
    dts = last + 1;
    if (pts < dts) pts = dts;
  }
  last = dts;
  if (video) ++s->video_written;
  else ++s->audio_written;

  fp->data = pkt.data;
  fp->size = static_cast<int>(pkt.size);
  fp->pts = pts;
  fp->dts = dts;
  fp->duration = av_rescale_q(pkt.duration, in_tb, ost->time_base);
  fp->pos = -1;
  fp->stream_index = index;
  fp->flags = (video && (pkt.flags & CARVO_PACKET_FLAG_KEY)) ? AV_PKT_FLAG_KEY : 0;
  LOGM(5, "media type %d write interleaved dts:%" PRId64 " pts:%" PRId64, type, fp->dts, fp->pts);
  // The writer copies a packet that has no buffer reference, so ours can go at once.
  int r = av_interleaved_write_frame(s->output, fp);
  carvo_packet_release(&pkt);
  av_packet_unref(fp);
  if (r < 0) {
    LOGM(2, "write packet failed %d:%s", r, AvErr(r).text);
    return carvo_av_is_enospc(r) ? -16 : -2;
  }
  ++st.packets_written;
  return 0;
}

int run_loop(carvo_session* s, run_state& st) {
  AvPacketPtr fp(av_packet_alloc());
  if (!fp) return -5;
  carvo_input* audio = s->audio_input;
  carvo_input* video = s->video_input;
  for (;;) {
    if (s->stop_requested.load() && s->keep_output.load() == 0) {
      LOGM(2, "stop and not keep carvo output treat as cancel");
      return -11;
    }
    if (st.audio_active && !st.audio_pkt.data) {
      int r = audio->read_packet(audio, AVMEDIA_TYPE_AUDIO, &st.audio_pkt, &st.audio_reported_pts);
      if (r >= 0 && st.audio_pkt.data) {
        st.audio_growing = carvo_input_is_growing(audio) != 0;
        st.last_audio_dts_read = st.audio_pkt.dts;
        st.audio_ms = carvo_ts_to_ms(st.audio_pkt.pts, st.audio_tb);
        LOGM(5, "read audio packet pts:%" PRId64 " dts:%" PRId64 " ms_ts:%" PRId64, st.audio_pkt.pts,
             st.audio_pkt.dts, st.audio_ms);
        if (st.first_ms < 0) st.first_ms = st.audio_ms;
        if (st.audio_read == 0 && video && video->set_sync_pts_min)
          video->set_sync_pts_min(video, st.audio_pkt.pts, st.audio_tb);
        ++st.audio_read;
      } else if (r == -9) {
        LOGM(4, "read audio packet eof");
        carvo_packet_release(&st.audio_pkt);
        st.audio_active = false;
        if (st.last_audio_dts_read != INT64_MIN && video && video->set_sync_pts_max)
          video->set_sync_pts_max(video, st.last_audio_dts_read, st.audio_tb);
      } else {
        LOGM(2, "read audio packet return %d size %d", r, static_cast<int>(st.audio_pkt.size));
        carvo_packet_release(&st.audio_pkt);
        if (read_failure_near_end(s, st)) {
          LOGM(4, "read audio packet check nearly end true");
          st.near_end = true;
          return 0;
        }
        return r;
      }
    }
    if (st.video_active && !st.video_pkt.data) {
      int r = video->read_packet(video, AVMEDIA_TYPE_VIDEO, &st.video_pkt, &st.video_reported_pts);
      if (r == -9) {
        LOGM(4, "read video packet eof");
        carvo_packet_release(&st.video_pkt);
        st.video_active = false;
        carvo_rate_control(s);
      } else if (r >= 0 && st.video_pkt.data) {
        st.video_growing = carvo_input_is_growing(video) != 0;
        st.video_ms = carvo_ts_to_ms(st.video_pkt.pts, st.video_tb);
        LOGM(5, "read video packet pts:%" PRId64 " dts:%" PRId64 " ms_ts:%" PRId64, st.video_pkt.pts,
             st.video_pkt.dts, st.video_ms);
        if (st.first_ms < 0) st.first_ms = st.video_ms;
        carvo_rate_control(s);
      } else {
        LOGM(2, "read video packet return %d pkt size %d", r, static_cast<int>(st.video_pkt.size));
        carvo_packet_release(&st.video_pkt);
        if (read_failure_near_end(s, st)) {
          LOGM(4, "read video packet check nearly end true");
          st.near_end = true;
          return 0;
        }
        return r;
      }
    }
    if (s->duration_ms > 0 && st.first_ms >= 0 &&
        ((st.audio_ms >= 0 && st.audio_ms - st.first_ms > s->duration_ms) ||
         (st.video_ms >= 0 && st.video_ms - st.first_ms > s->duration_ms))) {
      LOGM(4, "reach config duration=%" PRId64 " audio cur duration=%" PRId64
              " video cur duration=%" PRId64,
           s->duration_ms, st.audio_ms - st.first_ms, st.video_ms - st.first_ms);
      return 0;
    }
    int type;
    if (!st.video_active && !st.audio_active) return 0;
    if (st.video_active && st.audio_active) {
      type = av_compare_ts(st.video_reported_pts, st.video_tb, st.audio_reported_pts, st.audio_tb) > 0
                 ? AVMEDIA_TYPE_AUDIO
                 : AVMEDIA_TYPE_VIDEO;
    } else {
      type = st.video_active ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    }
    int r = write_chosen(s, st, type, fp.get());
    if (r != 0) return r;
  }
}

int finish_failure(carvo_session* s, int ret) {
  if (ret == -11) LOGM(4, "user cancelled keep carvo output %d", static_cast<int>(s->keep_output.load()));
  else if (ret == -24) carvo_fire_event(s, CARVO_EVENT_RESOLUTION_MISMATCH, 0);
  else LOGM(4, "error occurred %d", ret);
  close_output_io(s);
  carvo_fs_remove(str_of(s->temp_path));
  carvo_input_end(s->audio_input);
  carvo_input_end(s->video_input);
  carvo_fire_event(s, CARVO_EVENT_STOP, ret);
  return ret;
}

int finish_success(carvo_session* s, bool near_end) {
  int r = av_write_trailer(s->output);
  close_output_io(s);
  carvo_input_end(s->audio_input);
  carvo_input_end(s->video_input);
  if (r < 0) {
    LOGM(2, "write trailer failed %d:%s", r, AvErr(r).text);
    carvo_fs_remove(str_of(s->temp_path));
    const int ret = carvo_av_is_enospc(r) ? -16 : -2;
    carvo_fire_event(s, CARVO_EVENT_STOP, ret);
    return ret;
  }
  s->out_duration_ms = 0;
  s->check_cost_ms = 0;
  const int check = carvo_check_output(s, str_of(s->temp_path));
  if (near_end) {
    LOGM(2, "err_but_near_end check output file ret %d", check);
  } else if (check != 0) {
    LOGM(2, "check output file failed %d", check);
    carvo_fs_remove(str_of(s->temp_path));
    carvo_fire_event(s, CARVO_EVENT_STOP, check);
    return check;
  }
  carvo_fire_event(s, CARVO_EVENT_CHECK_COST, static_cast<int>(s->check_cost_ms));
  carvo_fire_event(s, CARVO_EVENT_DURATION, static_cast<int>(s->out_duration_ms));
  const int rep = carvo_finalize_output(s);
  if (rep != 0) LOGM(2, "process output faield %d", rep);
  LOGM(4, "carvo end ret %d", rep);
  if (rep == 0) {
    carvo_fire_event(s, CARVO_EVENT_PROGRESS, 100);
    if (near_end) {
      carvo_fire_event(s, CARVO_EVENT_STOP, -21);
      return -21;
    }
  }
  carvo_fire_event(s, CARVO_EVENT_STOP, rep);
  return rep;
}

int run_worker(carvo_session* s) {
  s->worker_tid.store(zv_thread_current_id());
  run_state st;
  int ret = prepare(s);
  if (ret == 0) {
    ret = start_run(s, st);
    if (ret == 0) ret = run_loop(s, st);
  }
  carvo_packet_release(&st.video_pkt);
  carvo_packet_release(&st.audio_pkt);
  if (ret == 0 && st.packets_written == 0) {
    LOGM(2, "no packet written");
    ret = -2;
  }
  ret = ret != 0 ? finish_failure(s, ret) : finish_success(s, st.near_end);
  s->worker_tid.store(0);
  return ret;
}

int32_t worker_thread_main(zv_thread* thread, void* user) {
  (void)thread;
  auto* s = static_cast<carvo_session*>(user);
  const int ret = run_worker(s);
  // A close from the session's own callback was deferred until the run is over.
  if (s->close_deferred.load()) destroy_session(s);
  return ret;
}

// ---------------------------------------------------------------- output check

int check_output_impl(carvo_session* s, const char* temp_path, uint64_t start) {
  const AVInputFormat* fmt = av_find_input_format("mp4");
  if (!fmt) {
    LOGM(2, "find input format failed");
    return -2;
  }
  struct counts {
    uint64_t frames = 0, bytes = 0;
    int64_t expected = 0;
  } video, audio;
  int ret = 0;
  AVFormatContext* raw = nullptr;
  ZvStringPtr url(carvo_file_url(temp_path));
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int r = url ? avformat_open_input(&raw, url->data, fmt, &opts) : AVERROR(ENOMEM);
  av_dict_free(&opts);
  AvInputPtr ic(raw);
  std::unique_ptr<uint8_t, void (*)(void*)> zeros(nullptr, zv_free);
  size_t zeros_size = 0;
  if (r < 0) {
    LOGM(2, "avforamt open file failed %d:'%s'", r, AvErr(r).text);
    FILE* f = zv_fopen(temp_path, "rb");
    if (!f) {
      const int e = errno;
      LOGM(2, "file open failed %d:'%s'", e, std::strerror(e));
    } else {
      uint8_t head[1024];
      const size_t n = fread(head, 1, sizeof head, f);
      const int64_t size = zv_file_size(f);
      ZvStringPtr hex(zv_hex_encode_string(head, static_cast<int32_t>(n)));
      LOGM(2, "size:%" PRId64 ", read start %d bytes actual read %d, content:%s", size,
           static_cast<int>(sizeof head), static_cast<int>(n), str_of(hex.get()));
      fclose(f);
    }
    ret = -20;
  } else if ((r = avformat_find_stream_info(ic.get(), nullptr)) < 0) {
    LOGM(2, "find stream info failed %d:'%s'", r, AvErr(r).text);
    ret = -20;
  } else {
    s->out_duration_ms = ic->duration == AV_NOPTS_VALUE ? 0 : av_rescale(ic->duration, 1, 1000);
    LOGM(4, "duration:%" PRId64 "ms file size:%" PRId64 " bytes", s->out_duration_ms,
         ic->pb ? avio_size(ic->pb) : int64_t{-1});
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVStream* st = ic->streams[i];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video.expected = st->nb_frames;
      if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.expected = st->nb_frames;
    }
    av_dump_format(ic.get(), 0, temp_path, 0);

    AvPacketPtr pkt(av_packet_alloc());
    if (!pkt) ret = -5;
    int64_t last_vts = -1, last_ats = -1, last_vms = 0, last_ams = 0;
    while (ret == 0) {
      r = av_read_frame(ic.get(), pkt.get());
      if (r == AVERROR_EOF) break;
      if (r < 0) {
        LOGM(2, "read frame failed %d:'%s'", r, AvErr(r).text);
        ret = -20;
        break;
      }
      const AVStream* st = ic->streams[pkt->stream_index];
      const int type = st->codecpar->codec_type;
      const size_t size = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
      if (size > zeros_size) {
        zeros.reset(static_cast<uint8_t*>(zv_mallocz(size)));
        zeros_size = zeros ? size : 0;
        if (!zeros) {
          LOGM(4, "alloc memory failed size %d", static_cast<int>(size));
          ret = -5;
          break;
        }
      }
      if (size == 0 || std::memcmp(pkt->data, zeros.get(), size) == 0) {
        LOGM(4, "zero packet found, codec type:%d pkt.ts:%" PRId64 " pos:%" PRId64, type, pkt->pts,
             ic->pb ? avio_tell(ic->pb) : int64_t{-1});
        ret = -20;
        break;
      }
      if (type == AVMEDIA_TYPE_VIDEO) {
        ++video.frames;
        video.bytes += size;
        if (last_vts >= 0 && (pkt->pts < last_vts || pkt->pts - last_vts > kVideoStepMax))
          LOGM(2, "video pts invalid last:%" PRId64 " curr:%" PRId64, last_vts, pkt->pts);
        last_vts = pkt->pts;
        last_vms = carvo_ts_to_ms(pkt->pts, st->time_base);
      } else if (type == AVMEDIA_TYPE_AUDIO) {
        ++audio.frames;
        audio.bytes += size;
        const int64_t ms = carvo_ts_to_ms(pkt->pts, st->time_base);
        // In milliseconds: one AAC frame alone is 1024 units of a 48 kHz time base.
        if (last_ats >= 0 && (ms < last_ams || ms - last_ams > kAudioStepMaxMs))
          LOGM(2, "audio pts invalid last:%" PRId64 " curr:%" PRId64, last_ats, pkt->pts);
        last_ats = pkt->pts;
        last_ams = ms;
      }
      if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && last_vts >= 0 &&
          last_ats >= 0 && std::llabs(last_vms - last_ams) > kAvDistanceMaxMs) {
        // Compared in one unit: the tracks' own time bases differ by orders of magnitude.
        LOGM(2, "av not sync ats:%" PRId64 " vts:%" PRId64, last_ats, last_vts);
        ret = -2;
      }
      av_packet_unref(pkt.get());
    }
  }
  const int64_t awritten = static_cast<int64_t>(s->audio_written);
  const int64_t vwritten = static_cast<int64_t>(s->video_written);
  if (!(awritten == static_cast<int64_t>(audio.frames) && awritten == audio.expected) ||
      !(vwritten == static_cast<int64_t>(video.frames) && vwritten == video.expected)) {
    LOGM(2, "file is broken %" PRId64 ":%" PRIu64 ", %" PRId64 ":%" PRIu64, awritten, audio.frames,
         vwritten, video.frames);
    ret = -20;
  }
  ic.reset();
  s->check_cost_ms = zv_time_ms() - start;
  LOGM(4,
       "check output cost %.2fs total video frames %" PRIu64 " size %" PRIu64
       " bytes total audio frames %" PRIu64 " size %" PRIu64 " bytes",
       s->check_cost_ms / 1000.0, video.frames, video.bytes, audio.frames, audio.bytes);
  return ret;
}

// errno of a failed rename: the seam's positive result, else what errno says.
int rename_errno(int r) { return r > 0 ? r : errno; }

}  // namespace

// ---------------------------------------------------------------- internal interface

extern "C" {

void carvo_fire_event(carvo_session* s, int event, int value) {
  const int n = s->callback ? 1 : 0;
  switch (event) {
    case CARVO_EVENT_START: LOGM(4, "[cb:%d]fire carvo event start", n); break;
    case CARVO_EVENT_PROGRESS: LOGM(4, "[cb:%d]fire carvo event progress %d", n, value); break;
    case CARVO_EVENT_DURATION: LOGM(4, "[cb:%d]fire carvo event duration val %d", n, value); break;
    case CARVO_EVENT_CHECK_COST: LOGM(4, "[cb:%d]fire carvo event check cost val %d", n, value); break;
    case CARVO_EVENT_STOP: LOGM(4, "[cb:%d]fire carvo event stop ret %d", n, value); break;
    case CARVO_EVENT_RESOLUTION_MISMATCH: LOGM(4, "[cb:%d]fire resolution mismatch val %d", n, value); break;
    default: break;
  }
  if (!s->callback) return;
  const uint64_t t0 = zv_time_ms();
  s->callback(s->user, event, value);
  const uint64_t spent = zv_time_ms() - t0;
  if (spent > kSlowCallbackMs) LOGM(3, "callback was blocked more than %llums", static_cast<unsigned long long>(spent));
}

void carvo_rate_control(carvo_session* s) {
  carvo_pacing& p = s->pacing;
  const uint32_t mode = p.mode.load();
  LOGM(5, "rate_control rate %d", mode == 0 ? 0 : 10);
  // A stopped session finishes as fast as it can; waiting again could hang the stop.
  if (s->stop_requested.load()) return;
  if (mode != 0) {
    const int32_t factor = p.rate_factor.load();
    if (factor == 0) return;
    zv_mutex_lock_wait(p.event, factor < 0 ? -1 : factor, 0);
    LOGM(5, "rate_control gentle control wait %d", factor);
    return;
  }
  uint64_t now = zv_time_ms();
  if (now - p.last_frame_ms > p.frame_interval_ms) {
    ++p.slow_frames;
    LOGM(5, "rate_control gentle control slow frame ");
  } else {
    const uint64_t wait = p.frame_interval_ms - (now - p.last_frame_ms);
    if (wait != 0) {
      zv_mutex_lock_wait(p.event, static_cast<int32_t>(wait), 0);
      LOGM(5, "rate_control gentle control wait %llu", static_cast<unsigned long long>(wait));
    }
    ++p.fast_frames;
  }
  now = zv_time_ms();
  p.last_frame_ms = now;
  if (s->stop_requested.load()) return;
  if (now - p.last_adjust_ms > 1000) {
    p.last_adjust_ms = now;
    p.limit_fps = p.fast_frames < p.slow_frames ? (p.limit_fps > 1 ? p.limit_fps - 1 : 1) : p.limit_fps + 1;
    LOGM(4, "rate_control gentle control limit_fps:%u fast_frame_num:%u slow_frame_num:%u", p.limit_fps,
         p.fast_frames, p.slow_frames);
    p.fast_frames = p.slow_frames = 0;
    p.frame_interval_ms = 1000 / p.limit_fps;
    uint32_t app = 0, sys = 0;
    carvo_cpu_usage_fn hook = g_cpu_hook.load();
    if (hook) hook(&app, &sys);
    else zv_cpu_usage(&app, &sys);
    app /= 100;
    sys /= 100;
    LOGM(4, "rate_control app_cpu_rate %u sys_cpu_rate %u", app, sys);
    const int64_t load = sys;
    const int64_t thr = p.cpu_threshold.load();
    if (load >= thr + 10) {
      p.ssthresh = p.cwnd / 2;
      p.cwnd = 1;
      zv_mutex_lock_wait(p.event, 5000, 0);
    } else if (load >= thr) {
      p.ssthresh = p.cwnd / 2;
      p.cwnd = 1;
    } else if (load <= thr - 10) {
      p.cwnd = p.cwnd < p.ssthresh ? std::min(p.cwnd * 2, p.ssthresh) : p.cwnd + 1;
    }
    if (p.cwnd > 20) p.cwnd = 20;
    p.frame_wait_ms = static_cast<uint64_t>(1000.0 / (p.cwnd * 0.1 * p.base_fps));
    LOGM(4, "rate_control congestion control cwnd_rate:%u ssthresh_rate:%u frame_wait_time:%llu", p.cwnd,
         p.ssthresh, static_cast<unsigned long long>(p.frame_wait_ms));
  }
  if (p.frame_wait_ms != 0 && !s->stop_requested.load()) {
    zv_mutex_lock_wait(p.event, static_cast<int32_t>(p.frame_wait_ms), 0);
    LOGM(5, "rate_control congestion control wait %llu", static_cast<unsigned long long>(p.frame_wait_ms));
  }
}

bool carvo_check_nearly_end(carvo_input* in, int64_t seconds) {
  if (!in || !in->get_size || !in->get_position) return false;
  const int64_t size = in->get_size(in);
  const int64_t pos = in->get_position(in);
  if (!(size > 0 && pos > 0 && pos <= size && seconds >= 10)) {
    LOGM(2, "check nearly end err file_size:%lld read_size%lld duration%lld", static_cast<long long>(size),
         static_cast<long long>(pos), static_cast<long long>(seconds));
    return false;
  }
  LOGM(4, "check nearly end err file_size:%lld read_size%lld duration%lld", static_cast<long long>(size),
       static_cast<long long>(pos), static_cast<long long>(seconds));
  const int64_t max_ignore = size * 5 / seconds;
  if (size - pos > max_ignore) return false;
  LOGM(4, "check nearly end ignore %lld max_ignore %lld", static_cast<long long>(size - pos),
       static_cast<long long>(max_ignore));
  return true;
}

int carvo_check_output(carvo_session* s, const char* temp_path) {
  const uint64_t start = zv_time_ms();
  LOGM(4, "check output start");
  return check_output_impl(s, temp_path, start);
}

int carvo_finalize_output(carvo_session* s) {
  const char* out = str_of(s->output_path);
  const char* tmp = str_of(s->temp_path);
  const std::string dir = folder_of(out);
  // On the device before any name points at it: after a power cut the output must not
  // name a file whose blocks never reached the disk.
  int e = zv_file_sync(tmp);
  if (e != 0) {
    LOGM(2, "sync failed %d:'%s'", e, std::strerror(e));
    return e == EACCES ? -17 : -2;
  }
  if (!zv_file_exists(out)) {
    // Never replacing: an output that appeared meanwhile is someone else's to keep.
    const int r = carvo_fs_rename(tmp, out);
    if (r == 0) {
      LOGM(4, "rename ok");
      if ((e = zv_file_sync(dir.c_str())) != 0) LOGM(2, "sync folder failed %d:'%s'", e, std::strerror(e));
      return 0;
    }
    e = rename_errno(r);
    LOGM(2, "rename failed %d:%d:'%s'", r, e, std::strerror(e));
    return e == EACCES ? -17 : -2;
  }
  // One step: at every instant the output path names the complete old file or the
  // complete new one, and no copy of the old one is left anywhere.
  LOGM(4, "file exists, try rm");
  const int r = carvo_fs_replace(tmp, out);
  if (r != 0) {
    e = rename_errno(r);
    LOGM(2, "rename failed %d:%d:'%s'", r, e, std::strerror(e));
    if (zv_file_compare(out, tmp) == 0) {
      LOGM(4, "same file ");
      const int rm = carvo_fs_remove(tmp);
      if (rm != 0) LOGM(2, "rm failed %d:%d:'%s'", rm, errno, std::strerror(errno));
      return 0;
    }
    bool denied = e == EACCES;
    for (const char* path : {out, tmp}) {
      zv_file_status fs{};
      if (zv_file_stat(path, &fs) == 0) {
        LOGM(2, "nlink %d mode %d", static_cast<int>(fs.link_count), static_cast<int>(fs.mode));
      } else {
        const int se = errno;
        LOGM(2, "get file stat failed %d:%d:'%s'", -1, se, std::strerror(se));
        if (se == EACCES) denied = true;
      }
    }
    return denied ? -17 : -2;
  }
  LOGM(4, "rename ok");
  if ((e = zv_file_sync(dir.c_str())) != 0) LOGM(2, "sync folder failed %d:'%s'", e, std::strerror(e));
  return 0;
}

void carvo_fs_set_hooks(carvo_rename_fn rename_fn, carvo_remove_fn remove_fn) {
  g_rename_hook.store(rename_fn);
  g_remove_hook.store(remove_fn);
}

int carvo_fs_rename(const char* from, const char* to) {
  carvo_rename_fn hook = g_rename_hook.load();
  return hook ? hook(from, to) : zv_rename(from, to);
}

void carvo_fs_set_replace_hook(carvo_rename_fn replace_fn) { g_replace_hook.store(replace_fn); }

int carvo_fs_replace(const char* from, const char* to) {
  carvo_rename_fn hook = g_replace_hook.load();
  return hook ? hook(from, to) : zv_rename_replace(from, to);
}

int carvo_fs_remove(const char* path) {
  carvo_remove_fn hook = g_remove_hook.load();
  return hook ? hook(path) : zv_file_remove(path);
}

void carvo_pacing_set_cpu_source(carvo_cpu_usage_fn fn) { g_cpu_hook.store(fn); }

int carvo_ff_log_threshold(void) { return g_ff_log_threshold.load(); }

// ---------------------------------------------------------------- exports

const char* carvo_version(void) { return kVersion; }
const char* carvo_errmsg(void) { return "ok"; }

int carvo_open(carvo_session** session, const char* output_path, int async) {
  return open_session(session, output_path, nullptr, async);
}

int carvo_open_ex(carvo_session** session, const char* output_path, zv_variant* params) {
  const int async = params ? zv_variant_dict_get_int32(params, "async", 0) : 0;
  LOGM(2, "carvo open ex called %p %p %d version '%s'", static_cast<void*>(session),
       static_cast<const void*>(output_path), async, kVersion);
  return open_session(session, output_path, params, async);
}

int carvo_add_input(carvo_session* session, carvo_input* input) {
  LOGM(2, "carvo add input called %p %p", static_cast<void*>(session), static_cast<void*>(input));
  if (!session || !input) return -6;
  carvo_input* ref = carvo_input_ref(input);
  const uint32_t before = session->inputs->count;
  zv_array_append_n(session->inputs, &ref, 1);
  if (session->inputs->count == before) {
    carvo_input_close(&ref);
    return -5;
  }
  return 0;
}

int carvo_start(carvo_session* session, carvo_event_cb cb, void* user) {
  LOGM(4, "carvo start called %p %p %p", static_cast<void*>(session), reinterpret_cast<void*>(cb), user);
  if (!session) return -6;
  carvo_session* s = session;
  zv_mutex_lock(s->mutex);
  if (s->stop_requested.load()) {
    LOGM(4, "carvo alredy started");
    zv_mutex_unlock(s->mutex);
    return -1;
  }
  if (s->inputs->count == 0) {
    LOGM(2, "No track found to mix");
    zv_mutex_unlock(s->mutex);
    return -4;
  }
  if (!s->output) {
    LOGM(2, "No output found");
    zv_mutex_unlock(s->mutex);
    return -4;
  }
  // Refused before anything is written: replacing an input with the MP4 would destroy
  // the recording, renaming over a folder would move it away.
  if (const char* out = str_of(s->output_path); zv_is_dir(out)) {
    LOGM(2, "output '%s' is a directory", out);
    zv_mutex_unlock(s->mutex);
    return -6;
  }
  zv_file_status out_st{};
  if (zv_file_stat(str_of(s->output_path), &out_st) == 0) {
    for (uint32_t i = 0; i < s->inputs->count; ++i) {
      carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
      if (!carvo_input_reads_file(in, out_st.device, out_st.inode)) continue;
      LOGM(2, "output '%s' is one of the inputs' files", str_of(s->output_path));
      zv_mutex_unlock(s->mutex);
      return -6;
    }
  }
  s->callback = cb;
  s->user = user;
  s->stop_requested.store(0);
  s->run_started.store(1);
  if (!s->async) {
    zv_mutex_unlock(s->mutex);
    const int ret = run_worker(s);
    if (s->close_deferred.load()) destroy_session(s);
    return ret;
  }
  int r = zv_thread_start(s->worker, worker_thread_main);
  if (r != 0) {
    LOGM(4, "carvo thread start failed %d", r);
    s->stop_requested.store(1);
    s->run_started.store(0);
    zv_mutex_unlock(s->mutex);
    return -2;
  }
  zv_mutex_unlock(s->mutex);
  return 0;
}

void carvo_stop(carvo_session* session, int keep) {
  LOGM(4, "carvo stop called %p, keep carvo output %d", static_cast<void*>(session), keep);
  if (!session) return;
  stop_session(session, keep, false);
}

void carvo_close(carvo_session** session) {
  if (!session || !*session) return;
  LOGM(4, "carvo close called");
  carvo_session* s = *session;
  *session = nullptr;
  // Freeing the session under its own running worker would pull the run out from under
  // it: the close happens when the run is over.
  if (s->worker_tid.load() != 0 && s->worker_tid.load() == zv_thread_current_id()) {
    LOGM(3, "carvo close called from the session's own callback, deferred to the end of the run");
    s->close_deferred.store(1);
    return;
  }
  destroy_session(s);
}

uint32_t carvo_session_duration(carvo_session* session) {
  return session ? static_cast<uint32_t>(session->out_duration_ms) : 0;
}

int carvo_rate_set(carvo_session* session, uint32_t mode, uint32_t cpu_threshold) {
  LOGM(4, "carvo rate set called %d %d", static_cast<int>(mode), static_cast<int>(cpu_threshold));
  if (!session) return -6;
  if (mode < 11) session->pacing.mode.store(mode);
  if (mode == 0 && cpu_threshold <= 100) session->pacing.cpu_threshold.store(cpu_threshold);
  zv_mutex_signal(session->pacing.event, 0);
  return 0;
}

int carvo_rate_factor_set(carvo_session* session, int ms) {
  LOGM(4, "carvo_rate_factor_set called %d", ms);
  if (!session) return -6;
  if (ms >= -1 && ms <= 1000) session->pacing.rate_factor.store(ms);
  zv_mutex_signal(session->pacing.event, 0);
  return 0;
}

}  // extern "C"
