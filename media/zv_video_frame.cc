// Video frame construction and mapping with a crop.
#include "media/zv_video_frame.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/zv_video_frame_internal.h"

namespace {

// Rounds line sizes, while kBlockAlignment places the start of the memory block. With both at 32
// each plane's offset is a multiple of 32, so each plane starts aligned; a smaller line alignment
// guarantees this only for the first plane.
constexpr uint32_t kDefaultAlignment = 32;
constexpr size_t kBlockAlignment = 32;

uint64_t align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// A frame over caller memory frees only the library's view of it.
void free_view_only(void* buffer) { zv_free(buffer); }

// Formats that already carry alpha need no extra plane: transparent ARGB gives false, transparent
// I420 gives true. The caller's own ext_alpha value plays no part.
bool derive_ext_alpha(zv_pixel_format format, uint8_t transparent) {
  return transparent && !zv_pixel_format_has_alpha(format);
}

// zv_pixel_format_plane_layout writes four entries into each array, so ZV_FRAME_MAX_PLANES must be
// at least 4. No table row has more than 3 planes, which leaves a slot for the extra alpha plane.
struct layout {
  uint32_t planes = 0;
  uint32_t linesize[ZV_FRAME_MAX_PLANES] = {0};
  uint32_t rows[ZV_FRAME_MAX_PLANES] = {0};
  uint64_t total = 0;
};

// The format's planes, then the extra alpha plane; false when any size leaves 32 bits.
bool make_layout(zv_pixel_format format, uint32_t width, uint32_t height, uint32_t alignment,
                 bool ext_alpha, layout* out) {
  const uint32_t total =
      zv_pixel_format_plane_layout(format, width, height, alignment, out->linesize, out->rows);
  out->planes = zv_pixel_format_plane_count(format);
  if (total == 0 || out->planes == 0) return false;
  out->total = total;
  if (ext_alpha) {
    // The alpha plane is one byte per pixel at full size and sits after the format's own planes.
    // I420 at 100x51 with alignment 32 adds 128 * 51 = 6528 bytes to 9856, giving 16384.
    const uint64_t line = align_up(width, alignment ? alignment : 1);
    if (line > 0xFFFFFFFFull) return false;
    out->linesize[out->planes] = static_cast<uint32_t>(line);
    out->rows[out->planes] = height;
    out->total += line * height;
    out->planes++;
    if (out->total > 0xFFFFFFFFull) return false;
  }
  return true;
}

// Planes follow each other without gaps, in index order. For the transparent I420 at 100x51 with
// alignment 32 the offsets are 0, 6528, 8192 and 9856. Entries past the last plane are not
// touched, so the view must come in zeroed.
void lay_out_planes(const layout& l, uint8_t* base, zv_frame_buffer* view) {
  view->planes = static_cast<uint8_t>(l.planes);
  uint8_t* p = base;
  for (uint32_t i = 0; i < l.planes; ++i) {
    view->data[i] = p;
    view->linesize[i] = l.linesize[i];
    view->rows[i] = l.rows[i];
    p += uint64_t{l.linesize[i]} * l.rows[i];
  }
}

// Undoes a header made by zv_media_frame_alloc_default or struct_alloc; header memory
// that the caller gave stays the caller's.
void discard_header(zv_media_frame* f, zv_media_frame* mem) {
  // Cleared first so that uninit finds no release callback on a frame that was never finished.
  f->free = nullptr;
  zv_media_frame_uninit(f);
  if (f != mem) zv_free(f);
}

// A frame over a caller-made view of caller memory.
zv_media_frame* wrap_view(const zv_frame_buffer& v, const zv_video_frame_desc& desc) {
  // The view passed in is a local of the wrap function, so the frame needs a heap copy that lives
  // as long as it does. free_view_only later frees that copy; the pixels stay the caller's and
  // must outlive the frame.
  auto* view = static_cast<zv_frame_buffer*>(zv_malloc(sizeof(zv_frame_buffer)));
  if (!view) return nullptr;
  *view = v;
  zv_media_frame* f = zv_media_frame_alloc_default(nullptr);
  if (!f) {
    zv_free(view);
    return nullptr;
  }
  f->type = ZV_MEDIA_TYPE_VIDEO;
  f->owns_memory = 0;
  f->memory_type = ZV_MEMORY_SYSTEM;
  f->desc.video = desc;
  f->buffer = view;
  f->free = free_view_only;
  return f;
}

zv_video_frame_desc plain_desc(zv_pixel_format format, uint32_t width, uint32_t height,
                               uint8_t transparent, bool ext_alpha) {
  zv_video_frame_desc d;
  // Zeroing leaves a wrapped frame with no crop margins.
  memset(&d, 0, sizeof(d));
  d.format = format;
  d.width = width;
  d.height = height;
  d.transparent = transparent;
  d.ext_alpha = ext_alpha ? 1 : 0;
  return d;
}

}  // namespace

