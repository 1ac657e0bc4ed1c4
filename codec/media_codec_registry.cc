// The registry of codec entries, the enable table and the per-provider shared data.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_hashmap.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "codec/displaycard_detector.h"
#include "codec/media_codec.h"

namespace {

// ---- registry ----
// Entries are never removed, so a pointer handed out stays valid after the lock is left.
zv_once_flag g_registry_once = ZV_ONCE_INIT;
// Made once on first use and never destroyed.
zv_mutex* g_registry_lock = nullptr;
// Singly linked list of heap copies in registration order, which is also the search order: when
// several entries match, the earliest registered wins.
media_codec_entry* g_head = nullptr;
media_codec_entry* g_tail = nullptr;

// Recursive because media_codec_init_all holds it while calling class_init, which may look up
// entries on the same thread.
void registry_lock_init(void) { g_registry_lock = zv_mutex_create_recursive("codec-registry"); }

// Null when the lock cannot be made: the registry then refuses every call.
zv_mutex* registry_lock() {
  if (zv_once(&g_registry_once, registry_lock_init) != 0) return nullptr;
  return g_registry_lock;
}

bool pred_encoder(const media_codec_entry* e) { return media_codec_entry_is_encoder(e); }
bool pred_decoder(const media_codec_entry* e) { return media_codec_entry_is_decoder(e); }

// ---- enable table ----
zv_once_flag g_enable_once = ZV_ONCE_INIT;
zv_mutex* g_enable_lock = nullptr;
// Holds only the choices made so far; a key that is absent means enabled.
zv_variant* g_enable_table = nullptr;

// Builds the text key of one provider, standard and direction. Any non-zero encoder counts as 1,
// so 2, 27 and 5 give "2-27-1". The numbers are printed as signed, so a standard of 0xffffffff
// becomes "-1".
void enable_key(char* buf, size_t size, uint32_t provider, uint32_t standard, int encoder) {
  snprintf(buf, size, "%d-%d-%d", static_cast<int>(provider), static_cast<int32_t>(standard),
           encoder ? 1 : 0);
}

// ---- shared data ----
zv_once_flag g_shared_once = ZV_ONCE_INIT;
zv_mutex* g_shared_lock = nullptr;
zv_hashmap* g_shared_map = nullptr;

void shared_lock_init(void) { g_shared_lock = zv_mutex_create_recursive("codecs-mtx"); }

// The direction goes into bit 24 above the provider, so provider 3 gives 0x1000003 as encoder and
// 3 as decoder. Providers must stay below 0x1000000 to keep the keys apart. The standard is left
// out: all standards of a provider share one record per direction.
uint32_t shared_key(uint32_t provider, int encoder) {
  return (encoder ? 1u : 0u) << 24 | provider;
}

// Releases a record through the entry that created it, so that entry must outlive the record.
// class_uninit also runs when class_init returned null.
void shared_record_free(void* p) {
  media_codec_shared_data* rec = static_cast<media_codec_shared_data*>(p);
  if (!rec) return;
  if (rec->entry && rec->entry->class_uninit) rec->entry->class_uninit(rec->shared);
  zv_free(rec);
}

}  // namespace

extern "C" {

// A shallow copy: the name and other pointers are shared with the source and must outlive it. The
// link is cleared so that the copy does not lead into the source's list.
media_codec_entry* media_codec_entry_dup(const media_codec_entry* entry) {
  if (!entry) return nullptr;
  media_codec_entry* copy = static_cast<media_codec_entry*>(zv_malloc(sizeof *copy));
  if (!copy) return nullptr;
  *copy = *entry;
  copy->next = nullptr;
  return copy;
}

// The registry keeps its own copy, so the caller's struct may go away afterwards, though not what
// it points to.
int media_codec_register(const media_codec_entry* entry) {
  if (!entry) return MEDIA_CODEC_EINVAL;
  zv_mutex* lock = registry_lock();
  if (!lock) return MEDIA_CODEC_ENOMEM;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    // Name, provider and standard together identify an entry. The direction is not compared, so an
    // encoder and a decoder of one provider and standard need different names.
    if (zv_str_equal(e->name, entry->name) && e->provider == entry->provider &&
        e->standard == entry->standard) {
      return MEDIA_CODEC_EEXIST;
    }
  }
  media_codec_entry* copy = media_codec_entry_dup(entry);
  if (!copy) return MEDIA_CODEC_ENOMEM;
  if (g_tail) {
    g_tail->next = copy;
  } else {
    g_head = copy;
  }
  g_tail = copy;
  return MEDIA_CODEC_OK;
}

