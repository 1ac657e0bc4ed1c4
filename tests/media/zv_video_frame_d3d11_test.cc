// Device contexts and Direct3D 11 frames over the CPU-backed stand-in: adapter choice,
// teardown, conversion-context store, write and read maps through a staging texture whose
// rows are wider than the picture, refusals, device pools, and textures shared by another
// process (including peers that lie about them).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <libyuv/convert.h>

#include "base/zv_errors.h"
#include "base/zv_variant.h"
#include "media/win/zv_video_frame_d3d11.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/d3d11_standin.h"
#include "support/frame_util.h"

using namespace carvo_test;

namespace {

// Runs the device-context and frame API on top of a D3D11StandIn that each test creates first, so
// calls can be made to fail on demand and object lifetimes can be counted. Contexts come first,
// then frames and pools made from them, then frames opened from a handle that a forked Peer sends
// through a pipe. Pixel checks share one formula, pattern(), which the write, read and peer
// helpers all use. Tests release frames, pools and contexts before their last check, that
// standin.live() is back to 0, so a reference leaked anywhere along the way fails the test.
zv_device_context* new_context(zv_variant* options = nullptr) {
  return zv_device_context_new(ZV_DEVICE_TYPE_D3D11, options);
}

// Packs both halves of a LUID into one number so that a single comparison covers them: {0x2222,
// -1} becomes 0xFFFFFFFF00002222. The pointer is read without a null check, so callers must rule
// out null first.
uint64_t luid_bits(const void* p) {
  const LUID* l = static_cast<const LUID*>(p);
  return (static_cast<uint64_t>(static_cast<uint32_t>(l->HighPart)) << 32) | l->LowPart;
}

TEST(D3D11Context, AdapterChosenByUidAndDefaultWhenAKeyIsMissing) {
  D3D11StandIn standin;
  // The second adapter has a negative high part, so a lookup that loses the sign of uid_high would
  // miss it. The default expected below is the first entry.
  const LUID adapters[] = {{0x1111, 0}, {0x2222, -1}, {0x3333, 7}};
  standin.set_adapters(adapters, 3);
  // want_low and want_high are put into the options only when low or high is set. The "no
  // uid_high" row still passes 0x3333, the low part of the third adapter, to show that half a
  // match does not select it.
  struct Case {
    const char* name;
    bool low, high;
    uint64_t want_low;
    int64_t want_high;
    LUID expect;
  } cases[] = {
      {"second by uid", true, true, 0x2222, -1, adapters[1]},
      {"third by uid", true, true, 0x3333, 7, adapters[2]},
      {"no uid_high: default", true, false, 0x3333, 0, adapters[0]},
      {"no uid_low: default", false, true, 0, 7, adapters[0]},
      {"unknown uid: default", true, true, 0x9999, 0, adapters[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv_variant* opts = zv_variant_new_dict();
    if (c.low) zv_variant_dict_set_uint64(opts, "uid_low", c.want_low);
    if (c.high) zv_variant_dict_set_int64(opts, "uid_high", c.want_high);
    zv_device_context* ctx = new_context(opts);
    // The options are dropped before the context is inspected, so the checks below cannot lean on
    // this reference to the dictionary.
    zv_variant_unref(opts);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(zv_device_context_get_adapter_luid(ctx), nullptr);
    EXPECT_EQ(luid_bits(zv_device_context_get_adapter_luid(ctx)), luid_bits(&c.expect));
    // Frames carry the adapter for a peer.
    zv_media_frame* f = zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 16, 16), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(luid_bits(zv_video_frame_get_adapter_luid(ZV_DEVICE_TYPE_D3D11, f)), luid_bits(&c.expect));
    zv_media_frame_unref(f);
    zv_device_context_unref(ctx);
  }
  EXPECT_EQ(standin.live(), 0);
}

TEST(D3D11Context, FailuresOfDeviceCreationAreLoggedAndLeaveNothing) {
  D3D11StandIn standin;
  // created separates fatal failures from tolerated ones: without a factory or a device there is
  // no context, while a failed GetAdapter still gives a context whose adapter LUID is null.
  struct Case {
    const char* method;
    const char* line;
    bool created;
  } cases[] = {
      {"CreateDXGIFactory1", "create dxgi fatory failed", false},
      {"D3D11CreateDevice", "create device failed", false},
      {"GetAdapter", "get adapter uid failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    BaseLogCapture log;
    // The failure is armed just before the context is made, so that creation is what runs into it.
    // Each row starts from a fresh context and a fresh log capture.
    standin.fail_next(c.method, E_OUTOFMEMORY);
    zv_device_context* ctx = new_context();
    EXPECT_EQ(ctx != nullptr, c.created);
    EXPECT_TRUE(log.contains(c.line));
    if (ctx) {
      EXPECT_EQ(zv_device_context_get_adapter_luid(ctx), nullptr);
    }
    // In the first two rows ctx is null here, so this also relies on unref accepting null, as the
    // explicit call after the loop does.
    zv_device_context_unref(ctx);
    EXPECT_EQ(standin.live(), 0);
  }
  // Type numbers 1 and 3 have no context or ops table behind them, and the null calls that follow
  // must answer with 0 or null instead of dereferencing.
  EXPECT_EQ(zv_device_context_new(1, nullptr), nullptr);
  EXPECT_EQ(zv_device_context_ops_for_type(3), nullptr);
  zv_device_context_unref(nullptr);
  EXPECT_EQ(zv_device_context_ref(nullptr), 0);
  EXPECT_EQ(zv_video_frame_get_texture(1, nullptr), nullptr);
  EXPECT_EQ(zv_video_frame_get_shared_handle(ZV_DEVICE_TYPE_D3D11, nullptr), 0u);
}

TEST(D3D11Context, OverCallersDeviceTakesItsOwnReference) {
  D3D11StandIn standin;
  zv_device_context* maker = new_context();
  zv_media_frame* f = zv_video_frame_alloc_hw(maker, video_desc(ZV_PIX_FMT_ARGB, 8, 8), nullptr);
  // The device pointer is borrowed from the frame and is not released in this test. Once the frame
  // and maker are gone, only a reference taken by ctx can keep it alive, which is why both are
  // dropped before the live count is read.
  auto* dev = static_cast<ID3D11Device*>(zv_d3d11_frame_get_device(f));
  zv_device_context* ctx = zv_device_context_new_with_device(ZV_DEVICE_TYPE_D3D11, dev, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(zv_device_context_get_adapter_luid(ctx), nullptr);
  zv_media_frame_unref(f);
  zv_device_context_unref(maker);
  EXPECT_GT(standin.live(), 0);  // ctx still holds the device
  zv_device_context_unref(ctx);
  EXPECT_EQ(standin.live(), 0);
}

int g_created = 0, g_destroyed = 0;
// Only the address of this variable matters: it is the identity that create_conv hands out and
// destroy_conv expects back.
int g_token;
void* create_conv() { ++g_created; return &g_token; }
void destroy_conv(void* p) { EXPECT_EQ(p, &g_token); ++g_destroyed; }

TEST(D3D11Context, ConvertContextsMadeOncePerKeyAndDestroyedWithTheContext) {
  D3D11StandIn standin;
  // The counters are globals and outlive a test run, so they are cleared here to keep the exact
  // counts below right when the test is repeated in one process.
  g_created = g_destroyed = 0;
  zv_device_context* ctx = new_context();
  zv_media_frame* f = zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 32, 16), nullptr);
  // One capture spans both creation and teardown, because the init and uninit lines checked below
  // come from opposite ends of the context's life.
  BaseLogCapture log;
  void* a = zv_create_convert_context_if_needed(f, create_conv, destroy_conv, 32, 16, 9, 6);
  void* b = zv_create_convert_context_if_needed(f, create_conv, destroy_conv, 32, 16, 9, 6);
  // Changing only the width from 32 to 64 makes a different key, so three requests lead to two
  // creations. Both contexts have the same address, since create_conv returns one token, so the
  // counter is what tells them apart.
  void* c = zv_create_convert_context_if_needed(f, create_conv, destroy_conv, 64, 16, 9, 6);
  EXPECT_EQ(a, &g_token);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, &g_token);
  EXPECT_EQ(g_created, 2);
  EXPECT_TRUE(log.contains("init 32x16@9->@6"));
  zv_media_frame* sys = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_NV12, 32, 16), nullptr);
  // A frame in system memory has no device context to store the converter in, so the request
  // yields null.
  EXPECT_EQ(zv_create_convert_context_if_needed(sys, create_conv, destroy_conv, 1, 1, 9, 6), nullptr);
  zv_media_frame_unref(sys);
  zv_media_frame_unref(f);
  EXPECT_EQ(g_destroyed, 0);  // the frame's reference kept the context until here
  zv_device_context_unref(ctx);
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_TRUE(log.contains("uninit 64x16@9->@6"));
  EXPECT_EQ(standin.live(), 0);
}

