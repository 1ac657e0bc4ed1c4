// The codec interface and the process-wide codec registry.
//
// A media_codec_entry is one codec's record of operations. The registry keeps heap copies
// of registered entries, appended in registration order, and lives until the process ends:
// the pointers the find functions return stay valid and must not be freed.
//
// Threads: registration and every look-up are serialised by the registry's lock, so codecs
// may be registered on a session's worker while a host opens a reader on its own thread.
// The enable table and the shared-data table each have their own recursive "codecs-mtx".
#ifndef MEDIA_CODEC_H
#define MEDIA_CODEC_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_variant.h"
#include "codec/media_codec_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct media_codec_context media_codec_context;
typedef struct media_codec_attach_data media_codec_attach_data;
typedef struct media_codec_option_desc media_codec_option_desc;
struct zv_media_frame;
struct zv_media_packet;

// Four ASCII characters in memory order read as a little-endian u32 ('h264' = 0x34363268).
#define MEDIA_CODEC_FOURCC(a, b, c, d)                                               \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
#define MEDIA_CODEC_STANDARD_NONE MEDIA_CODEC_FOURCC('n', 'o', 'n', 'e')
#define MEDIA_CODEC_STANDARD_H264 MEDIA_CODEC_FOURCC('h', '2', '6', '4')
#define MEDIA_CODEC_STANDARD_HEVC MEDIA_CODEC_FOURCC('h', 'e', 'v', 'c')
#define MEDIA_CODEC_STANDARD_AAC MEDIA_CODEC_FOURCC('a', 'a', 'c', ' ')
#define MEDIA_CODEC_STANDARD_SILK MEDIA_CODEC_FOURCC('s', 'i', 'l', 'k')
#define MEDIA_CODEC_STANDARD_OPUS MEDIA_CODEC_FOURCC('o', 'p', 'u', 's')
#define MEDIA_CODEC_STANDARD_FLAC MEDIA_CODEC_FOURCC('f', 'l', 'a', 'c')
#define MEDIA_CODEC_STANDARD_MP3 MEDIA_CODEC_FOURCC('m', 'p', '3', ' ')
#define MEDIA_CODEC_STANDARD_MJPG MEDIA_CODEC_FOURCC('m', 'j', 'p', 'g')
#define MEDIA_CODEC_STANDARD_AV1 MEDIA_CODEC_FOURCC('a', 'v', '1', ' ')
#define MEDIA_CODEC_STANDARD_PNG MEDIA_CODEC_FOURCC('p', 'n', 'g', ' ')

#define MEDIA_CODEC_KIND_AUDIO 1u
#define MEDIA_CODEC_KIND_VIDEO 2u
#define MEDIA_CODEC_FLAG_HARDWARE 1u

// Providers the framework itself tests.
#define MEDIA_CODEC_PROVIDER_QSV 3u
#define MEDIA_CODEC_PROVIDER_NVIDIA 13u

typedef struct media_codec_entry {
  const char* name;
  struct media_codec_entry* next;  // registry link; null in definitions and handed-out copies
  uint32_t private_size;
  uint32_t media_kind;  // MEDIA_CODEC_KIND_*; 0 in the remote entry
  uint32_t standard;    // FourCC
  uint32_t provider;
  uint32_t flags;       // bit 0 hardware; other bits as the entry defines them
  uint32_t caps;        // second flag word

  void* (*class_init)(void* argument);
  void (*class_uninit)(void* shared);
  int (*open)(media_codec_context* ctx);
  int (*send_packet)(media_codec_context* ctx, struct zv_media_packet* packet,
                     media_codec_attach_data* attach);
  int (*send_frame)(media_codec_context* ctx, struct zv_media_frame* frame,
                    media_codec_attach_data* attach);
  int (*receive)(media_codec_context* ctx, void** data, media_codec_attach_data** attach);
  int (*set_params)(media_codec_context* ctx, zv_variant* dict);
  int (*set_option)(media_codec_context* ctx, const char* key, zv_variant* value);
  zv_variant* (*get_option)(media_codec_context* ctx, const char** key, int flag);
  int (*start)(media_codec_context* ctx);
  int (*need_restart)(media_codec_context* ctx, int* restart);
  void (*stop)(media_codec_context* ctx);
  void (*close)(media_codec_context* ctx);
  void (*flush)(media_codec_context* ctx);
  int (*get_info)(media_codec_context* ctx, zv_variant* dict);
  const media_codec_option_desc* (*get_private_options)(void* private_state, uint32_t* count);
  void (*spare)(void);
} media_codec_entry;