// Returns the first match in registration order; a null predicate accepts every entry. The enable
// table is not consulted, so a disabled entry is still found.
const media_codec_entry* media_codec_find_by_provider(uint32_t provider, uint32_t standard,
                                                      media_codec_entry_pred pred) {
  zv_mutex* lock = registry_lock();
  if (!lock) return nullptr;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    if (e->provider == provider && e->standard == standard && (!pred || pred(e))) return e;
  }
  return nullptr;
}

const media_codec_entry* media_codec_find_encoder(uint32_t provider, uint32_t standard) {
  return media_codec_find_by_provider(provider, standard, pred_encoder);
}

const media_codec_entry* media_codec_find_decoder(uint32_t provider, uint32_t standard) {
  return media_codec_find_by_provider(provider, standard, pred_decoder);
}

// Unlike the search above, this one calls the predicate without a null test, so callers must pass
// one.
static const media_codec_entry* find_first_of_provider(uint32_t provider,
                                                       media_codec_entry_pred pred) {
  zv_mutex* lock = registry_lock();
  if (!lock) return nullptr;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    if (e->provider == provider && pred(e)) return e;
  }
  return nullptr;
}

const media_codec_entry* media_codec_find_encoder_by_provider(uint32_t provider) {
  return find_first_of_provider(provider, pred_encoder);
}

const media_codec_entry* media_codec_find_decoder_by_provider(uint32_t provider) {
  return find_first_of_provider(provider, pred_decoder);
}

const media_codec_entry* media_codec_find_by_name(const char* name, media_codec_entry_pred pred) {
  if (zv_str_empty(name)) return nullptr;
  zv_mutex* lock = registry_lock();
  if (!lock) return nullptr;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    if ((!pred || pred(e)) && zv_str_equal(e->name, name)) return e;
  }
  return nullptr;
}

// The link is read before its node is freed. This is for lists of copies such as find_codecs
// returns; registry entries must never be passed.
void media_codec_list_free(media_codec_entry* list) {
  while (list) {
    media_codec_entry* next = list->next;
    zv_free(list);
    list = next;
  }
}

// Returns copies linked to each other, so the caller can walk and free the list without the
// registry lock. Null means either no match or a failed allocation.
static media_codec_entry* find_codecs(uint32_t standard, media_codec_entry_pred pred) {
  zv_mutex* lock = registry_lock();
  if (!lock) return nullptr;
  media_codec_entry* head = nullptr;
  media_codec_entry* tail = nullptr;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    if (e->standard != standard || !pred(e)) continue;
    // Takes the enable lock while the registry lock is held, the same order as in
    // media_codec_init_all.
    if (!media_codec_is_enabled(e->provider, e->standard, media_codec_entry_is_encoder(e))) {
      ZV_LOGD("%s is disabled", e->name ? e->name : "");
      continue;
    }
    media_codec_entry* copy = media_codec_entry_dup(e);
    if (!copy) {
      // A partial list would look complete to the caller, so the copies made so far are dropped.
      media_codec_list_free(head);
      return nullptr;
    }
    if (tail) {
      tail->next = copy;
    } else {
      head = copy;
    }
    tail = copy;
  }
  return head;
}

media_codec_entry* media_codec_find_decoders(uint32_t standard) {
  return find_codecs(standard, pred_decoder);
}

// ---- accessors ----

bool media_codec_entry_is_encoder(const media_codec_entry* e) { return e && e->send_frame; }
// The direction follows from which callback is set, not from a stored field; an entry with both
// counts as both.
bool media_codec_entry_is_decoder(const media_codec_entry* e) { return e && e->send_packet; }
bool media_codec_entry_is_video(const media_codec_entry* e) {
  return e && e->media_kind == MEDIA_CODEC_KIND_VIDEO;
}
bool media_codec_entry_is_audio(const media_codec_entry* e) {
  return e && e->media_kind == MEDIA_CODEC_KIND_AUDIO;
}
// True when at least one bit of the mask is set, so flags 5 with mask 6 pass on bit 4; a mask of 0
// gives false.
bool media_codec_entry_has_flags(const media_codec_entry* e, uint32_t mask) {
  return e && (e->flags & mask) != 0;
}
// Needs the whole mask: flags 5 with mask 6 fail because bit 2 is missing, while a mask of 0
// passes for any entry.
bool media_codec_entry_has_all_flags(const media_codec_entry* e, uint32_t mask) {
  return e && (e->flags & mask) == mask;
}
bool media_codec_entry_has_caps(const media_codec_entry* e, uint32_t mask) {
  return e && (e->caps & mask) != 0;
}
const char* media_codec_entry_get_name(const media_codec_entry* e) { return e ? e->name : nullptr; }
uint32_t media_codec_entry_get_provider(const media_codec_entry* e) { return e ? e->provider : 0; }
uint32_t media_codec_entry_get_standard(const media_codec_entry* e) {
  return e ? e->standard : MEDIA_CODEC_STANDARD_NONE;
}
const media_codec_entry* media_codec_entry_get_next(const media_codec_entry* e) {
  return e ? e->next : nullptr;
}
bool media_codec_entry_is_standard(const media_codec_entry* e, uint32_t standard) {
  return e && e->standard == standard;
}