// Opposite margins must leave at least one column and one row: at width 100, left 60 with right 39
// passes and right 40 fails. Margins of 0 pass even for a zero side, so size checks belong to the
// callers. The sums are 64-bit because two large margins could wrap to a small one.
bool zv_video_desc_crop_valid(const zv_video_frame_desc* d) {
  const uint64_t h = uint64_t{d->crop_left} + d->crop_right;
  const uint64_t v = uint64_t{d->crop_top} + d->crop_bottom;
  return (h == 0 || h < d->width) && (v == 0 || v < d->height);
}

extern "C" {

zv_media_frame* zv_video_frame_alloc(zv_video_frame_desc desc, zv_media_frame* mem) {
  return zv_video_frame_mem_alloc(desc, kDefaultAlignment, mem);
}

zv_media_frame* zv_video_frame_alloc_aligned(zv_video_frame_desc desc, zv_media_frame* mem,
                                             uint32_t alignment) {
  return zv_video_frame_mem_alloc(desc, alignment ? alignment : kDefaultAlignment, mem);
}

// The descriptor is a private copy that is normalised, checked and laid out before anything is
// allocated, so these early failures have nothing to undo. The frame keeps the normalised copy,
// not the values the caller passed.
zv_media_frame* zv_video_frame_mem_alloc(zv_video_frame_desc desc, uint32_t alignment,
                                         zv_media_frame* mem) {
  const bool ext_alpha = derive_ext_alpha(desc.format, desc.transparent);
  desc.format = zv_pixel_format_normalize(desc.format);
  desc.ext_alpha = ext_alpha ? 1 : 0;
  memset(desc.reserved, 0, sizeof(desc.reserved));
  if (desc.width == 0 || desc.height == 0) {
    ZV_LOGE("video frame alloc error, w=%u h=%u", desc.width, desc.height);
    return nullptr;
  }
  if (!zv_video_desc_crop_valid(&desc)) {
    ZV_LOGE("video frame crop %u,%u,%u,%u outside %ux%u", desc.crop_left, desc.crop_top,
            desc.crop_right, desc.crop_bottom, desc.width, desc.height);
    return nullptr;
  }
  layout l;
  if (!make_layout(desc.format, desc.width, desc.height,
                   alignment ? alignment : kDefaultAlignment, ext_alpha, &l)) {
    ZV_LOGE("video frame layout error, format=0x%X w=%u h=%u", desc.format, desc.width,
            desc.height);
    return nullptr;
  }
  // From here on a failure has to undo the header, which may lie in the caller's mem.
  zv_media_frame* f = zv_media_frame_alloc_default(mem);
  if (!f) return nullptr;
  f->type = ZV_MEDIA_TYPE_VIDEO;
  f->owns_memory = 1;
  f->desc.video = desc;
  f->memory_type = ZV_MEMORY_SYSTEM;
  auto* view = static_cast<zv_frame_buffer*>(zv_mallocz(sizeof(zv_frame_buffer)));
  // A failed view leaves block null too, so one branch handles both failures.
  auto* block = view ? static_cast<uint8_t*>(zv_aligned_malloc(l.total, kBlockAlignment)) : nullptr;
  if (!block) {
    zv_free(view);
    discard_header(f, mem);
    ZV_LOGE("video frame alloc error, out of memory for %llu bytes",
            static_cast<unsigned long long>(l.total));
    return nullptr;
  }
  lay_out_planes(l, block, view);
  // Attached only once filled: the failure branch frees the view itself, so the header must not
  // point to it before this.
  f->buffer = view;
  return f;
}

zv_media_frame* zv_video_frame_wrap_buffer(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint8_t* data, uint32_t size) {
  return zv_video_frame_wrap_buffer_ex(format, width, height, 1, 0, data, size);
}

zv_media_frame* zv_video_frame_wrap_buffer_ex(zv_pixel_format format, uint32_t width,
                                              uint32_t height, uint32_t alignment,
                                              uint8_t transparent, uint8_t* data, uint32_t size) {
  if (!width || !height || !data || !size) return nullptr;
  const bool ext_alpha = derive_ext_alpha(format, transparent);
  layout l;
  // The size must match exactly, not just suffice, because plane positions are derived from the
  // layout alone. I420 at 100x51 with alignment 1 needs 5100 + 2 * 1300 = 7700 bytes, and 12800
  // with the extra alpha plane. Alignment 0 counts as 1 here, whereas allocation turns it into 32.
  if (!make_layout(format, width, height, alignment, ext_alpha, &l) || l.total != size) {
    ZV_LOGE("video frame wrap: %u bytes do not hold format 0x%X %ux%u", size, format, width,
            height);
    return nullptr;
  }
  zv_frame_buffer v;
  memset(&v, 0, sizeof(v));
  lay_out_planes(l, data, &v);
  return wrap_view(v, plain_desc(zv_pixel_format_normalize(format), width, height, transparent,
                                 ext_alpha));
}

zv_media_frame* zv_video_frame_wrap_planes(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint8_t* const* planes,
                                           const uint32_t* linesizes) {
  return zv_video_frame_wrap_planes_ex(format, width, height, 0, planes, linesizes);
}

zv_media_frame* zv_video_frame_wrap_planes_ex(zv_pixel_format format, uint32_t width,
                                              uint32_t height, uint8_t transparent,
                                              uint8_t* const* planes, const uint32_t* linesizes) {
  if (!width || !height || !planes || !planes[0] || !linesizes) return nullptr;
  const bool ext_alpha = derive_ext_alpha(format, transparent);
  layout l;
  // Alignment 1 yields the smallest line sizes accepted below. RGB24, RAW, I400 and I400A still
  // round to 4, so RGB24 at width 5 needs 16.
  if (!make_layout(format, width, height, 1, ext_alpha, &l)) return nullptr;
  zv_frame_buffer v;
  memset(&v, 0, sizeof(v));
  v.planes = static_cast<uint8_t>(l.planes);
  for (uint32_t i = 0; i < l.planes; ++i) {
    // With ext_alpha the last entry of planes is the alpha plane, so the caller's arrays must hold
    // one entry more than the format has planes.
    const bool alpha_plane = ext_alpha && i == l.planes - 1;
    if (!planes[i] || !linesizes[i] || (!alpha_plane && linesizes[i] < l.linesize[i])) {
      ZV_LOGE("video frame wrap: plane %u missing or line size %u below %u", i,
              planes[i] ? linesizes[i] : 0, l.linesize[i]);
      return nullptr;
    }
    v.data[i] = planes[i];
    v.linesize[i] = linesizes[i];
    v.rows[i] = l.rows[i];
  }
  return wrap_view(v, plain_desc(format, width, height, transparent, ext_alpha));
}

zv_media_frame* zv_video_frame_wrap_packed(zv_pixel_format format, uint32_t width,
                                           uint32_t height, uint32_t linesize, uint8_t* data) {
  // Packed rows have a single plane, which is why one pointer and one line size describe the
  // picture. I400 has one plane as well but lacks the packed flag and is refused.
  if (!width || !height || !linesize || !data || !zv_pixel_format_is_packed(format)) return nullptr;
  uint32_t min_line[ZV_PIXEL_FORMAT_MAX_PLANES];
  if (!zv_pixel_format_plane_layout(format, width, height, 1, min_line, nullptr) ||
      linesize < min_line[0]) {
    ZV_LOGE("video frame wrap: line size %u below %u", linesize, min_line[0]);
    return nullptr;
  }
  zv_frame_buffer v;
  memset(&v, 0, sizeof(v));
  v.planes = 1;
  v.data[0] = data;
  v.linesize[0] = linesize;
  v.rows[0] = height;
  return wrap_view(v, plain_desc(zv_pixel_format_normalize(format), width, height, 0, false));
}

zv_media_frame* zv_video_frame_create_custom(zv_video_frame_desc desc, void* buffer,
                                             zv_frame_free_fn free_fn, zv_frame_map_fn map_fn,
                                             zv_frame_unmap_fn unmap_fn) {
  // Only the crop is checked; format, size and ext_alpha are stored as given. A refusal here comes
  // before the buffer is handed on, so free_fn has not been called and the buffer is still the
  // caller's.
  if (!zv_video_desc_crop_valid(&desc)) {
    ZV_LOGE("video frame crop %u,%u,%u,%u outside %ux%u", desc.crop_left, desc.crop_top,
            desc.crop_right, desc.crop_bottom, desc.width, desc.height);
    return nullptr;
  }
  zv_media_frame* f = zv_media_frame_create_custom(buffer, free_fn, map_fn, unmap_fn);
  if (!f) return nullptr;
  f->type = ZV_MEDIA_TYPE_VIDEO;
  f->desc.video = desc;
  return f;
}

// Narrows a mapped view in place. The rect holds four margins, not corner coordinates. Plane
// pointers move to the first visible sample and row counts shrink, while line sizes and the
// frame's descriptor stay the same, so the caller has to track the visible width itself.
int zv_video_frame_apply_crop(const zv_media_frame* frame, zv_frame_buffer* view,
                              const zv_rect* m) {
  if (!frame || !view || !m || frame->type != ZV_MEDIA_TYPE_VIDEO) return ZV_EINVAL;
  const zv_video_frame_desc& d = frame->desc.video;
  // Margins that use up a whole side are refused, which also keeps the unsigned subtraction for
  // visible_rows from wrapping.
  if (m->left < 0 || m->top < 0 || m->right < 0 || m->bottom < 0 ||
      int64_t{m->left} + m->right >= d.width || int64_t{m->top} + m->bottom >= d.height)
    return ZV_EINVAL;
  const zv_pixel_format_desc* pf = zv_pixel_format_get_desc(d.format);
  const uint32_t left = static_cast<uint32_t>(m->left), top = static_cast<uint32_t>(m->top);
  const uint32_t visible_rows = d.height - top - static_cast<uint32_t>(m->bottom);
  uint32_t n = view->planes > ZV_FRAME_MAX_PLANES ? ZV_FRAME_MAX_PLANES : view->planes;
  // The extra alpha plane is the last one and has full resolution. It is moved here and dropped
  // from n so that the loop below does not apply the chroma shifts to it.
  if (d.ext_alpha && n > 0) {
    --n;
    view->data[n] += uint64_t{top} * view->linesize[n] + left;
    view->rows[n] = visible_rows;
  }
  uint32_t i = 0;
  // Luma of a multi-plane YUV format ignores the chroma shifts. I420 with line size 1920, left 16
  // and top 8 moves it by 8 * 1920 + 16 = 15376 bytes.
  if ((pf->flags & ZV_PIX_FLAG_YUV) && pf->planes >= 2 && n > 0) {
    view->data[0] += uint64_t{top} * view->linesize[0] + uint64_t{pf->bytes[0]} * left;
    view->rows[0] = visible_rows;
    i = 1;
  }
  // Handles chroma, and also plane 0 of RGB, grey and packed formats. In that I420 case with
  // chroma lines of 960, each chroma plane moves by 4 * 960 + 8 = 3848. For YUY2, left 6 is 3
  // pairs of 4 bytes. An odd left rounds down: 5 starts chroma at the sample shared by pixels 4
  // and 5.
  for (; i < n && view->data[i]; ++i) {
    view->data[i] += uint64_t{zv_pixel_format_plane_bytes(d.format, i)} * (left >> pf->x_shift) +
                     uint64_t{top >> pf->y_shift} * view->linesize[i];
    // Rounded up so that an odd number of visible rows keeps its last chroma row.
    view->rows[i] = (visible_rows + (1u << pf->y_shift) - 1) >> pf->y_shift;
  }
  return ZV_OK;
}

}  // extern "C"

