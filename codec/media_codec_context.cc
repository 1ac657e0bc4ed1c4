// Codec context lifecycle: allocation, open, close, free, callbacks and error state.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_time.h"
#include "codec/media_codec_context_internal.h"

namespace {

std::atomic<uint32_t> g_context_counter{0};

// Runs the codec's stop and close slots, stop only if it was started. A context without a pipeline
// was never opened or failed to open, so neither slot is called. Callers set closed themselves,
// which keeps the close slot from running twice.
void close_internal(media_codec_context* ctx) {
  const media_codec_entry* slots = media_codec_slots(ctx);
  if (!ctx->priv) return;
  ZV_LOGD("'%s' codec closing", ctx->name);
  if (ctx->internal) {
    if (ctx->internal->started && slots->stop) slots->stop(ctx);
    ctx->internal->started = 0;
    if (slots->close) slots->close(ctx);
  }
  ZV_LOGD("'%s' codec closed", ctx->name);
}

// Clearing the pointer is what lets media_codec_open run again after a failed attempt, since it
// refuses a context that still has a pipeline.
void free_pipeline(media_codec_context* ctx) {
  if (!ctx->internal) return;
  media_codec_internal_free(ctx, ctx->internal);
  delete ctx->internal;
  ctx->internal = nullptr;
}

// Runs once, when the last reference goes. The codec is closed first because its slots are reached
// through the entry and may use priv and the pipeline. The option map goes before priv, which its
// private rows refer to, and the user data is released after the codec has closed.
void free_context(media_codec_context* ctx) {
  ZV_LOGD("'%s' codec will be freed", ctx->name);
  if (!ctx->closed) {
    ctx->closed = 1;
    ctx->closing.store(1);
    close_internal(ctx);
  }
  free_pipeline(ctx);
  if (ctx->options) media_codec_option_map_free(ctx->options, !ctx->remote);
  if (ctx->data_queue) zv_lock_destroy(ctx->data_queue);
  zv_signal_free(ctx->signal);
  zv_free(ctx->priv);
  if (ctx->user_data && ctx->user_free) ctx->user_free(ctx->user_data);
  zv_variant_unref(ctx->pending);
  zv_free(ctx->extradata);
  zv_free(ctx->entry);
  zv_string_free(ctx->error_text);
  ZV_LOGD("'%s' freed", ctx->name);
  zv_free(ctx->name);
  delete ctx;
}

int fallback_set_option(void* user, const char* key, zv_variant* value) {
  media_codec_context* ctx = static_cast<media_codec_context*>(user);
  if (ctx->entry->set_option) return ctx->entry->set_option(ctx, key, value);
  return MEDIA_CODEC_ENOTFOUND;
}

void put_rows(media_codec_context* ctx, const media_codec_option_desc* rows, zv_variant* dict) {
  for (const media_codec_option_desc* row = rows; row->name; ++row) {
    zv_variant* v = media_codec_option_to_variant(&ctx->params, row);
    if (!v) continue;
    zv_variant_dict_set(dict, row->name, v);
    zv_variant_unref(v);
  }
}

}  // namespace

const media_codec_entry* media_codec_slots(const media_codec_context* ctx) { return ctx->entry; }

// What counts is the send_frame slot, not a declared role, so code that has asked this may call
// the slot without testing it.
bool media_codec_is_encoder_ctx(const media_codec_context* ctx) {
  return ctx->entry && ctx->entry->send_frame;
}

bool media_codec_is_video_ctx(const media_codec_context* ctx) {
  return ctx->entry && ctx->entry->media_kind == MEDIA_CODEC_KIND_VIDEO;
}