// Writes the keys that media_codec_entry_find_by_variant reads back; the name is extra and plays
// no part in that lookup.
zv_variant* media_codec_entry_to_variant(const media_codec_entry* e) {
  if (!e) return nullptr;
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  zv_variant_dict_set_string(d, "name", e->name ? e->name : "");
  zv_variant_dict_set_int32(d, "provider", static_cast<int32_t>(e->provider));
  zv_variant_dict_set_int32(d, "type", static_cast<int32_t>(e->media_kind));
  zv_variant_dict_set_int32(d, "standard", static_cast<int32_t>(e->standard));
  zv_variant_dict_set_int32(d, "encoder", media_codec_entry_is_encoder(e) ? 1 : 0);
  return d;
}

const media_codec_entry* media_codec_entry_find_by_variant(const zv_variant* dict) {
  if (!dict || dict->type != ZV_VARIANT_DICT) return nullptr;
  // Each default is a value the test below refuses, so a missing key gives null and not a wrong
  // entry. The type must be non-zero but is not compared with the entry found.
  const int32_t provider = zv_variant_dict_get_int32(dict, "provider", 0);
  const int32_t kind = zv_variant_dict_get_int32(dict, "type", 0);
  const uint32_t standard = static_cast<uint32_t>(
      zv_variant_dict_get_int32(dict, "standard", static_cast<int32_t>(MEDIA_CODEC_STANDARD_NONE)));
  // Defaults to -1 because 0 already means decoder.
  const int32_t encoder = zv_variant_dict_get_int32(dict, "encoder", -1);
  if (provider == 0 || kind == 0 || standard == MEDIA_CODEC_STANDARD_NONE || encoder < 0) {
    return nullptr;
  }
  return encoder ? media_codec_find_encoder(static_cast<uint32_t>(provider), standard)
                 : media_codec_find_decoder(static_cast<uint32_t>(provider), standard);
}

// ---- enable table ----

void media_codec_enable_table_init(void) {
  // Run through zv_once by the two functions below; a direct call would replace the lock and
  // forget the choices made so far.
  g_enable_lock = zv_mutex_create_recursive("codecs-mtx");
  g_enable_table = zv_variant_new_dict();
}

void media_codec_set_enable(uint32_t provider, uint32_t standard, int encoder, bool enable) {
  if (zv_once(&g_enable_once, media_codec_enable_table_init) != 0) return;
  if (!g_enable_lock || !g_enable_table) return;
  // Large enough for the longest key: two signed 32-bit numbers of 11 characters, two dashes, one
  // digit and the ending zero make 26 bytes.
  char key[48];
  enable_key(key, sizeof key, provider, standard, encoder);
  {
    zv_mutex_guard g(g_enable_lock);
    zv_variant_dict_set_bool(g_enable_table, key, enable);
  }
  // The block above has released the lock by now, and the level test saves the name lookups when
  // debug lines are off.
  if (zv_log_level_enabled(ZV_LOG_DEBUG)) {
    ZV_LOGD("set %s %s %s enable %d", media_codec_provider_name(provider),
            media_codec_standard_name(standard), encoder ? "encoder" : "decoder", enable ? 1 : 0);
  }
}

// Everything is enabled unless switched off; when the table cannot be made the answer is also
// true, so a failure here hides no codec.
bool media_codec_is_enabled(uint32_t provider, uint32_t standard, int encoder) {
  if (zv_once(&g_enable_once, media_codec_enable_table_init) != 0) return true;
  if (!g_enable_lock || !g_enable_table) return true;
  char key[48];
  enable_key(key, sizeof key, provider, standard, encoder);
  zv_mutex_guard g(g_enable_lock);
  if (!zv_variant_dict_has(g_enable_table, key)) return true;
  return zv_variant_dict_get_bool(g_enable_table, key, true);
}

// ---- shared data ----

int media_codec_shared_init(void) {
  if (zv_once(&g_shared_once, shared_lock_init) != 0 || !g_shared_lock) {
    return MEDIA_CODEC_ENOMEM;
  }
  zv_mutex_guard g(g_shared_lock);
  // Repeated calls keep the existing map. After media_codec_shared_data_free the map is null, so
  // the next call builds a new one under the same lock.
  if (g_shared_map) return MEDIA_CODEC_OK;
  g_shared_map = zv_hashmap_new(zv_hash_eq_u32_ptr, zv_hash_u32_ptr);
  if (!g_shared_map) return MEDIA_CODEC_ENOMEM;
  // The key lives in the record, which the value free function releases.
  zv_hashmap_set_destructors(g_shared_map, nullptr, shared_record_free);
  return MEDIA_CODEC_OK;
}