typedef bool (*media_codec_entry_pred)(const media_codec_entry* entry);

// ---- registry ----
// The copy keeps the entry's name pointer, so the name must live as long as the process
// (entries are static definitions). 0; -104 null entry; -103 an entry of that name, provider and standard exists; -113 no
// copy could be made (nothing appended).
int media_codec_register(const media_codec_entry* entry);
const media_codec_entry* media_codec_find_encoder(uint32_t provider, uint32_t standard);
const media_codec_entry* media_codec_find_decoder(uint32_t provider, uint32_t standard);
const media_codec_entry* media_codec_find_by_provider(uint32_t provider, uint32_t standard,
                                                      media_codec_entry_pred pred);
const media_codec_entry* media_codec_find_encoder_by_provider(uint32_t provider);
const media_codec_entry* media_codec_find_decoder_by_provider(uint32_t provider);
const media_codec_entry* media_codec_find_by_name(const char* name, media_codec_entry_pred pred);
// A new list of copies, linked through next, of every enabled decoder of the standard in
// registration order; null when there is none. Free it with media_codec_list_free.
media_codec_entry* media_codec_find_decoders(uint32_t standard);
void media_codec_list_free(media_codec_entry* list);
media_codec_entry* media_codec_entry_dup(const media_codec_entry* entry);

// ---- entry accessors: a null entry gives false, 0 or null ----
bool media_codec_entry_is_encoder(const media_codec_entry* e);
bool media_codec_entry_is_decoder(const media_codec_entry* e);
bool media_codec_entry_is_video(const media_codec_entry* e);
bool media_codec_entry_is_audio(const media_codec_entry* e);
bool media_codec_entry_has_flags(const media_codec_entry* e, uint32_t mask);      // any bit
bool media_codec_entry_has_all_flags(const media_codec_entry* e, uint32_t mask);  // every bit
bool media_codec_entry_has_caps(const media_codec_entry* e, uint32_t mask);
const char* media_codec_entry_get_name(const media_codec_entry* e);
uint32_t media_codec_entry_get_provider(const media_codec_entry* e);
uint32_t media_codec_entry_get_standard(const media_codec_entry* e);  // 'none' for null
const media_codec_entry* media_codec_entry_get_next(const media_codec_entry* e);
bool media_codec_entry_is_standard(const media_codec_entry* e, uint32_t standard);
// {"name", "provider", "type", "standard", "encoder"}, integers as int32; null for null.
zv_variant* media_codec_entry_to_variant(const media_codec_entry* e);
const media_codec_entry* media_codec_entry_find_by_variant(const zv_variant* dict);

// ---- enable table: a missing entry means enabled ----
void media_codec_enable_table_init(void);
void media_codec_set_enable(uint32_t provider, uint32_t standard, int encoder, bool enable);
bool media_codec_is_enabled(uint32_t provider, uint32_t standard, int encoder);

// ---- shared data made by an entry's class_init, one per provider and direction ----
typedef struct media_codec_shared_data {
  const media_codec_entry* entry;
  void* shared;
  uint32_t key;  // encoder << 24 | provider
} media_codec_shared_data;

int media_codec_shared_init(void);  // 0, or -113 when the map cannot be made
// 0 (also without a class_init slot or when the provider's data exists); -104 null entry;
// -113 no memory, after class_uninit has undone what class_init made.
int media_codec_init_codec(const media_codec_entry* entry, void* argument);
media_codec_shared_data* media_codec_get_shared_data(uint32_t provider, int encoder);
void media_codec_shared_data_free(void);
// Disables what this machine cannot run and runs class_init of every enabled entry.
int media_codec_init_all(void* argument);

// ---- names ----
const char* media_codec_provider_name(uint32_t provider);
const char* media_codec_standard_name(uint32_t standard);
const char* media_codec_entry_display_name(uint32_t provider, uint32_t standard);
uint32_t media_codec_standard_from_name(const char* text);

#ifdef __cplusplus
}
#endif

#endif