// Builds a context with one reference around its own copy of the entry. A null name becomes
// codec-1, codec-2 and so on from the shared counter. The allocations are attempted first and
// checked together, so one failure path undoes whatever was made.
media_codec_context* media_codec_context_alloc(const char* name, const media_codec_entry* entry,
                                               bool remote) {
  if (!entry) return nullptr;
  media_codec_context* ctx = new (std::nothrow) media_codec_context();
  if (!ctx) return nullptr;
  ctx->refcount.store(1);
  ctx->remote = remote ? 1 : 0;
  ctx->attach_pool_size = MEDIA_CODEC_DEFAULT_ATTACH_POOL;
  char generated[32];
  if (!name) {
    std::snprintf(generated, sizeof generated, "codec-%u", g_context_counter.fetch_add(1) + 1);
    name = generated;
  }
  ctx->name = zv_strdup(name);
  ctx->entry = media_codec_entry_dup(entry);
  if (ctx->entry) ctx->entry->next = nullptr;
  uint32_t priv_size = ctx->entry ? ctx->entry->private_size : 0;
  // At least one byte is allocated, because a null priv means failure below and makes
  // close_internal skip the codec.
  ctx->priv = zv_calloc(1, priv_size ? priv_size : 1);
  if (ctx->entry) ctx->options = media_codec_option_map_create(ctx->entry->media_kind, &ctx->params);
  if (!ctx->name || !ctx->entry || !ctx->priv || !ctx->options) {
    ZV_LOGE("codec context '%s' could not be made", name);
    if (ctx->options) media_codec_option_map_free(ctx->options, true);
    zv_free(ctx->priv);
    zv_free(ctx->entry);
    zv_free(ctx->name);
    delete ctx;
    return nullptr;
  }
  ctx->params.video.scene = -1;
  // Private rows describe fields inside priv, so they can be added only now that the block exists;
  // a remote context gets none.
  if (!ctx->remote && ctx->entry->get_private_options) {
    uint32_t count = 0;
    const media_codec_option_desc* rows = ctx->entry->get_private_options(ctx->priv, &count);
    if (rows && count) media_codec_option_map_add_private(ctx->options, rows, count, ctx->priv);
  }
  ZV_LOGD("alloc %p:%s", static_cast<void*>(ctx), ctx->name);
  return ctx;
}

media_codec_context* media_codec_context_ref(media_codec_context* ctx) {
  if (ctx) ctx->refcount.fetch_add(1);
  return ctx;
}

void media_codec_context_free(media_codec_context* ctx) {
  if (!ctx) return;
  if (ctx->refcount.fetch_sub(1) == 1) free_context(ctx);
}

// Checks the setup, applies params, builds the pipeline, then runs the open slot and
// media_codec_refresh. Each failure after the pipeline exists tears it down again, so the same
// context can be opened anew; the queue lock is kept and reused.
int media_codec_open(media_codec_context* ctx, zv_variant* params) {
  if (!ctx) return MEDIA_CODEC_ENULL;
  uint64_t start = zv_time_ms();
  if (!ctx->entry) return MEDIA_CODEC_EINVAL;
  // A notify callback selects asynchronous mode, which needs the output callback to be set before
  // opening.
  if (ctx->notify && !ctx->output) {
    ZV_LOGE("'%s' async mode no callback", ctx->name);
    return MEDIA_CODEC_EINVAL;
  }
  if (ctx->internal) {
    ZV_LOGE("'%s' is already open", ctx->name);
    return MEDIA_CODEC_EINVAL;
  }
  if (ctx->max_queue_size == 0) ctx->max_queue_size = MEDIA_CODEC_DEFAULT_QUEUE_SIZE;
  if (!ctx->data_queue) {
    ctx->data_queue = zv_lock_create_recursive("data-queue");
    if (!ctx->data_queue) return MEDIA_CODEC_ENOMEM;
  }
  // Parameters go in before the pipeline is made: it reads the kind of timestamp queue
  // and the SEI switch from them.
  if (params) media_codec_set_params(ctx, params);
  media_codec_internal* in = new (std::nothrow) media_codec_internal();
  if (!in) return MEDIA_CODEC_ENOMEM;
  ctx->internal = in;
  int rc = media_codec_internal_init(ctx, in);
  if (rc != 0) {
    // This also hands a half-built pipeline to media_codec_internal_free, which must therefore
    // cope with parts that were not made.
    free_pipeline(ctx);
    return rc;
  }
  const media_codec_entry* slots = media_codec_slots(ctx);
  ctx->closed = 0;
  ctx->closing.store(0);
  if (slots->open) {
    rc = slots->open(ctx);
    if (rc < 0) {
      ZV_LOGE("'%s' codec %s init failed:%d", ctx->name, slots->name ? slots->name : "", rc);
      // The close slot runs even though open failed, so a codec must accept close on a half-opened
      // state. Setting closed then keeps media_codec_close and free_context from calling it again.
      if (slots->close) slots->close(ctx);
      ctx->closed = 1;
      free_pipeline(ctx);
      return rc;
    }
    if (!ctx->params.dynamic_input) {
      rc = media_codec_refresh(ctx);
      if (rc != 0) {
        // The codec is closed here, so later closes and the free must not reach it again.
        if (slots->close) slots->close(ctx);
        ctx->closed = 1;
        free_pipeline(ctx);
        return rc;
      }
    }
  }
  // The error state is cleared only on success, so a failed open leaves what media_codec_set_error
  // recorded for the caller to read.
  ctx->error_code = 0;
  ctx->error_sub_code = 0;
  ctx->recoverable = 0;
  if (ctx->error_text) zv_string_reset(ctx->error_text);
  ZV_LOGD("'%s' open cost %u", ctx->name, static_cast<unsigned>(zv_time_ms() - start));
  return 0;
}

