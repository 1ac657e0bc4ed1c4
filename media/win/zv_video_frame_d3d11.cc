/*
 * Creates device contexts, counts their references and forwards frame requests to the operations
 * table of the device type. Creation picks the table by type number, allocates the context and its
 * private state and runs one of the two set-up operations; allocation calls then find the table
 * through the context. The frame getters take a type number instead, look the table up afresh and
 * pass no context. A missing table or slot yields null or 0. The last unref runs the release hook
 * before freeing memory, since the hook still needs the private state.
 */
#include "media/win/zv_video_frame_d3d11.h"

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/win/zv_video_frame_d3d11_internal.h"

namespace {

std::atomic_ref<int32_t> refs(zv_device_context* c) { return std::atomic_ref<int32_t>(c->refcount); }

void release_context(zv_device_context* c) {
  if (c->ops && c->ops->uninit) c->ops->uninit(c);
}

}  // namespace

const zv_device_context_ops* zv_device_context_ops_for_type(uint32_t type) {
  return type == ZV_DEVICE_TYPE_D3D11 ? &zv_d3d11_device_ops : nullptr;
}

zv_device_context* zv_device_context_create(uint32_t type, void* device, zv_variant* options) {
  const zv_device_context_ops* ops = zv_device_context_ops_for_type(type);
  if (!ops) return nullptr;
  auto* c = static_cast<zv_device_context*>(zv_mallocz(sizeof(zv_device_context)));
  if (!c) return nullptr;
  // At least one byte is asked for, so a null result means out of memory even when a table
  // declares priv_size 0.
  c->priv = zv_mallocz(ops->priv_size ? ops->priv_size : 1);
  if (!c->priv) {
    zv_free(c);
    return nullptr;
  }
  c->type = type;
  c->release = release_context;
  c->ops = ops;
  const int rc = device ? ops->init_with_device(c, device, options) : ops->init(c, options);
  if (rc != ZV_OK) {
    // Set-up may have stopped half way; uninit finds unset fields as null because priv was zeroed.
    // Unref would not do here: the count is still 0, so its subtraction would not see 1 and
    // nothing would be freed.
    ops->uninit(c);
    zv_free(c->priv);
    zv_free(c);
    return nullptr;
  }
  c->refcount = 1;
  return c;
}

zv_device_context* zv_device_context_new(uint32_t type, zv_variant* options) {
  return zv_device_context_create(type, nullptr, options);
}

zv_device_context* zv_device_context_new_with_device(uint32_t type, void* device,
                                                     zv_variant* options) {
  return zv_device_context_create(type, device, options);
}

int zv_device_context_ref(zv_device_context* ctx) {
  if (ctx) refs(ctx).fetch_add(1);
  return ZV_OK;
}

void zv_device_context_unref(zv_device_context* ctx) {
  // fetch_sub returns the count before the subtraction: of two holders, the first to leave gets 2
  // and returns, the second gets 1 and alone tears the context down.
  if (!ctx || refs(ctx).fetch_sub(1) != 1) return;
  if (ctx->release) ctx->release(ctx);
  zv_free(ctx->priv);
  zv_free(ctx);
}

zv_media_frame* zv_video_frame_alloc_hw(zv_device_context* ctx, zv_video_frame_desc desc,
                                        zv_media_frame* mem) {
  if (!ctx || !ctx->ops || !ctx->ops->alloc_frame) return nullptr;
  return ctx->ops->alloc_frame(ctx, desc, mem);
}

zv_media_frame* zv_video_frame_open_shared(zv_device_context* ctx, uint64_t shared_handle,
                                           zv_video_frame_desc desc) {
  if (!ctx || !ctx->ops || !ctx->ops->open_shared_frame) return nullptr;
  return ctx->ops->open_shared_frame(ctx, desc, shared_handle, nullptr);
}

zv_media_frame* zv_video_frame_alloc_with_texture(zv_device_context* ctx, zv_video_frame_desc desc,
                                                  void* texture, void* opaque,
                                                  void (*free_fn)(void* opaque)) {
  if (!ctx || !ctx->ops || !ctx->ops->alloc_frame_with_texture) return nullptr;
  return ctx->ops->alloc_frame_with_texture(ctx, desc, texture, nullptr, opaque, free_fn);
}

const void* zv_video_frame_get_adapter_luid(uint32_t type, zv_media_frame* frame) {
  const zv_device_context_ops* ops = zv_device_context_ops_for_type(type);
  return ops && ops->get_adapter_luid ? ops->get_adapter_luid(nullptr, frame) : nullptr;
}

uint64_t zv_video_frame_get_shared_handle(uint32_t type, zv_media_frame* frame) {
  const zv_device_context_ops* ops = zv_device_context_ops_for_type(type);
  return ops && ops->get_shared_handle ? ops->get_shared_handle(nullptr, frame) : 0;
}

void* zv_video_frame_get_texture(uint32_t type, zv_media_frame* frame) {
  const zv_device_context_ops* ops = zv_device_context_ops_for_type(type);
  return ops && ops->get_texture ? ops->get_texture(nullptr, frame) : nullptr;
}