// A pattern that differs per plane, row and column, so a wrong pitch or plane offset shows.
uint8_t pattern(uint32_t plane, uint32_t x, uint32_t y, uint32_t seed) {
  // The sum wraps at 256. With seed 1, plane 0 gives 8 at column 1 of row 0, and plane 1 starts at
  // 102. A slip of one column changes a byte by 7 and of one row by 13, and two frames with
  // neighbouring seeds differ in every byte.
  return static_cast<uint8_t>(x * 7 + y * 13 + plane * 101 + seed);
}

// row_bytes is the picture width in bytes per plane, not the line size, so padding at the end of a
// row is left untouched. It has two entries, so the frame may have at most two planes. The
// function returns void because ASSERT macros need that.
void write_pattern(zv_media_frame* f, uint32_t row_bytes[2], uint32_t seed) {
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE), ZV_OK);
  for (uint32_t p = 0; p < v.planes; ++p)
    for (uint32_t y = 0; y < v.rows[p]; ++y)
      for (uint32_t x = 0; x < row_bytes[p]; ++x) v.data[p][y * v.linesize[p] + x] = pattern(p, x, y, seed);
  ASSERT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE), ZV_OK);
}

void expect_pattern(zv_media_frame* f, uint32_t row_bytes[2], uint32_t seed) {
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), ZV_OK);
  // Mismatches are counted and reported once, so a wrong pitch gives one failure with a number
  // instead of thousands of lines.
  long bad = 0;
  for (uint32_t p = 0; p < v.planes; ++p)
    for (uint32_t y = 0; y < v.rows[p]; ++y)
      for (uint32_t x = 0; x < row_bytes[p]; ++x)
        bad += v.data[p][y * v.linesize[p] + x] != pattern(p, x, y, seed);
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_READ), ZV_OK);
}