// A repeated call does nothing. closing is raised before the slots run, so code that checks it can
// see the shutdown under way, and closed is set after them. The pipeline itself stays until the
// context is freed, which keeps its counters readable.
void media_codec_close(media_codec_context* ctx) {
  if (!ctx || ctx->closed) return;
  ctx->closing.store(1);
  close_internal(ctx);
  ctx->closed = 1;
}

void media_codec_set_eof(media_codec_context* ctx) {
  if (ctx) ctx->eof = 1;
}

// flushing is set only while the slots run. An audio context that has no pipeline takes the plain
// branch, since media_codec_audio_flush dereferences it.
void media_codec_flush(media_codec_context* ctx) {
  if (!ctx || !ctx->entry) return;
  ctx->flushing = 1;
  // The audio flush runs the flush slot itself, between its two halves.
  if (ctx->entry->media_kind == MEDIA_CODEC_KIND_AUDIO && ctx->internal) {
    media_codec_audio_flush(ctx);
  } else {
    const media_codec_entry* slots = media_codec_slots(ctx);
    if (slots->flush) slots->flush(ctx);
  }
  ctx->flushing = 0;
}

int media_codec_set_async_callback(media_codec_context* ctx, media_codec_notify_fn fn) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  ctx->notify = fn;
  return 0;
}

int media_codec_set_output_callback(media_codec_context* ctx, media_codec_output_fn fn) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  ctx->output = fn;
  return 0;
}

int media_codec_set_event_callback(media_codec_context* ctx, media_codec_event_fn fn) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  ctx->event = fn;
  return 0;
}

int media_codec_set_max_queue_size(media_codec_context* ctx, uint32_t size) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  ctx->max_queue_size = size;
  return 0;
}

int media_codec_set_attach_pool_size(media_codec_context* ctx, uint32_t size) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  ctx->attach_pool_size = size;
  return 0;
}

// With fn given, the context takes over data: fn runs on it when another pointer replaces it or
// when the context is freed. The old pointer is released through the function stored with it,
// before fn takes that place.
void media_codec_set_user_data(media_codec_context* ctx, void* data, media_codec_user_free_fn fn) {
  if (!ctx) return;
  // Storing the pointer already held must not free it under the caller.
  if (ctx->user_data && ctx->user_free && ctx->user_data != data) ctx->user_free(ctx->user_data);
  ctx->user_data = data;
  ctx->user_free = fn;
}

// The copy is made before the old bytes are freed, so a failed allocation leaves the old extradata
// in place, and data may even point into it. Null data or size 0 clears it.
int media_codec_set_extradata(media_codec_context* ctx, const uint8_t* data, uint32_t size) {
  if (!ctx) return MEDIA_CODEC_EFAIL;
  uint8_t* copy = nullptr;
  if (data && size) {
    copy = static_cast<uint8_t*>(zv_malloc(size));
    if (!copy) return MEDIA_CODEC_ENOMEM;
    std::memcpy(copy, data, size);
  }
  zv_free(ctx->extradata);
  ctx->extradata = copy;
  ctx->extradata_size = copy ? size : 0;
  return 0;
}

int media_codec_connect(media_codec_context* ctx, zv_signal_fn fn) {
  if (!ctx || !fn) return MEDIA_CODEC_EINVAL;
  if (!ctx->signal) {
    ctx->signal = zv_signal_create("", ctx);
    if (!ctx->signal) return MEDIA_CODEC_ENOMEM;
  }
  return zv_signal_connect(ctx->signal, fn, ctx);
}

