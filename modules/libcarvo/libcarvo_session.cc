// The session's life: opening (configuration, the FFmpeg output on the temporary file,
// locks), adding inputs, starting the worker, stopping, destroying, and the events.
#include <cinttypes>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_array.h"
#include "base/zv_file.h"
#include "base/zv_json.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_process.h"
#include "base/zv_string.h"
#include "base/zv_text.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

// Builds, runs and tears down a multiplexing session. Opening merges the settings, creates the MP4
// context on a temporary file and prepares the thread and locks; inputs are then added, and
// starting runs the worker either on the calling thread or on the session's own. Stopping sets a
// flag, cancels the inputs and wakes the pacing wait, and destroying does the same before it frees
// anything. A close made from inside a callback is only noted, and whoever launched the run
// destroys the session once it returns.
constexpr uint64_t kSlowCallbackMs = 200;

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
    // Read as 32 signed bits and cast back, so that a stored 3000000000, which reads as
    // -1294967296, comes out positive again.
    case ZV_VARIANT_UINT32: return static_cast<uint32_t>(zv_variant_dict_get_int32(dict, key, 0));
    default: return zv_variant_dict_get_int64(dict, key, def);
  }
}

// With from_destroy the mutex is left alone, because the destroying caller already holds it, or it
// was not yet created when opening failed. A negative keep leaves the earlier choice about the
// output unchanged.
void stop_session(carvo_session* s, int keep, bool from_destroy) {
  if (!from_destroy) zv_mutex_lock(s->mutex);
  if (keep >= 0) s->keep_output.store(static_cast<uint32_t>(keep));
  // Set before the inputs are cancelled and the event is signalled, so that a worker woken by
  // either already sees the stop.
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

// Fills the session step by step and returns at the first failure without undoing anything;
// carvo_session_open then hands the half-built session to carvo_session_destroy, which copes with
// members still null.
int init_session(carvo_session* s, const char* path, zv_variant* caller_params, int async) {
  // Holds its own reference to the caller's dict for the length of this function; the smart
  // pointer drops it on each return.
  ZvVariantPtr params(zv_variant_ref(caller_params));

  // carvo.json beside the executable wins over the caller's keys, in the caller's dict.
  if (const char* dir = zv_app_dir()) {
    ZvStringPtr cfg(zv_path_join(dir, "carvo.json"));
    if (cfg && zv_file_exists(cfg->data)) {
      ZvVariantPtr file(zv_json_file_to_variant(cfg->data, false));
      if (file && file->type == ZV_VARIANT_DICT) {
        zv_variant* merged = zv_variant_copy(params.get(), file.get());
        // Without a caller's dict the merge result is the only settings dict, so params takes it
        // over and releases it at the end.
        if (!params) params.reset(merged);
      }
    }
  }
  zv_variant* p = params.get();

  // The log level first, so that the configuration line itself obeys it.
  if (p && zv_variant_dict_has(p, "log_level"))
    zv_logger_set_level(zv_logger_default(), static_cast<uint32_t>(zv_variant_dict_get_int32(
                                                 p, "log_level", ZV_LOG_INFO)));
  if (p) {
    ZvStringPtr json(zv_json_from_variant(p, true));
    ZV_LOGGER_I("carvo params:\n%s", carvo_str_of(json.get()));
  }

  const int requested = p ? zv_variant_dict_get_int32(p, "ff_log_level", AV_LOG_INFO) : AV_LOG_INFO;
  carvo_ff::log_install(carvo_ff::log_user::session, carvo_ff::log_threshold_for_logger(requested));

  s->keep_output.store(1);
  s->keep_temp_file = p ? static_cast<uint32_t>(zv_variant_dict_get_int32(p, "keep_temp_file", 0)) : 0;
  // -1 means no limit: the worker's loop applies the duration only when it is above zero.
  s->duration_ms = p ? dict_int64(p, "duration_ms", -1) : -1;

  s->output_path = zv_string_new(path);
  // For "a.mp4" this is "a.mp4.tmp", in the same directory, so that the final step is a rename
  // within one directory.
  s->temp_path = zv_string_new_format("%s.tmp", path);
  if (!s->output_path || !s->temp_path) return CARVO_ENOMEM;
  AVFormatContext* oc = nullptr;
  // The format is named outright because the ".tmp" ending gives FFmpeg no container to guess
  // from.
  int r = carvo_ff::alloc_output(&oc, "mp4", s->temp_path->data);
  if (r < 0) {
    ZV_LOGGER_E("Alloc output context failed %d:%s", r, carvo_ff::err_text(r).text);
    return CARVO_EFAIL;
  }
  // From here the session owns the context, so the later error returns need not free it.
  s->output.reset(oc);

  char created[40];
  zv_local_time_text(created, sizeof created);
  av_dict_set(&s->output->metadata, "creation_time", created, 0);
  ZV_LOGGER_I("creation time local '%s'", created);

  // The temporary file exists from here on.
  if (carvo_ff::output_has_file(s->output.get())) {
    ZV_LOGGER_I("file apis is '%s'", "ANSI");
    r = carvo_ff::open_output_io(s->output.get());
    if (r < 0) {
      ZV_LOGGER_E("Could not open output file %d:'%s'", r, carvo_ff::err_text(r).text);
      if (!zv_utf8_is_valid(s->temp_path->data)) ZV_LOGGER_E("output file is not utf8 string");
      return carvo_av_is_enospc(r) ? CARVO_ENOSPC : CARVO_EFAIL;
    }
  }

  s->async = async ? 1 : 0;
  if (s->async) {
    // Only created here; it begins to run in carvo_session_start, after the inputs have been
    // added.
    s->worker = zv_thread_create("carvo-thread", s);
    if (!s->worker) return CARVO_ENOMEM;
  }
  s->mutex = zv_mutex_create_recursive("carvo");
  if (!s->mutex) return CARVO_ENOMEM;
  s->pacing.event = zv_mutex_create_recursive_with_cond("rate_mutex");
  if (!s->pacing.event) return CARVO_ENOMEM;
  s->inputs = zv_array_new(sizeof(carvo_input*), 2);
  if (!s->inputs) return CARVO_ENOMEM;
  return CARVO_OK;
}

}  // namespace