TEST(D3D11Frame, WriteThenReadBackThroughStagingWithWidePitch) {
  D3D11StandIn standin;
  // row_bytes follows from the format. NV12 at width 100 has 100 luma bytes and 50 two-byte chroma
  // pairs, so 100 in both planes. ARGB at width 70 takes 70 * 4 = 280 bytes and has no second
  // plane, hence the 0.
  struct Case {
    zv_pixel_format format;
    uint32_t w, h, planes;
    uint32_t row_bytes[2];
  } cases[] = {
      {ZV_PIX_FMT_NV12, 100, 50, 2, {100, 100}},
      {ZV_PIX_FMT_ARGB, 70, 9, 1, {280, 0}},
  };
  zv_device_context* ctx = new_context();
  for (Case& c : cases) {
    SCOPED_TRACE(c.format);
    zv_media_frame* a = zv_video_frame_alloc_hw(ctx, video_desc(c.format, c.w, c.h), nullptr);
    zv_media_frame* b = zv_video_frame_alloc_hw(ctx, video_desc(c.format, c.w, c.h), nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->memory_type, (uint32_t)ZV_MEMORY_D3D11);
    EXPECT_NE(zv_video_frame_get_texture(ZV_DEVICE_TYPE_D3D11, a),
              zv_video_frame_get_texture(ZV_DEVICE_TYPE_D3D11, b));
    EXPECT_EQ(zv_video_frame_get_shared_handle(ZV_DEVICE_TYPE_D3D11, a), 0u);
    // Both frames are written before either is read back. Checking one at a time would not show a
    // write to b landing in the storage of a.
    write_pattern(a, c.row_bytes, 1);
    write_pattern(b, c.row_bytes, 2);
    expect_pattern(a, c.row_bytes, 1);  // b did not overwrite a
    expect_pattern(b, c.row_bytes, 2);

    zv_frame_buffer v;
    ASSERT_EQ(zv_media_frame_map(a, &v, ZV_FRAME_MAP_READ), ZV_OK);
    EXPECT_EQ(v.planes, c.planes);
    EXPECT_GT(v.linesize[0], c.row_bytes[0]);  // the stand-in pads rows to 256 bytes
    EXPECT_EQ(v.rows[0], c.h);
    if (c.planes == 2) {
      // The second plane starts after all luma rows, padding included, so its offset uses the line
      // size and not the width. For the 100x50 case that is 50 full lines, followed by 25 chroma
      // rows.
      EXPECT_EQ(v.data[1], v.data[0] + v.linesize[0] * c.h);
      EXPECT_EQ(v.linesize[1], v.linesize[0]);
      EXPECT_EQ(v.rows[1], c.h / 2);
      EXPECT_NE(zv_d3d11_frame_get_srv(a, 1), nullptr);
    }
    zv_media_frame_unmap(a, ZV_FRAME_MAP_READ);
    EXPECT_NE(zv_d3d11_frame_get_srv(a, 0), nullptr);

    // A read-and-write map sees the picture and keeps what it changes.
    ASSERT_EQ(zv_media_frame_map(a, &v, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE), ZV_OK);
    // Seed 1 makes this byte 8. Any other value means the map was not filled from the texture
    // before being handed out.
    EXPECT_EQ(v.data[0][1], pattern(0, 1, 0, 1));
    v.data[0][0] = 0xEE;
    zv_media_frame_unmap(a, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE);
    // A write-only map that touches one byte leaves the rest of the picture alone.
    ASSERT_EQ(zv_media_frame_map(b, &v, ZV_FRAME_MAP_WRITE), ZV_OK);
    v.data[0][0] = 0xDD;
    zv_media_frame_unmap(b, ZV_FRAME_MAP_WRITE);
    // The frame is mapped again because the bytes have to make the trip to the texture and back.
    // Looking at the old pointers would only show the mapped memory.
    ASSERT_EQ(zv_media_frame_map(b, &v, ZV_FRAME_MAP_READ), ZV_OK);
    EXPECT_EQ(v.data[0][0], 0xDD);
    // This neighbour was not touched by the write-only map, so it must still hold 9 from seed 2.
    EXPECT_EQ(v.data[0][1], pattern(0, 1, 0, 2));
    zv_media_frame_unmap(b, ZV_FRAME_MAP_READ);
    ASSERT_EQ(zv_media_frame_map(a, &v, ZV_FRAME_MAP_READ), ZV_OK);
    // The change to a is read only after b has been mapped twice, which also shows that work on b
    // did not disturb it.
    EXPECT_EQ(v.data[0][0], 0xEE);
    zv_media_frame_unmap(a, ZV_FRAME_MAP_READ);
    zv_media_frame_unref(a);
    zv_media_frame_unref(b);
  }
  zv_device_context_unref(ctx);
  EXPECT_EQ(standin.live(), 0);
}