void media_codec_notify_event(media_codec_context* ctx, int code) {
  if (ctx && ctx->event) ctx->event(ctx, code);
}

// Logs and stores an error and returns code unchanged, so a caller can report and return in one
// statement; a null context still gets the log line. The text is formatted into buf before the old
// string is freed, so the arguments may refer to the previous message.
int media_codec_set_error(media_codec_context* ctx, bool recoverable, int code, int sub_code,
                          const char* file, int line, const char* func, const char* fmt, ...) {
  char buf[2048];
  buf[0] = '\0';
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
  }
  buf[2046] = '\0';
  zv_log_write(file, line, func, ZV_LOG_ERROR, 1, "%s", buf);
  if (!ctx) return code;
  ctx->error_code = code;
  ctx->error_sub_code = sub_code;
  ctx->recoverable = recoverable ? 1 : 0;
  zv_string* text = zv_string_new(buf);
  if (text) {
    zv_string_free(ctx->error_text);
    ctx->error_text = text;
  }
  return code;
}

int media_codec_get_error(const media_codec_context* ctx) { return ctx ? ctx->error_code : 0; }
// Returns an empty string rather than null. The pointer is borrowed: a later media_codec_set_error
// frees the text behind it.
const char* media_codec_get_error_msg(const media_codec_context* ctx) {
  return ctx && ctx->error_text && ctx->error_text->data ? ctx->error_text->data : "";
}
int media_codec_get_error_sub_code(const media_codec_context* ctx) {
  return ctx ? ctx->error_sub_code : 0;
}
const media_codec_entry* media_codec_get_entry(const media_codec_context* ctx) {
  return ctx ? ctx->entry : nullptr;
}
const char* media_codec_get_name(const media_codec_context* ctx) { return ctx ? ctx->name : nullptr; }
void* media_codec_get_user_data(const media_codec_context* ctx) {
  return ctx ? ctx->user_data : nullptr;
}
void* media_codec_get_private(const media_codec_context* ctx) { return ctx ? ctx->priv : nullptr; }
uint32_t media_codec_get_max_queue_size(const media_codec_context* ctx) {
  return ctx ? ctx->max_queue_size : 0;
}
const uint8_t* media_codec_get_extradata(const media_codec_context* ctx, uint32_t* size) {
  if (size) *size = ctx ? ctx->extradata_size : 0;
  return ctx ? ctx->extradata : nullptr;
}
bool media_codec_is_open(const media_codec_context* ctx) {
  return ctx && ctx->entry && ctx->internal;
}
bool media_codec_is_remote(const media_codec_context* ctx) { return ctx && ctx->remote; }
media_codec_attach_data_pool* media_codec_get_attach_data_pool(const media_codec_context* ctx) {
  return ctx && ctx->internal ? ctx->internal->attach_pool : nullptr;
}
bool media_codec_supports_dynamic_frame_rate(const media_codec_context* ctx) {
  return ctx && ctx->internal && ctx->internal->dynamic_frame_rate;
}
uint32_t media_codec_get_delay(const media_codec_context* ctx) {
  if (!ctx || !ctx->internal) return 0;
  return ctx->internal->sends.load() - ctx->internal->delivered.load();
}
// Counts the indexes strictly between the last delivered and the last sent: 9 sent and 5 delivered
// give 9 - 5 - 1 = 3. The signed 64-bit difference lets equal indexes come out as -1, which is
// reported as 0.
uint32_t media_codec_get_pending(const media_codec_context* ctx) {
  if (!ctx || !ctx->internal || ctx->internal->sends.load() == 0) return 0;
  int64_t pending = static_cast<int64_t>(ctx->internal->last_send_index) -
                    static_cast<int64_t>(ctx->internal->delivered_index.load()) - 1;
  return pending > 0 ? static_cast<uint32_t>(pending) : 0;
}

zv_variant* media_codec_get_info(media_codec_context* ctx) {
  if (!ctx || !ctx->entry || !ctx->entry->get_info) return nullptr;
  zv_variant* dict = zv_variant_new_dict();
  if (!dict) return nullptr;
  if (ctx->entry->get_info(ctx, dict) != 0) {
    zv_variant_unref(dict);
    return nullptr;
  }
  return dict;
}