int media_codec_init_codec(const media_codec_entry* entry, void* argument) {
  const int r = media_codec_shared_init();
  if (r != MEDIA_CODEC_OK) return r;
  // Held across class_init, so two threads cannot both initialise the same provider and direction.
  zv_mutex_guard g(g_shared_lock);
  if (!entry) return MEDIA_CODEC_EINVAL;
  // Success without a record, so media_codec_get_shared_data may still return null for this
  // provider.
  if (!entry->class_init) return MEDIA_CODEC_OK;
  const uint32_t key = shared_key(entry->provider, media_codec_entry_is_encoder(entry));
  // The first entry to get here initialises for its provider and direction; later ones succeed
  // without their class_init being called or their argument used.
  if (zv_hashmap_contains(g_shared_map, &key)) return MEDIA_CODEC_OK;
  media_codec_shared_data* rec =
      static_cast<media_codec_shared_data*>(zv_mallocz(sizeof(media_codec_shared_data)));
  if (!rec) return MEDIA_CODEC_ENOMEM;
  rec->entry = entry;
  rec->key = key;
  rec->shared = entry->class_init(argument);
  // The map's key points into the record itself, so the record must not move or be freed while it
  // is in the map.
  if (!zv_hashmap_put(g_shared_map, &rec->key, rec)) {
    ZV_LOGE("insert failed");
    // Undo class_init so its data does not leak behind a failure.
    shared_record_free(rec);
    return MEDIA_CODEC_ENOMEM;
  }
  return MEDIA_CODEC_OK;
}

// Checks whether the lock exists without creating it. The acquire load makes the lock pointer
// written by the initialising thread visible before it is read here.
static bool shared_lock_made() {
  return std::atomic_ref<int64_t>(g_shared_once.done).load(std::memory_order_acquire) &&
         g_shared_lock;
}

// The record stays owned by the map and is valid until media_codec_shared_data_free. Null when
// nothing was initialised for that provider and direction.
media_codec_shared_data* media_codec_get_shared_data(uint32_t provider, int encoder) {
  if (!shared_lock_made()) return nullptr;
  zv_mutex_guard g(g_shared_lock);
  if (!g_shared_map) {
    ZV_LOGE("memory overflow may occurred here");
    return nullptr;
  }
  const uint32_t key = shared_key(provider, encoder);
  return static_cast<media_codec_shared_data*>(zv_hashmap_get(g_shared_map, &key));
}

void media_codec_shared_data_free(void) {
  if (!shared_lock_made()) return;
  zv_mutex_guard g(g_shared_lock);
  // Freeing the map runs shared_record_free on every record, so each class_uninit is called with
  // the shared lock held.
  zv_hashmap_free(g_shared_map);
  g_shared_map = nullptr;
}

// Walks the registry once, switches off entries this machine cannot run and initialises the
// others, so codecs have to be registered first. Without a detector no vendor or hardware is taken
// as present.
int media_codec_init_all(void* argument) {
  const int r = media_codec_shared_init();
  if (r != MEDIA_CODEC_OK) return r;
  displaycard_detector* detector = zv_displaycard_detector_create();
  const bool has_hardware = zv_dxva2_available() && detector && detector->count > 0;
  const bool has_intel = detector && detector->has_intel;
  const bool has_nvidia = detector && detector->has_nvidia;
  zv_mutex* lock = registry_lock();
  if (!lock) return MEDIA_CODEC_ENOMEM;
  zv_mutex_guard g(lock);
  for (const media_codec_entry* e = g_head; e; e = e->next) {
    const int encoder = media_codec_entry_is_encoder(e) ? 1 : 0;
    // An entry switched off earlier is skipped and stays off, even if its hardware is present.
    if (!media_codec_is_enabled(e->provider, e->standard, encoder)) continue;
    // The two vendor providers need a card of their vendor, and any entry flagged as hardware
    // needs DXVA2 and at least one card. Entries of other providers without the flag stay usable
    // on a machine with no card.
    const bool unusable = (e->provider == MEDIA_CODEC_PROVIDER_QSV && !has_intel) ||
                          (e->provider == MEDIA_CODEC_PROVIDER_NVIDIA && !has_nvidia) ||
                          (!has_hardware && media_codec_entry_has_flags(e, MEDIA_CODEC_FLAG_HARDWARE));
    if (unusable) {
      // The key has no name in it, so this disables every entry with the same provider, standard
      // and direction.
      media_codec_set_enable(e->provider, e->standard, encoder, false);
    } else {
      // The result is ignored, so one codec that fails to initialise does not keep the rest from
      // being tried.
      media_codec_init_codec(e, argument);
    }
  }
  return MEDIA_CODEC_OK;
}

}  // extern "C"