extern "C" {

const char* carvo_str_of(const zv_string* s) { return s && s->data ? s->data : ""; }

void carvo_session_close_output_io(carvo_session* s) {
  if (!carvo_ff::output_has_file(s->output.get())) return;
  if (!s->output->pb) {
    ZV_LOGGER_E("pb NULL");
    return;
  }
  const int r = carvo_ff::close_output_io(s->output.get());
  if (r < 0) ZV_LOGGER_E("avio close failed %d:%s", r, carvo_ff::err_text(r).text);
}

// Also the cleanup for a failed open, hence the null checks. The thread goes first because its run
// uses the output and the inputs, and the locks go near the end because the steps above still use
// them.
void carvo_session_destroy(carvo_session* s) {
  if (!s) return;
  if (s->mutex) zv_mutex_lock(s->mutex);
  stop_session(s, -1, true);
  zv_thread_free(s->worker);
  s->worker = nullptr;
  if (s->output) {
    if (s->output->pb) carvo_session_close_output_io(s);
    s->output.reset();
  }
  if (s->mutex) zv_mutex_unlock(s->mutex);
  // These two are extra references that the worker took when it made the tracks; the array below
  // holds separate ones, so an input used as a track is closed once for each.
  carvo_input_close(&s->audio_input);
  carvo_input_close(&s->video_input);
  if (s->inputs) {
    for (uint32_t i = 0; i < s->inputs->count; ++i) {
      carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
      carvo_input_close(&in);
    }
    zv_array_free(s->inputs);
  }
  zv_string_free(s->output_path);
  zv_string_free(s->temp_path);
  if (s->video_dump) fclose(s->video_dump);
  if (s->audio_dump) fclose(s->audio_dump);
  zv_mutex_destroy(s->mutex);
  zv_mutex_destroy(s->pacing.event);
  // The session was built by placement new in zv_mallocz memory, so the destructor is called by
  // hand and the memory returned with zv_free; delete would not match the allocation.
  s->~carvo_session();
  zv_free(s);
}

int carvo_session_open(carvo_session** handle, const char* path, zv_variant* params, int async) {
  ZV_LOGGER_E("carvo open called %p %p %d version '%s'", static_cast<void*>(handle),
              static_cast<const void*>(path), async, carvo_version());
  if (!handle) return CARVO_EHANDLE;
  *handle = nullptr;
  if (!path || !*path) return CARVO_EINVAL;
  void* mem = zv_mallocz(sizeof(carvo_session));
  if (!mem) return CARVO_ENOMEM;
  auto* s = new (mem) carvo_session();
  const int r = init_session(s, path, params, async);
  if (r != CARVO_OK) {
    // The handle stays null, so a caller whose open failed has nothing to close.
    carvo_session_destroy(s);
    return r;
  }
  *handle = s;
  return CARVO_OK;
}

// The session takes a reference of its own, and the caller keeps the one it passed in.
int carvo_session_add_input(carvo_session* s, carvo_input* input) {
  carvo_input* ref = carvo_input_ref(input);
  const uint32_t before = s->inputs->count;
  zv_array_append_n(s->inputs, &ref, 1);
  // The count is what tells a failed append from a good one; if it did not grow, the reference
  // just taken is given back.
  if (s->inputs->count == before) {
    carvo_input_close(&ref);
    return CARVO_ENOMEM;
  }
  return CARVO_OK;
}

// A synchronous session runs to its end here and returns the run's result. An asynchronous one
// returns as soon as the thread has started, and its result arrives as the value of the stop
// event.
int carvo_session_start(carvo_session* s, carvo_event_cb cb, void* user) {
  zv_mutex_lock(s->mutex);
  // The stop flag is what is tested, so a session that was stopped, or whose thread failed to
  // start, is refused.
  if (s->stop_requested.load()) {
    ZV_LOGGER_I("carvo alredy started");
    zv_mutex_unlock(s->mutex);
    return CARVO_EHANDLE;
  }
  if (s->inputs->count == 0) {
    ZV_LOGGER_E("No track found to mix");
    zv_mutex_unlock(s->mutex);
    return CARVO_EMISSING;
  }
  if (!s->output) {
    ZV_LOGGER_E("No output found");
    zv_mutex_unlock(s->mutex);
    return CARVO_EMISSING;
  }
  // Stored before the run begins, because the worker fires its first events early.
  s->callback = cb;
  s->user = user;
  s->stop_requested.store(0);
  if (!s->async) {
    // Released before the run, since another thread needs this mutex to stop a synchronous session
    // while it works.
    zv_mutex_unlock(s->mutex);
    const int ret = carvo_worker_run(s);
    // Destroying frees s, so the result is already in a local variable and s is not touched
    // afterwards.
    if (s->close_deferred.load()) carvo_session_destroy(s);
    return ret;
  }
  const int r = zv_thread_start(s->worker, carvo_worker_thread_main);
  if (r != 0) {
    ZV_LOGGER_I("carvo thread start failed %d", r);
    s->stop_requested.store(1);
    zv_mutex_unlock(s->mutex);
    return CARVO_EFAIL;
  }
  zv_mutex_unlock(s->mutex);
  return CARVO_OK;
}

void carvo_session_stop(carvo_session* s, int keep) { stop_session(s, keep, false); }

void carvo_session_close(carvo_session* s) {
  // Freeing the session under its own running worker would pull the run out from under
  // it: the close happens when the run is over.
  if (s->worker_tid.load() != 0 && s->worker_tid.load() == zv_thread_current_id()) {
    ZV_LOGGER_W("carvo close called from the session's own callback, deferred to the end of the run");
    s->close_deferred.store(1);
    return;
  }
  carvo_session_destroy(s);
}

// The log line is written even without a callback, with cb:0 showing that nobody was told. The
// callback runs on the calling thread, so a slow one holds up the run.
void carvo_fire_event(carvo_session* s, int event, int value) {
  const int n = s->callback ? 1 : 0;
  switch (event) {
    case CARVO_EVENT_START: ZV_LOGGER_I("[cb:%d]fire carvo event start", n); break;
    case CARVO_EVENT_PROGRESS: ZV_LOGGER_I("[cb:%d]fire carvo event progress %d", n, value); break;
    case CARVO_EVENT_DURATION: ZV_LOGGER_I("[cb:%d]fire carvo event duration val %d", n, value); break;
    case CARVO_EVENT_CHECK_COST: ZV_LOGGER_I("[cb:%d]fire carvo event check cost val %d", n, value); break;
    case CARVO_EVENT_STOP: ZV_LOGGER_I("[cb:%d]fire carvo event stop ret %d", n, value); break;
    case CARVO_EVENT_RESOLUTION_MISMATCH: ZV_LOGGER_I("[cb:%d]fire resolution mismatch val %d", n, value); break;
    default: break;
  }
  if (!s->callback) return;
  const uint64_t t0 = zv_time_ms();
  s->callback(s->user, event, value);
  const uint64_t spent = zv_time_ms() - t0;
  // Strictly more: 200 ms passes silently, 201 ms is reported.
  if (spent > kSlowCallbackMs)
    ZV_LOGGER_W("callback was blocked more than %llums", static_cast<unsigned long long>(spent));
}

int carvo_ff_log_threshold(void) { return carvo_ff::log_threshold(carvo_ff::log_user::session); }

}  // extern "C"