// Writes the form media_codec_context_from_variant reads back. The rows of the media kind sit at
// the top level beside the name and the entry, while private options are nested under their own
// key and left out for a remote context.
zv_variant* media_codec_context_to_variant(media_codec_context* ctx) {
  if (!ctx) return nullptr;
  zv_variant* entry = media_codec_entry_to_variant(ctx->entry);
  if (!entry) return nullptr;
  zv_variant* dict = zv_variant_new_dict();
  if (!dict) {
    zv_variant_unref(entry);
    return nullptr;
  }
  zv_variant_dict_set_string(dict, "name", ctx->name);
  zv_variant_dict_set(dict, "codec-entry", entry);
  zv_variant_unref(entry);
  if (ctx->entry->media_kind == MEDIA_CODEC_KIND_VIDEO) put_rows(ctx, media_codec_video_options, dict);
  if (ctx->entry->media_kind == MEDIA_CODEC_KIND_AUDIO) put_rows(ctx, media_codec_audio_options, dict);
  if (!ctx->remote) {
    zv_variant* priv = media_codec_option_map_private_to_variant(ctx->options);
    if (priv) {
      zv_variant_dict_set(dict, "options", priv);
      zv_variant_unref(priv);
    }
  }
  return dict;
}

// The result is a local context whatever the dictionary was made from. A missing name lets
// media_codec_context_alloc generate one, and the whole dictionary is then applied as parameters.
media_codec_context* media_codec_context_from_variant(zv_variant* dict) {
  zv_variant* desc = zv_variant_dict_get(dict, "codec-entry");
  const media_codec_entry* entry = media_codec_entry_find_by_variant(desc);
  zv_variant_unref(desc);
  if (!entry) return nullptr;
  media_codec_context* ctx =
      media_codec_context_alloc(zv_variant_dict_get_string(dict, "name", nullptr), entry, false);
  if (ctx) media_codec_set_params(ctx, dict);
  return ctx;
}

// A remote context only gathers the values in pending; its own params are not touched here. For a
// local one, an entry with set_params handles the whole dictionary, and the option map is used
// only when that slot is absent, with set_option offered as its fallback.
int media_codec_set_params(media_codec_context* ctx, zv_variant* dict) {
  if (!ctx) return MEDIA_CODEC_ENULL;
  if (!dict || dict->type != ZV_VARIANT_DICT) return MEDIA_CODEC_EINVAL;
  if (ctx->remote) {
    if (!ctx->pending) {
      ctx->pending = zv_variant_new_dict();
      if (!ctx->pending) return MEDIA_CODEC_ENOMEM;
    }
    zv_variant_copy(ctx->pending, dict);
    return 0;
  }
  if (ctx->entry->set_params) return ctx->entry->set_params(ctx, dict);
  media_codec_option_map_apply(ctx->options, dict, ctx->name,
                               ctx->entry->set_option ? fallback_set_option : nullptr, ctx);
  return 0;
}

namespace {

// A key no row knows, for a local context: the entry's set_option, else its set_params
// with a one-key dictionary. Takes over the caller's reference on value.
int forward_to_entry(media_codec_context* ctx, const char* key, zv_variant* value) {
  if (!value) return MEDIA_CODEC_ENOMEM;
  int rc = MEDIA_CODEC_ENOTFOUND;
  if (ctx->entry->set_option) {
    rc = ctx->entry->set_option(ctx, key, value);
  } else if (ctx->entry->set_params) {
    zv_variant* one = zv_variant_new_dict();
    if (one) {
      zv_variant_dict_set(one, key, value);
      rc = ctx->entry->set_params(ctx, one);
      zv_variant_unref(one);
    } else {
      rc = MEDIA_CODEC_ENOMEM;
    }
  }
  zv_variant_unref(value);
  return rc;
}

// Makes the pending dictionary on first use and leaves an existing one alone, so values from
// several calls gather in one place.
int keep_pending(media_codec_context* ctx) {
  if (!ctx->pending) ctx->pending = zv_variant_new_dict();
  return ctx->pending ? 0 : MEDIA_CODEC_ENOMEM;
}

}  // namespace

// For a remote context the value goes into pending and, if a row knows the key, into the option
// map as well. A key without a row returns 0 there, because it has been queued; a local context
// passes it to the entry.
int media_codec_set_option_int(media_codec_context* ctx, const char* key, int64_t value) {
  if (!ctx || !key) return MEDIA_CODEC_ENULL;
  if (ctx->remote) {
    if (keep_pending(ctx) != 0) return MEDIA_CODEC_ENOMEM;
    zv_variant_dict_set_int64(ctx->pending, key, value);
  }
  if (media_codec_option_map_find(ctx->options, key))
    return media_codec_option_map_set_int(ctx->options, key, value);
  if (ctx->remote) return 0;
  return forward_to_entry(ctx, key, zv_variant_new_int64(value));
}