namespace {

// Maps, then narrows to the margins that pick() derives from the mapped descriptor.
template <typename Pick>
int map_narrowed(zv_media_frame* frame, zv_frame_buffer* out, uint32_t flags, Pick pick) {
  if (!frame || !out || frame->type != ZV_MEDIA_TYPE_VIDEO) return ZV_EINVAL;
  const int rc = zv_media_frame_map(frame, out, flags);
  if (rc != ZV_OK) return rc;
  zv_rect margins;
  // pick runs after the map so that it sees the descriptor as the mapping left it.
  int check = pick(frame->desc.video, &margins);
  if (check == ZV_OK) check = zv_video_frame_apply_crop(frame, out, &margins);
  if (check != ZV_OK) {
    // A failed narrowing gives the mapping back, so the caller owes an unmap only after ZV_OK and
    // must not use out otherwise.
    zv_media_frame_unmap(frame, flags);
    ZV_LOGE("video frame map: region outside %ux%u", frame->desc.video.width,
            frame->desc.video.height);
  }
  return check;
}

}  // namespace

extern "C" {

int zv_video_frame_map_cropped(zv_media_frame* frame, zv_frame_buffer* out, uint32_t flags) {
  return map_narrowed(frame, out, flags, [](const zv_video_frame_desc& d, zv_rect* m) {
    // The margins are unsigned in the descriptor but signed in zv_rect; a value above INT32_MAX
    // would turn negative in the casts below.
    if (!zv_video_desc_crop_valid(&d) || d.crop_left > INT32_MAX || d.crop_top > INT32_MAX ||
        d.crop_right > INT32_MAX || d.crop_bottom > INT32_MAX)
      return ZV_EINVAL;
    zv_rect_set(m, static_cast<int32_t>(d.crop_left), static_cast<int32_t>(d.crop_top),
                static_cast<int32_t>(d.crop_right), static_cast<int32_t>(d.crop_bottom));
    return ZV_OK;
  });
}

int zv_video_frame_map_rect(zv_media_frame* frame, zv_frame_buffer* out, const zv_rect* rect,
                            uint32_t flags) {
  // A rect empty in both directions is refused before anything is mapped; one empty in a single
  // direction is caught by the lambda, after the map.
  if (!rect || (rect->left == rect->right && rect->top == rect->bottom)) return ZV_EINVAL;
  const zv_rect r = *rect;
  return map_narrowed(frame, out, flags, [r](const zv_video_frame_desc& d, zv_rect* m) {
    if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
        int64_t{r.right} > d.width || int64_t{r.bottom} > d.height)
      return ZV_EINVAL;
    // Right and bottom are exclusive edges here and become margins: at width 1920 a rect from 100
    // to 740 gives left 100 and right 1180. The whole picture gives four zeros.
    zv_rect_set(m, r.left, r.top, static_cast<int32_t>(d.width - r.right),
                static_cast<int32_t>(d.height - r.bottom));
    return ZV_OK;
  });
}