TEST(D3D11Frame, RefusalsAreLogged) {
  D3D11StandIn standin;
  zv_device_context* ctx = new_context();
  {
    // Each refusal gets its own capture, so a line logged by an earlier step cannot satisfy a
    // later check.
    BaseLogCapture log;
    EXPECT_EQ(zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_I420, 16, 16), nullptr), nullptr);
    EXPECT_TRUE(log.contains("unsupport format 6"));
  }
  {
    BaseLogCapture log;
    standin.fail_next("CreateTexture2D", E_OUTOFMEMORY);
    EXPECT_EQ(zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 16, 16), nullptr), nullptr);
    EXPECT_TRUE(log.contains("create texture error 0x8007000E 16x16"));
  }
  {
    BaseLogCapture log;
    standin.fail_next("CreateShaderResourceView", E_INVALIDARG);
    EXPECT_EQ(zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 16, 16), nullptr), nullptr);
    EXPECT_TRUE(log.contains("create shader resource view error 0x80070057"));
  }
  zv_video_frame_desc crop = video_desc(ZV_PIX_FMT_NV12, 16, 16);
  // A left crop of 16 on a picture 16 wide leaves no visible column, so allocation must fail.
  crop.crop_left = 16;
  EXPECT_EQ(zv_video_frame_alloc_hw(ctx, crop, nullptr), nullptr);

  zv_media_frame* f = zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 16, 16), nullptr);
  ASSERT_NE(f, nullptr);
  zv_frame_buffer v;
  {
    BaseLogCapture log;
    EXPECT_EQ(zv_media_frame_map(f, &v, 0), ZV_EFAIL);  // neither read nor write
    EXPECT_TRUE(log.contains("map failed 80070057"));
    // A refused map must not count as a map, or the frame would look mapped with no unmap to
    // balance it.
    EXPECT_EQ(zv_media_frame_map_count(f), 0);
    standin.fail_next("Map", E_OUTOFMEMORY);
    EXPECT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), ZV_EFAIL);
    // Map errors are logged in lower-case hex without a prefix, while the creation errors above
    // use upper case with 0x. The expected strings have to follow each style.
    EXPECT_TRUE(log.contains("map failed 8007000e"));
  }
  // A new size replaces the staging texture; the older frame keeps its own and still maps.
  zv_media_frame* big = zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 1920, 1080), nullptr);
  zv_media_frame* small = zv_video_frame_alloc_hw(ctx, video_desc(ZV_PIX_FMT_NV12, 1280, 720), nullptr);
  ASSERT_TRUE(big && small);
  // big is mapped after small was created. If it used the staging texture made for 1280x720, it
  // would report 720 rows here instead of 1080.
  ASSERT_EQ(zv_media_frame_map(big, &v, ZV_FRAME_MAP_READ), ZV_OK);
  EXPECT_EQ(v.rows[0], 1080u);
  EXPECT_GE(v.linesize[0], 1920u);
  zv_media_frame_unmap(big, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(big);
  zv_media_frame_unref(small);
  zv_media_frame_unref(f);
  zv_device_context_unref(ctx);
  EXPECT_EQ(standin.live(), 0);
}