int media_codec_set_option_ptr(media_codec_context* ctx, const char* key, void* value) {
  if (!ctx || !key) return MEDIA_CODEC_ENULL;
  // An address means nothing in the host process.
  if (ctx->remote) return MEDIA_CODEC_EUNSUPPORTED;
  if (media_codec_option_map_find(ctx->options, key))
    return media_codec_option_map_set_ptr(ctx->options, key, value);
  if (!ctx->entry->set_params) return MEDIA_CODEC_ENOTFOUND;
  return forward_to_entry(ctx, key, zv_variant_new_ptr(value));
}

// Null text is not queued for a remote context, though a known row still receives it. For a local
// key without a row it is refused, as there is no string to wrap.
int media_codec_set_option_str(media_codec_context* ctx, const char* key, const char* text) {
  if (!ctx || !key) return MEDIA_CODEC_ENULL;
  if (ctx->remote && text) {
    if (keep_pending(ctx) != 0) return MEDIA_CODEC_ENOMEM;
    zv_variant_dict_set_string(ctx->pending, key, text);
  }
  if (media_codec_option_map_find(ctx->options, key))
    return media_codec_option_map_set_str(ctx->options, key, text);
  if (ctx->remote) return 0;
  if (!ctx->entry->set_params) return MEDIA_CODEC_ENOTFOUND;
  if (!text) return MEDIA_CODEC_EINVAL;
  return forward_to_entry(ctx, key, zv_variant_new_string(text));
}

// The returned pointer is borrowed. size is zeroed before anything else, so each early return
// leaves it at 0 with a null result.
void* media_codec_get_option_ptr(media_codec_context* ctx, const char* key, uint32_t* size) {
  if (size) *size = 0;
  if (!ctx || !key || ctx->remote) return nullptr;
  if (media_codec_option_map_find(ctx->options, key)) {
    void* at = nullptr;
    uint32_t n = 0;
    if (media_codec_option_map_get_ptr(ctx->options, key, &at, &n) != 0) return nullptr;
    if (size) *size = n;
    return at;
  }
  if (!ctx->entry->get_option) return nullptr;
  const char* k = key;
  zv_variant* v = ctx->entry->get_option(ctx, &k, 0);
  if (!v) return nullptr;
  void* at = nullptr;
  uint32_t n = 0;
  if (v->type == ZV_VARIANT_PTR) {
    at = v->value.ptr;
    n = v->length;
  } else if (v->type == ZV_VARIANT_STRING || v->type == ZV_VARIANT_MEMORY) {
    // The bytes live in the variant: an answer the codec does not keep would dangle.
    if (zv_variant_refcount(v) > 1) {
      // This function holds one reference itself, so a count above 1 shows that another holder
      // keeps the bytes alive after the unref.
      at = v->value.ptr;
      n = v->length;
    } else {
      ZV_LOGW("'%s' option '%s' value is not kept by the codec", ctx->name, key);
    }
  }
  zv_variant_unref(v);
  if (size) *size = n;
  return at;
}

// Looks in the option rows first, then in pending for a remote context, and last asks the entry.
// The result is 0 for an unknown key too, so a caller cannot tell it from a stored 0.
int64_t media_codec_get_option_int(media_codec_context* ctx, const char* key) {
  if (!ctx || !key) return 0;
  int64_t out = 0;
  if (media_codec_option_map_find(ctx->options, key)) {
    media_codec_option_map_get_int(ctx->options, key, &out);
    return out;
  }
  if (ctx->remote && ctx->pending) {
    zv_variant* v = zv_variant_dict_get(ctx->pending, key);
    if (v) out = static_cast<int64_t>(v->value.bits);
    zv_variant_unref(v);
    return out;
  }
  if (ctx->entry->get_option) {
    const char* k = key;
    zv_variant* v = ctx->entry->get_option(ctx, &k, 0);
    if (v) out = static_cast<int64_t>(v->value.bits);
    zv_variant_unref(v);
  }
  return out;
}
