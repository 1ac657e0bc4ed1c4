// A codec context's option map: the common rows, the video or the audio rows, then the
// entry's private rows, each kept as a copy whose owner is set (the context's parameter
// block, or the private state). A later row of the same name replaces an earlier one.
// The map borrows the row names from the tables, which are static.
//
// Threads: none of its own; the context's owner serialises use.
#ifndef MEDIA_CODEC_OPTION_MAP_H
#define MEDIA_CODEC_OPTION_MAP_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_variant.h"
#include "codec/media_codec_option.h"
#include "codec/media_codec_params.h"

#ifdef __cplusplus
extern "C" {
#endif

// Tables of rows, each ended by a row whose name is null; owners are media_codec_params.
extern const media_codec_option_desc media_codec_common_options[];
extern const media_codec_option_desc media_codec_video_options[];
extern const media_codec_option_desc media_codec_audio_options[];

typedef struct media_codec_option_map media_codec_option_map;

// Builds the map for an entry's media kind and writes every row's default into params;
// null when the map cannot be made.
media_codec_option_map* media_codec_option_map_create(uint32_t media_kind,
                                                      media_codec_params* params);
// Adds the named rows among count private rows, owned by private_state, and writes their
// defaults. 0, or -113 when a row cannot be added (the rows added so far stay).
int media_codec_option_map_add_private(media_codec_option_map* map,
                                       const media_codec_option_desc* rows, uint32_t count,
                                       void* private_state);
// free_private_texts: the texts the private rows own are freed (a local context's map).
void media_codec_option_map_free(media_codec_option_map* map, bool free_private_texts);
const media_codec_option_desc* media_codec_option_map_find(const media_codec_option_map* map,
                                                           const char* name);
bool media_codec_option_map_has_private(const media_codec_option_map* map);

// Takes a key that no row knows: the entry's set_option, for instance.
typedef int (*media_codec_option_fallback)(void* user, const char* key, zv_variant* value);

// Applies every key of the dictionary: a row's value converted by the value's own tag
// (media_codec_option_set_variant), a key without a row to the fallback when given. A key
// that fails is logged and the others still apply. 0; -104 when dict is no dictionary.
int media_codec_option_map_apply(media_codec_option_map* map, const zv_variant* dict,
                                 const char* context_name, media_codec_option_fallback fallback,
                                 void* user);
// Through the row of that name: -106 when there is none. set_int writes the value's low
// bytes into 32-bit rows; set_str takes the text with its length.
int media_codec_option_map_set_int(media_codec_option_map* map, const char* key, int64_t value);
int media_codec_option_map_set_ptr(media_codec_option_map* map, const char* key, void* value);
int media_codec_option_map_set_str(media_codec_option_map* map, const char* key, const char* text);
int media_codec_option_map_get_int(const media_codec_option_map* map, const char* key,
                                   int64_t* out);
int media_codec_option_map_get_ptr(const media_codec_option_map* map, const char* key,
                                   void** address, uint32_t* size);
// Every named private row's value; null when there are no private rows.
zv_variant* media_codec_option_map_private_to_variant(const media_codec_option_map* map);

#ifdef __cplusplus
}
#endif

#endif