TEST(D3D11Frame, DevicePoolHandsOutFramesWithTheirOwnTextures) {
  D3D11StandIn standin;
  zv_device_context* ctx = new_context();
  zv_media_frame_pool* pool = zv_video_frame_pool_create_hw(ctx, 2, video_desc(ZV_PIX_FMT_NV12, 64, 32));
  ASSERT_NE(pool, nullptr);
  zv_media_frame* a = zv_media_frame_pool_get(pool);
  zv_media_frame* b = zv_media_frame_pool_get(pool);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->memory_type, (uint32_t)ZV_MEMORY_D3D11);
  // For NV12 both planes have as many bytes per row as the picture is wide, here 64.
  uint32_t rows[2] = {64, 64};
  write_pattern(a, rows, 3);
  write_pattern(b, rows, 4);
  expect_pattern(a, rows, 3);
  zv_media_frame_unref(a);
  zv_media_frame_unref(b);
  zv_media_frame* again = zv_media_frame_pool_get(pool);
  // b was returned last and comes out first, so the pool reuses its most recently freed frame.
  // This check depends on the order of the two unrefs above.
  EXPECT_EQ(again, b);
  zv_media_frame_unref(again);
  zv_media_frame_pool_release(pool);
  // A transparent descriptor: device frames have no extra alpha plane, and still come back.
  zv_video_frame_desc t = video_desc(ZV_PIX_FMT_NV12, 64, 32);
  t.transparent = 1;
  pool = zv_video_frame_pool_create_hw(ctx, 1, t);
  zv_media_frame* f = zv_media_frame_pool_get(pool);
  ASSERT_NE(f, nullptr);
  zv_media_frame_unref(f);
  zv_media_frame_pool_stats st{};
  // A free count of 1 after the unref proves that the frame went back into the pool instead of
  // being thrown away as unfit for the descriptor.
  ASSERT_EQ(zv_media_frame_pool_get_stats(pool, &st), 0);
  EXPECT_EQ(st.free_count, 1u);
  zv_media_frame_pool_release(pool);
  zv_device_context_unref(ctx);
  EXPECT_EQ(standin.live(), 0);
}

// ---- textures shared by another process ----

constexpr uint32_t kW = 64, kH = 32;

