// Audio frame construction, descriptor helpers and silence.
#include "media/zv_audio_frame.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"

namespace {

constexpr uint32_t kDefaultAlignment = 32;
constexpr size_t kBlockAlignment = 32;

// Release callback for wrapped frames: it frees the view record alone, since the samples the
// record points at belong to the caller.
void free_view_only(void* buffer) { zv_free(buffer); }

// Plane count and size of a frame's memory; false when it cannot be laid out.
bool audio_layout(uint32_t format, uint32_t channels, uint32_t samples, uint32_t alignment,
                  uint32_t* planes, uint32_t* plane_size) {
  const bool planar = zv_sample_format_is_planar(format);
  // Each planar channel takes one slot of the view's data and linesize arrays, so this bound keeps
  // lay_out inside them. Packed audio uses one slot whatever the channel count.
  if (planar && channels > ZV_FRAME_MAX_PLANES) return false;
  *plane_size = zv_audio_plane_size(format, channels, samples, alignment);
  *planes = planar ? channels : 1;
  // A 0 from either size helper counts as failure, so after true the callers can allocate or
  // compare without checking for an empty plane.
  return *plane_size != 0 && zv_audio_buffer_size(format, channels, samples, alignment) != 0;
}

void lay_out(uint8_t* base, uint32_t planes, uint32_t plane_size, zv_frame_buffer* view) {
  view->planes = static_cast<uint8_t>(planes);
  for (uint32_t i = 0; i < planes; ++i) {
    // Planes sit back to back with no gap beyond their own size: with a plane_size of 4096, plane
    // 2 starts at byte 8192. The product is widened so a large plane cannot wrap the offset.
    view->data[i] = base + uint64_t{plane_size} * i;
    view->linesize[i] = plane_size;
  }
}

}  // namespace