int zv_video_frame_map_center(zv_media_frame* frame, zv_frame_buffer* out, uint32_t width,
                              uint32_t height, uint32_t flags) {
  if (!frame || !out || frame->type != ZV_MEDIA_TYPE_VIDEO) return ZV_EINVAL;
  // A region larger than the frame gets its own code, ZV_EDATA, without mapping. The lambda tests
  // again because it works on the descriptor after the map, and it also refuses a zero side.
  if (width > frame->desc.video.width || height > frame->desc.video.height) return ZV_EDATA;
  return map_narrowed(frame, out, flags, [width, height](const zv_video_frame_desc& d, zv_rect* m) {
    if (width == 0 || height == 0 || width > d.width || height > d.height) return ZV_EINVAL;
    const zv_pixel_format_desc* pf = zv_pixel_format_get_desc(d.format);
    // Rounded down to a whole chroma sample so that luma and chroma start at the same pixel. For
    // I420 at width 1920 and a region of 1278, half of 642 is 321, so left becomes 320.
    const uint32_t left = ((d.width - width) / 2) >> pf->x_shift << pf->x_shift;
    const uint32_t top = ((d.height - height) / 2) >> pf->y_shift << pf->y_shift;
    // Right and bottom take whatever remains, so the region keeps its exact size: 1920 - 1278 -
    // 320 = 322.
    zv_rect_set(m, static_cast<int32_t>(left), static_cast<int32_t>(top),
                static_cast<int32_t>(d.width - width - left),
                static_cast<int32_t>(d.height - height - top));
    return ZV_OK;
  });
}

// Serves all three map functions: the narrowing lives only in the caller's view, so there is no
// crop to undo.
int zv_video_frame_unmap(zv_media_frame* frame, uint32_t flags) {
  return zv_media_frame_unmap(frame, flags);
}

}  // extern "C"