std::vector<uint8_t> nv12_pattern(uint32_t pitch) {
  // NV12 needs one and a half times the luma rows: 32 of luma and 16 of interleaved chroma, 48 in
  // all. Bytes between kW and the pitch stay 0.
  std::vector<uint8_t> px(static_cast<size_t>(pitch) * kH * 3 / 2);
  // y runs on through the chroma rows instead of restarting at 0 as in write_pattern, so the first
  // chroma byte is 32 * 13 + 101 + 9 = 526, which wraps to 14. Such a picture must be compared
  // with this function's output, not with expect_pattern.
  for (uint32_t y = 0; y < kH * 3 / 2; ++y)
    for (uint32_t x = 0; x < kW; ++x) px[y * pitch + x] = pattern(y >= kH, x, y, 9);
  return px;
}

// The peer: makes a shared NV12 texture holding the pattern, sends its handle, and keeps it
// alive until told to go.
[[noreturn]] void run_peer(int handle_fd, int go_fd) {
  void* lib = dlopen(D3D11StandIn::path().c_str(), RTLD_NOW);
  auto create = lib ? reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(dlsym(lib, "D3D11CreateDevice")) : nullptr;
  ID3D11Device* dev = nullptr;
  // Each stage that can fail has its own exit code: 2 for the device, 3 for the texture or handle,
  // 4 for sending, 5 for waiting. finish() passes the code on, so a failed test tells where the
  // peer stopped.
  if (!create || create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                        D3D11_SDK_VERSION, &dev, nullptr, nullptr) != S_OK)
    _exit(2);
  D3D11_TEXTURE2D_DESC d{};
  d.Width = kW;
  d.Height = kH;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_NV12;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  // Without the shared flag the texture has no handle for GetSharedHandle to return.
  d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  std::vector<uint8_t> px = nv12_pattern(kW);
  // The source rows are packed, so the pitch equals the width. The last value is a depth pitch,
  // which a 2D texture does not use.
  D3D11_SUBRESOURCE_DATA init{px.data(), kW, 0};
  ID3D11Texture2D* tex = nullptr;
  IDXGIResource* res = nullptr;
  HANDLE h = nullptr;
  if (dev->CreateTexture2D(&d, &init, &tex) != S_OK ||
      tex->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&res)) != S_OK ||
      res->GetSharedHandle(&h) != S_OK)
    _exit(3);
  const uint64_t handle = reinterpret_cast<uint64_t>(h);
  if (write(handle_fd, &handle, sizeof handle) != sizeof handle) _exit(4);
  char go;
  // Blocks until the parent sends its byte, which keeps the texture alive while the parent opens
  // and reads it. If the parent goes away, the read returns 0 and the peer leaves with 5.
  if (read(go_fd, &go, 1) != 1) _exit(5);
  res->Release();
  tex->Release();
  dev->Release();
  // _exit skips the exit handlers and buffered output inherited from the test process through
  // fork, which must run only in the parent.
  _exit(0);
}