extern "C" {

bool zv_audio_desc_equal(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b) {
  return a && b && a->format == b->format && a->num_channels == b->num_channels &&
         a->num_samples == b->num_samples && a->sample_rate == b->sample_rate;
}

bool zv_audio_desc_same_shape(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b) {
  return a && b && a->num_channels == b->num_channels && a->num_samples == b->num_samples &&
         a->sample_rate == b->sample_rate;
}

bool zv_audio_desc_same_duration(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b) {
  if (!a || !b || !a->sample_rate || !b->sample_rate) return false;
  // Both divisions drop the fraction, so near lengths match: 1024 samples at 48000 and 941 at
  // 44100 both give 21. The product is widened because 32 bits would wrap above about 4.29 million
  // samples.
  return uint64_t{a->num_samples} * 1000 / a->sample_rate ==
         uint64_t{b->num_samples} * 1000 / b->sample_rate;
}

int64_t zv_audio_desc_samples_scale(const zv_audio_frame_desc* desc, int64_t x) {
  if (!desc || !desc->sample_rate) return 0;
  // Multiplying before dividing keeps precision: 1024 samples at 48000 with x = 1000 give 21,
  // while dividing first would give 0.
  return int64_t{desc->num_samples} * x / desc->sample_rate;
}

zv_media_frame* zv_audio_frame_alloc(zv_audio_frame_desc desc, zv_media_frame* mem) {
  return zv_audio_frame_mem_alloc(desc, kDefaultAlignment, mem);
}

zv_media_frame* zv_audio_frame_mem_alloc(zv_audio_frame_desc desc, uint32_t alignment,
                                         zv_media_frame* mem) {
  // desc is a by-value copy, so the caller's descriptor keeps its reserved bytes while the frame
  // stores zeros.
  memset(desc.reserved, 0, sizeof(desc.reserved));
  uint32_t planes = 0, plane_size = 0;
  if (!audio_layout(desc.format, desc.num_channels, desc.num_samples,
                    alignment ? alignment : kDefaultAlignment, &planes, &plane_size)) {
    ZV_LOGE("audio frame alloc error, fmt=%u ch=%u samples=%u", desc.format, desc.num_channels,
            desc.num_samples);
    return nullptr;
  }
  const uint64_t total = uint64_t{plane_size} * planes;
  zv_media_frame* f = zv_media_frame_alloc_default(mem);
  if (!f) return nullptr;
  f->type = ZV_MEDIA_TYPE_AUDIO;
  f->owns_memory = 1;
  f->memory_type = ZV_MEMORY_SYSTEM;
  f->desc.audio = desc;
  auto* view = static_cast<zv_frame_buffer*>(zv_mallocz(sizeof(zv_frame_buffer)));
  // The block is only tried once the view exists, so the single null test below covers both
  // allocations.
  auto* block = view ? static_cast<uint8_t*>(zv_aligned_malloc(total, kBlockAlignment)) : nullptr;
  if (!block) {
    zv_free(view);
    // The frame has no buffer yet, so its release callback is cleared before uninit to leave
    // nothing to run.
    f->free = nullptr;
    zv_media_frame_uninit(f);
    // Only a header allocated here is freed; one passed in as mem stays with the caller.
    if (f != mem) zv_free(f);
    ZV_LOGE("audio frame alloc error, out of memory for %llu bytes",
            static_cast<unsigned long long>(total));
    return nullptr;
  }
  // One byte value fills the whole block, including any alignment padding in the planes.
  memset(block, zv_sample_format_silence(desc.format), total);
  lay_out(block, planes, plane_size, view);
  f->buffer = view;
  return f;
}

zv_media_frame* zv_audio_frame_wrap_buffer(uint32_t format, uint8_t channels, uint32_t samples,
                                           uint32_t sample_rate, uint8_t* data, uint32_t size) {
  if (!channels || !samples || !sample_rate || !data || !size) return nullptr;
  uint32_t planes = 0, plane_size = 0;
  // Alignment 1 asks for unpadded planes, and the size must match exactly: 1024 samples of 16-bit
  // stereo need 4096 bytes, so 4095 and 4097 are both refused.
  if (!audio_layout(format, channels, samples, 1, &planes, &plane_size) ||
      uint64_t{plane_size} * planes != size) {
    ZV_LOGE("audio frame wrap: %u bytes do not hold fmt=%u ch=%u samples=%u", size, format,
            channels, samples);
    return nullptr;
  }
  auto* view = static_cast<zv_frame_buffer*>(zv_mallocz(sizeof(zv_frame_buffer)));
  if (!view) return nullptr;
  lay_out(data, planes, plane_size, view);
  zv_media_frame* f = zv_media_frame_alloc_default(nullptr);
  if (!f) {
    zv_free(view);
    return nullptr;
  }
  f->type = ZV_MEDIA_TYPE_AUDIO;
  f->owns_memory = 0;
  f->memory_type = ZV_MEMORY_SYSTEM;
  memset(&f->desc.audio, 0, sizeof(f->desc.audio));
  f->desc.audio.format = format;
  f->desc.audio.num_channels = channels;
  f->desc.audio.num_samples = samples;
  f->desc.audio.sample_rate = sample_rate;
  f->buffer = view;
  // Replaces the release set by the default constructor, which must not run on memory the caller
  // owns.
  f->free = free_view_only;
  return f;
}

zv_media_frame* zv_audio_frame_create_custom(zv_audio_frame_desc desc, void* buffer,
                                             zv_frame_free_fn free_fn, zv_frame_map_fn map_fn,
                                             zv_frame_unmap_fn unmap_fn) {
  // The descriptor is stored as given, with no layout check, so it has to agree with what map_fn
  // reports.
  zv_media_frame* f = zv_media_frame_create_custom(buffer, free_fn, map_fn, unmap_fn);
  if (!f) return nullptr;
  f->type = ZV_MEDIA_TYPE_AUDIO;
  f->desc.audio = desc;
  return f;
}

int zv_audio_frame_fill_silence(zv_media_frame* frame) {
  if (!frame || frame->type != ZV_MEDIA_TYPE_AUDIO) return ZV_EFAIL;
  zv_frame_buffer view;
  memset(&view, 0, sizeof(view));
  if (zv_media_frame_map(frame, &view, ZV_FRAME_MAP_WRITE) != ZV_OK) return ZV_EFAIL;
  const uint32_t format = frame->desc.audio.format;
  const uint8_t silence = zv_sample_format_silence(format);
  const uint32_t planes = zv_sample_format_is_planar(format) ? view.planes : 1;
  // Planes without data are skipped. For audio the line size is the whole plane, so one memset per
  // plane covers every sample.
  for (uint32_t i = 0; i < planes && i < ZV_FRAME_MAX_PLANES; ++i)
    if (view.data[i]) memset(view.data[i], silence, view.linesize[i]);
  zv_media_frame_unmap(frame, ZV_FRAME_MAP_WRITE);
  return ZV_OK;
}

}  // extern "C"
