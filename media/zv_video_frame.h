// Video frames: media frames of type 2 whose descriptor is a zv_video_frame_desc. Memory
// is one aligned library block, a caller block, caller planes or caller callbacks; the
// descriptor's crop narrows what a cropped map shows.
//
// Ownership: constructors return one reference (see zv_media_frame.h). Frames over caller
// memory (wrap_*) never free the caller's pixels, only the library's own view record; the
// caller keeps its memory valid for the frame's life.
//
// Crops: a descriptor whose crop leaves no visible pixel (crop_left + crop_right >= width
// or crop_top + crop_bottom >= height) is refused when a frame is made (null), and a crop
// or rect that leaves the planes is refused when mapped (-104), so a view never points
// outside the frame's memory.
//
// Locking: the crop and colour accessors take the frame's lock (read for getters, write
// for setters); get_size and is_aligned read without it. A mapping holds the lock until
// zv_video_frame_unmap.
//
// Codes: 0; -104 wrong frame or argument, or a crop outside the picture; -3 a centre
// region larger than the picture; or the map's own error. Nothing stays mapped on error.
#ifndef ZV_VIDEO_FRAME_H
#define ZV_VIDEO_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_hex.h"
#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- descriptor and size helpers ----
// Field by field (the padding is ignored).
bool zv_video_desc_equal(const zv_video_frame_desc* a, const zv_video_frame_desc* b);
// Same width, height, ext_alpha and base format; what frame pools keep frames on.
bool zv_video_desc_compatible(const zv_video_frame_desc* a, const zv_video_frame_desc* b);
// False when an alignment above 1 does not divide the full width (x) or height (y).
bool zv_video_frame_is_aligned(const zv_media_frame* frame, uint8_t x_align, uint8_t y_align);
// Rounds each side up to its alignment (0 keeps it) and writes the added padding as
// {0, 0, added width, added height}. False for a missing argument or both alignments 0.
bool zv_video_size_align(zv_size* size, uint8_t x_align, uint8_t y_align, zv_rect* padding);
// Largest size of the picture's aspect inside the box; smallest covering it. A computed
// side that is not whole is rounded up and made even.
bool zv_video_size_fit(zv_size picture, zv_size box, zv_size* out);
bool zv_video_size_fill(zv_size picture, zv_size box, zv_size* out);

// ---- creation (one reference, or null) ----
// Library memory: one block of the plane layout (plus the extra alpha plane when
// transparent and the format has none), not cleared. The format is normalised and
// ext_alpha derived. alignment 0 means 32. mem: optional header memory.
zv_media_frame* zv_video_frame_alloc(zv_video_frame_desc desc, zv_media_frame* mem);
zv_media_frame* zv_video_frame_alloc_aligned(zv_video_frame_desc desc, zv_media_frame* mem,
                                             uint32_t alignment);
zv_media_frame* zv_video_frame_mem_alloc(zv_video_frame_desc desc, uint32_t alignment,
                                         zv_media_frame* mem);
// One caller block whose size equals the layout's total exactly.
zv_media_frame* zv_video_frame_wrap_buffer(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint8_t* data, uint32_t size);
zv_media_frame* zv_video_frame_wrap_buffer_ex(zv_pixel_format format, uint32_t width,
                                              uint32_t height, uint32_t alignment,
                                              uint8_t transparent, uint8_t* data, uint32_t size);
// Caller planes (plane count of the format, plus the alpha plane when transparent and the
// format has none); each line size at least the minimum for the width. The format is kept
// as given.
zv_media_frame* zv_video_frame_wrap_planes(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint8_t* const* planes,
                                           const uint32_t* linesizes);
zv_media_frame* zv_video_frame_wrap_planes_ex(zv_pixel_format format, uint32_t width,
                                              uint32_t height, uint8_t transparent,
                                              uint8_t* const* planes, const uint32_t* linesizes);
// One plane of a packed format with the caller's line size (at least the minimum).
zv_media_frame* zv_video_frame_wrap_packed(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint32_t linesize, uint8_t* data);
// memory_type 12; the descriptor is copied as given (its crop is checked).
zv_media_frame* zv_video_frame_create_custom(zv_video_frame_desc desc, void* buffer,
                                             zv_frame_free_fn free_fn, zv_frame_map_fn map_fn,
                                             zv_frame_unmap_fn unmap_fn);

// ---- mapping with a crop (unmap with zv_video_frame_unmap and the same flags) ----
int zv_video_frame_map_cropped(zv_media_frame* frame, zv_frame_buffer* out, uint32_t flags);
// rect: absolute {left, top, right, bottom} in the full picture, right and bottom
// exclusive; -104 unless 0 <= left < right <= width and 0 <= top < bottom <= height.
int zv_video_frame_map_rect(zv_media_frame* frame, zv_frame_buffer* out, const zv_rect* rect,
                            uint32_t flags);
// A centred width x height region (margins rounded down to the chroma subsampling); the
// frame's own crop is not applied. -3 when larger than the picture.
int zv_video_frame_map_center(zv_media_frame* frame, zv_frame_buffer* out, uint32_t width,
                              uint32_t height, uint32_t flags);
// Moves the plane pointers of a view mapped without crop by margins {left, top, right,
// bottom}; line sizes never change. -104 for a missing argument or margins that are
// negative or leave no visible pixel, else 0.
int zv_video_frame_apply_crop(const zv_media_frame* frame, zv_frame_buffer* view,
                              const zv_rect* margins);
int zv_video_frame_unmap(zv_media_frame* frame, uint32_t flags);

// ---- crop and geometry ----
zv_size zv_video_frame_get_size(const zv_media_frame* frame, bool visible);
// Adds the margins to the crop when something stays visible; false otherwise.
bool zv_video_frame_add_crop(zv_media_frame* frame, const zv_rect* margins);
// Intersects rect with the visible area {0, 0, visible w, visible h}, writes the result
// back and, when it is not empty, narrows the crop to it.
bool zv_video_frame_intersect_crop(zv_media_frame* frame, zv_rect* rect);

// ---- colour description (locked) ----
int32_t zv_video_frame_get_base_format(zv_media_frame* frame);      // -1 when not lockable
int32_t zv_video_frame_get_color_matrix(zv_media_frame* frame);     // -1
int32_t zv_video_frame_get_color_transfer(zv_media_frame* frame);   // -1
int32_t zv_video_frame_get_color_primaries(zv_media_frame* frame);  // -1
int32_t zv_video_frame_get_color_range(zv_media_frame* frame);      // 1 when not lockable
bool zv_video_frame_set_color_matrix(zv_media_frame* frame, uint32_t matrix);
bool zv_video_frame_set_color_transfer(zv_media_frame* frame, uint32_t transfer);
bool zv_video_frame_set_color_primaries(zv_media_frame* frame, uint32_t primaries);
bool zv_video_frame_set_color_range(zv_media_frame* frame, uint32_t range);

#ifdef __cplusplus
}
#endif

#endif