// Forks in its constructor and returns once the handle has arrived. A handle of 0 means the peer
// could not be set up, so tests check it before use. finish() ends the peer and may be called only
// once, since it closes the pipe.
struct Peer {
  pid_t pid = -1;
  int to_peer = -1;
  uint64_t handle = 0;
  Peer() {
    int hp[2], gp[2];
    if (pipe(hp) != 0 || pipe(gp) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(hp[0]);
      // The child gives up its copy of the write end. If it kept it, its own wait for the go byte
      // could never see end of file.
      close(gp[1]);
      run_peer(hp[1], gp[0]);
    }
    // The parent must close its copy of the write end before reading. Otherwise a peer that dies
    // early would leave the read below waiting forever instead of returning short.
    close(hp[1]);
    close(gp[0]);
    to_peer = gp[1];
    if (read(hp[0], &handle, sizeof handle) != sizeof handle) handle = 0;
    close(hp[0]);
  }
  // Returns the peer's exit code, 0 for an orderly end, or -1 if the byte could not be sent or the
  // peer was killed by a signal.
  int finish() {
    char go = 1;
    if (write(to_peer, &go, 1) != 1) return -1;
    close(to_peer);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string shm_path(uint64_t handle) {
  char buf[96];
  snprintf(buf, sizeof buf, "/dev/shm/zvd3d-%u-%llx", static_cast<unsigned>(getuid()),
           static_cast<unsigned long long>(handle));
  return buf;
}

TEST(D3D11Shared, FrameOpenedFromAnotherProcessMatchesItsPattern) {
  D3D11StandIn standin;
  Peer peer;
  ASSERT_NE(peer.handle, 0u);
  struct stat st;
  ASSERT_EQ(stat(shm_path(peer.handle).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner only

  zv_device_context* ctx = new_context();
  zv_media_frame* f = zv_video_frame_open_shared(ctx, peer.handle, video_desc(ZV_PIX_FMT_NV12, kW, kH));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zv_video_frame_get_shared_handle(ZV_DEVICE_TYPE_D3D11, f), peer.handle);
  // The same handle again: a new frame over the cached texture.
  zv_media_frame* g = zv_video_frame_open_shared(ctx, peer.handle, video_desc(ZV_PIX_FMT_NV12, kW, kH));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(zv_video_frame_get_texture(ZV_DEVICE_TYPE_D3D11, f),
            zv_video_frame_get_texture(ZV_DEVICE_TYPE_D3D11, g));
  // Two frames but one open: the second request was served from the context's cache.
  EXPECT_EQ(standin.stats().shared_opened, 1);

  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), ZV_OK);
  // Both pictures are converted to packed I420 so that row padding drops out and whole vectors can
  // be compared. At 64x32 that is 3072 bytes, with U starting at 2048 and V at 2560.
  std::vector<uint8_t> got(kW * kH * 3 / 2), want(kW * kH * 3 / 2);
  std::vector<uint8_t> px = nv12_pattern(kW);
  libyuv::NV12ToI420(v.data[0], v.linesize[0], v.data[1], v.linesize[1], got.data(), kW,
                     got.data() + kW * kH, kW / 2, got.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  libyuv::NV12ToI420(px.data(), kW, px.data() + kW * kH, kW, want.data(), kW,
                     want.data() + kW * kH, kW / 2, want.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
  EXPECT_EQ(got, want);
  zv_media_frame_unref(g);
  zv_media_frame_unref(f);
  zv_device_context_unref(ctx);
  // The peer is told to finish only after this side has let go of its frames and context. The
  // check that the object is gone must follow, because the peer removes it while shutting down.
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_NE(access(shm_path(peer.handle).c_str(), F_OK), 0);  // the creator removed it
  EXPECT_EQ(standin.live(), 0);
}

TEST(D3D11Shared, LyingPeerIsRefused) {
  D3D11StandIn standin;
  Peer peer;
  ASSERT_NE(peer.handle, 0u);
  zv_device_context* ctx = new_context();
  struct Case {
    const char* name;
    zv_video_frame_desc desc;
    const char* line;
  } cases[] = {
      {"wider", video_desc(ZV_PIX_FMT_NV12, kW * 2, kH), "does not match"},
      {"taller", video_desc(ZV_PIX_FMT_NV12, kW, kH + 2), "does not match"},
      {"other format", video_desc(ZV_PIX_FMT_ARGB, kW, kH), "does not match"},
      {"crop past the picture", [] {
         zv_video_frame_desc d = video_desc(ZV_PIX_FMT_NV12, kW, kH);
         // 62 from the left and 4 from the right add up to 66, more than the 64 columns there are,
         // although size and format match the texture.
         d.crop_left = kW - 2;
         d.crop_right = 4;
         return d;
       }(), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseLogCapture log;
    EXPECT_EQ(zv_video_frame_open_shared(ctx, peer.handle, c.desc), nullptr);
    EXPECT_TRUE(log.contains(c.line));
  }
  // A peer's descriptor asking for an extra alpha plane gets none.
  zv_video_frame_desc alpha = video_desc(ZV_PIX_FMT_NV12, kW, kH);
  alpha.transparent = 1;
  alpha.ext_alpha = 1;
  // This open uses the same context and handle as the refusals above, so it also shows that a
  // refused descriptor does not spoil later valid ones.
  zv_media_frame* f = zv_video_frame_open_shared(ctx, peer.handle, alpha);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->desc.video.ext_alpha, 0);
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), ZV_OK);
  EXPECT_EQ(v.planes, 2);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(f);
  EXPECT_EQ(peer.finish(), 0);

  // A shared object whose header promises more than it holds, and unknown handles.
  const uint64_t fake = (static_cast<uint64_t>(getpid()) << 32) | 0xFFFFFFu;
  char name[96];
  snprintf(name, sizeof name, "/zvd3d-%u-%llx", static_cast<unsigned>(getuid()),
           static_cast<unsigned long long>(fake));
  // O_EXCL makes a leftover object of the same name fail the test at once instead of being reused
  // with old contents.
  const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // Six 32-bit fields fill 24 bytes, so the 64-bit ones follow without padding and the header
  // takes 40. It claims 2048 * 1080 = 2211840 bytes of luma and 3317760 in total.
  struct {
    uint32_t magic, width, height, format, row_pitch, reserved;
    uint64_t plane1_offset, total;
  } hdr = {0x5a564431, 1920, 1080, DXGI_FORMAT_NV12, 2048, 0, 2048ull * 1080, 2048ull * 1080 * 3 / 2};
  ASSERT_EQ(write(fd, &hdr, sizeof hdr), (ssize_t)sizeof hdr);
  // The object really ends 4096 bytes after the header. An open that believed the header would
  // reach far beyond the end of the mapping's backing.
  ASSERT_EQ(ftruncate(fd, sizeof hdr + 4096), 0);
  close(fd);
  for (uint64_t h : {fake, fake + 1}) {
    BaseLogCapture log;
    EXPECT_EQ(zv_video_frame_open_shared(ctx, h, video_desc(ZV_PIX_FMT_NV12, 1920, 1080)), nullptr);
    EXPECT_TRUE(log.contains("open shared resource failed 80070057"));
  }
  EXPECT_EQ(zv_video_frame_open_shared(ctx, 0, video_desc(ZV_PIX_FMT_NV12, 1920, 1080)), nullptr);
  // No creator stands behind this object, so the test has to remove the name itself.
  shm_unlink(name);
  zv_device_context_unref(ctx);
  EXPECT_EQ(standin.live(), 0);
}

TEST(D3D11Shared, SeventeenthHandleReplacesTheFirstCacheEntry) {
  D3D11StandIn standin;
  zv_device_context* maker = new_context();  // stands in for the peer, in this process
  zv_media_frame* maker_frame = zv_video_frame_alloc_hw(maker, video_desc(ZV_PIX_FMT_ARGB, 4, 4), nullptr);
  auto* dev = static_cast<ID3D11Device*>(zv_d3d11_frame_get_device(maker_frame));
  ASSERT_NE(dev, nullptr);
  std::vector<ID3D11Texture2D*> textures;
  std::vector<uint64_t> handles;
  for (int i = 0; i < 17; ++i) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = 8;
    d.Height = 8;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    ID3D11Texture2D* t = nullptr;
    ASSERT_EQ(dev->CreateTexture2D(&d, nullptr, &t), S_OK);
    IDXGIResource* r = nullptr;
    ASSERT_EQ(t->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&r)), S_OK);
    HANDLE h;
    r->GetSharedHandle(&h);
    r->Release();
    // The textures are kept until the end of the test, because a handle is good only while its
    // texture lives.
    textures.push_back(t);
    handles.push_back(reinterpret_cast<uint64_t>(h));
  }
  zv_device_context* ctx = new_context();
  zv_media_frame* first = zv_video_frame_open_shared(ctx, handles[0], video_desc(ZV_PIX_FMT_ARGB, 8, 8));
  ASSERT_NE(first, nullptr);
  BaseLogCapture log;
  // With the first handle already cached, rounds 1 to 15 bring the cache to 16 entries and round
  // 16 overflows it. Each frame is dropped at once, so it is the cache and not open frames that
  // fills up.
  for (int i = 1; i < 17; ++i) {
    zv_media_frame* f = zv_video_frame_open_shared(ctx, handles[i], video_desc(ZV_PIX_FMT_ARGB, 8, 8));
    ASSERT_NE(f, nullptr);
    zv_media_frame_unref(f);
  }
  EXPECT_TRUE(log.contains("cache full"));
  zv_frame_buffer v;
  // The cache entry behind first has been replaced by now, so mapping works only if the frame
  // itself holds what it needs.
  EXPECT_EQ(zv_media_frame_map(first, &v, ZV_FRAME_MAP_READ), ZV_OK);  // its own references
  zv_media_frame_unmap(first, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(first);
  zv_device_context_unref(ctx);
  for (auto* t : textures) t->Release();
  zv_media_frame_unref(maker_frame);
  zv_device_context_unref(maker);
  EXPECT_EQ(standin.live(), 0);
}

}  // namespace
