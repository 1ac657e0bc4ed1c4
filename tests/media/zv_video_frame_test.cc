// Video frames: allocation, wrapping caller memory, mapping with crops and rects, the crop
// operations, the locked colour accessors and the descriptor and size helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"
#include "support/frame_util.h"

using namespace carvo_test;

namespace {

using VideoFrame = NoLeakTest;

// Returns the plane layout after the map has already been released. The tests may go on using the
// pointers because these frames live in system memory whose planes do not move, but only until the
// frame is unreferenced. EXPECT is used because gtest's ASSERT needs a function that returns void.
zv_frame_buffer map_full(zv_media_frame* f) {
  zv_frame_buffer v;
  EXPECT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), 0);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  return v;
}

TEST_F(VideoFrame, AllocationLaysOutPlanesInOneAlignedBlock) {
  // The last argument makes the frame transparent. I420 has no alpha of its own, so a fourth plane
  // of full size is added.
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 640, 480, 1), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, ZV_MEDIA_TYPE_VIDEO);
  EXPECT_EQ(f->owns_memory, 1);
  EXPECT_EQ(f->memory_type, ZV_MEMORY_SYSTEM);
  EXPECT_EQ(f->desc.video.ext_alpha, 1);
  // Allocation fills in the fields the caller left at 0: colour range 1 at bit 12 and colour
  // matrix 5 at bit 14.
  EXPECT_EQ(f->desc.video.format, ZV_PIX_FMT_I420 | (1u << 12) | (5u << 14));  // normalised
  const zv_frame_buffer v = map_full(f);
  ASSERT_EQ(v.planes, 4);
  const uint32_t want_ls[] = {640, 320, 320, 640}, want_rows[] = {480, 240, 240, 480};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v.linesize[i], want_ls[i]) << i;
    EXPECT_EQ(v.rows[i], want_rows[i]) << i;
    if (i > 0) {
      // Planes follow each other without gaps. The first takes 640 * 480 = 307200 bytes, so the
      // others begin at 307200, 384000 and 460800.
      EXPECT_EQ(v.data[i], v.data[i - 1] + v.linesize[i - 1] * v.rows[i - 1]) << i;
    }
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data[0]) % 32, 0u);
  // The factor 5 / 2 adds up one luma plane, two quarter-size chroma planes and one alpha plane:
  // 768000 bytes written in a single run, which relies on the gapless layout checked above.
  memset(v.data[0], 1, 640 * 480 * 5 / 2);  // every plane is writable memory
  memset(v.data[3], 2, 640 * 480);
  zv_media_frame_unref(f);

  // A format with its own alpha gets no extra plane, whatever ext_alpha the caller set.
  zv_video_frame_desc argb = video_desc(ZV_PIX_FMT_ARGB, 640, 480, 1);
  argb.ext_alpha = 1;
  f = zv_video_frame_alloc(argb, nullptr);
  EXPECT_EQ(f->desc.video.ext_alpha, 0);
  EXPECT_EQ(map_full(f).planes, 1);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, AllocationCarriesRotationAndFlip) {
  zv_video_frame_desc d = video_desc(ZV_PIX_FMT_NV12, 64, 32);
  d.rotation = 3;
  d.flip = 1;
  // The third argument is the alignment. A 64-pixel NV12 chroma row holds 32 pairs of two bytes,
  // which is 64 bytes already, so the line size checked below needs no padding.
  zv_media_frame* f = zv_video_frame_alloc_aligned(d, nullptr, 64);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->desc.video.rotation, 3u);
  EXPECT_EQ(f->desc.video.flip, 1u);
  EXPECT_EQ(map_full(f).linesize[1], 64u);
  zv_media_frame_unref(f);
}

// Every refusal must return null. The ARGB picture of 65536 x 16385 needs 4295229440 bytes, which
// cut to 32 bits leaves 262144, the size of a single row; a block of that size would be overrun by
// the second row.
TEST_F(VideoFrame, AllocationRefusals) {
  // The capture has to exist before the refused call, or the message would be missed.
  BaseLogCapture log;
  EXPECT_EQ(zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 0, 480), nullptr), nullptr);
  EXPECT_TRUE(log.contains("video frame alloc error, w=0 h=480"));
  EXPECT_EQ(zv_video_frame_alloc(video_desc(47, 16, 16), nullptr), nullptr);
  // A picture whose size cannot be held in 32 bits is refused, not wrapped to a small block.
  EXPECT_EQ(zv_video_frame_alloc(video_desc(ZV_PIX_FMT_ARGB, 65536, 16385), nullptr), nullptr);
  zv_video_frame_desc crop = video_desc(ZV_PIX_FMT_I420, 16, 16);
  // 8 + 8 equals the width of 16, so no visible column would be left.
  crop.crop_left = 8;
  crop.crop_right = 8;
  EXPECT_EQ(zv_video_frame_alloc(crop, nullptr), nullptr);
  // 0xFFFFFFF8 + 0x10 wraps to 8, which is below the width of 16 and would look like a valid crop
  // if the sum were taken in 32 bits.
  crop.crop_left = 0xFFFFFFF8u;  // sum wraps in 32 bits
  crop.crop_right = 0x10;
  EXPECT_EQ(zv_video_frame_alloc(crop, nullptr), nullptr);
  // A frame built from the caller's own callbacks goes through the same crop check. The release
  // callback is empty because crop lives on the stack.
  EXPECT_EQ(zv_video_frame_create_custom(crop, &crop, [](void*) {}, zv_media_frame_default_map,
                                         zv_media_frame_default_unmap),
            nullptr);
}

TEST_F(VideoFrame, HeaderInCallerMemory) {
  // The header comes from zv_mallocz because the default release frees it together with the
  // planes; a header on the stack could not be passed here.
  zv_media_frame* mem = static_cast<zv_media_frame*>(zv_mallocz(sizeof(zv_media_frame)));
  EXPECT_EQ(zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 8, 8), mem), mem);
  zv_media_frame_unref(mem);  // the default release frees the header too
  zv_media_frame* keep = static_cast<zv_media_frame*>(zv_mallocz(sizeof(zv_media_frame)));
  // A width of 0 is refused. Ownership passes to the frame on success alone, so the caller frees
  // the header exactly once in either case.
  EXPECT_EQ(zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 0, 8), keep), nullptr);
  zv_free(keep);  // a refused header stays its owner's
}

TEST_F(VideoFrame, WrapBufferNeedsTheExactSizeAndNeverFreesCallerMemory) {
  // I420 at 4x4 needs 16 + 4 + 4 = 24 bytes. The block has one byte more, so that both 25 and 23
  // can be offered as wrong sizes.
  std::vector<uint8_t> block(25, 7);
  EXPECT_EQ(zv_video_frame_wrap_buffer(ZV_PIX_FMT_I420, 4, 4, block.data(), 25), nullptr);
  EXPECT_EQ(zv_video_frame_wrap_buffer(ZV_PIX_FMT_I420, 4, 4, block.data(), 23), nullptr);
  EXPECT_EQ(zv_video_frame_wrap_buffer(ZV_PIX_FMT_I420, 4, 4, nullptr, 24), nullptr);
  zv_media_frame* f = zv_video_frame_wrap_buffer(ZV_PIX_FMT_I420, 4, 4, block.data(), 24);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->owns_memory, 0);
  const zv_frame_buffer v = map_full(f);
  EXPECT_EQ(v.data[0], block.data());
  // The chroma planes follow the 16 luma bytes, the first at 16 and the second 4 bytes later at
  // 20.
  EXPECT_EQ(v.data[1], block.data() + 16);
  EXPECT_EQ(v.data[2], block.data() + 20);
  zv_media_frame_unref(f);
  // Byte 23 is the last one the frame covered. It still holds 7 after the unref, so the memory was
  // neither freed nor overwritten.
  EXPECT_EQ(block[23], 7);

  // Format 0 is plain ARGB and wraps like any other.
  f = zv_video_frame_wrap_buffer(ZV_PIX_FMT_ARGB, 2, 3, block.data(), 24);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->desc.video.format, 0u);
  zv_media_frame_unref(f);

  // Transparent without an alpha channel needs the extra plane too.
  std::vector<uint8_t> alpha(4 * 4 + 8 + 16);
  f = zv_video_frame_wrap_buffer_ex(ZV_PIX_FMT_I420, 4, 4, 1, 1, alpha.data(), 40);
  ASSERT_NE(f, nullptr);
  // Alpha starts after 16 luma and 8 chroma bytes and takes another 16, which makes up the 40
  // bytes passed in.
  EXPECT_EQ(map_full(f).data[3], alpha.data() + 24);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, WrapPlanesChecksEveryPlaneAndKeepsTheFormat) {
  // Four separate blocks for an 8x8 picture, so the planes have no fixed distance between them and
  // each pointer must be taken over on its own.
  std::vector<uint8_t> y(64), u(16), v(16), a(64);
  uint8_t* planes[] = {y.data(), u.data(), v.data(), a.data()};
  uint32_t ls[] = {8, 4, 4, 8};
  zv_media_frame* f = zv_video_frame_wrap_planes(ZV_PIX_FMT_I420, 8, 8, planes, ls);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->desc.video.format, static_cast<uint32_t>(ZV_PIX_FMT_I420));  // not normalised
  zv_frame_buffer view = map_full(f);
  // The arrays carry four entries, but an opaque I420 frame takes three and leaves the alpha entry
  // alone.
  EXPECT_EQ(view.planes, 3);
  EXPECT_EQ(view.data[2], v.data());
  EXPECT_EQ(view.rows[1], 4u);
  zv_media_frame_unref(f);

  // A luma row of 8 pixels needs 8 bytes, so a line size of 7 would make rows overlap.
  uint32_t narrow[] = {7, 4, 4, 8};
  EXPECT_EQ(zv_video_frame_wrap_planes(ZV_PIX_FMT_I420, 8, 8, planes, narrow), nullptr);
  // The chroma row needs 8 / 2 = 4 bytes. Luma is wide enough here, so the refusal shows that
  // later planes are checked too.
  uint32_t narrow_chroma[] = {8, 3, 4, 8};
  EXPECT_EQ(zv_video_frame_wrap_planes(ZV_PIX_FMT_I420, 8, 8, planes, narrow_chroma), nullptr);
  uint8_t* missing[] = {y.data(), u.data(), nullptr, nullptr};
  EXPECT_EQ(zv_video_frame_wrap_planes(ZV_PIX_FMT_I420, 8, 8, missing, ls), nullptr);
  // The alpha plane of a transparent frame needs only a pointer and a non-zero line size.
  uint32_t alpha_ls[] = {8, 4, 4, 1};
  f = zv_video_frame_wrap_planes_ex(ZV_PIX_FMT_I420, 8, 8, 1, planes, alpha_ls);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(map_full(f).planes, 4);
  zv_media_frame_unref(f);
  // The line sizes are the ones accepted above; what causes the refusal is the null pointers in
  // missing.
  EXPECT_EQ(zv_video_frame_wrap_planes_ex(ZV_PIX_FMT_I420, 8, 8, 1, missing, alpha_ls), nullptr);
}

TEST_F(VideoFrame, WrapPacked) {
  // Ten ARGB pixels of 4 bytes make a row of 40, and there are three rows.
  std::vector<uint8_t> px(40 * 3);
  zv_media_frame* f = zv_video_frame_wrap_packed(ZV_PIX_FMT_ARGB, 10, 3, 40, px.data());
  ASSERT_NE(f, nullptr);
  const zv_frame_buffer v = map_full(f);
  EXPECT_EQ(v.linesize[0], 40u);
  EXPECT_EQ(v.rows[0], 3u);
  zv_media_frame_unref(f);
  // I420 has several planes, so one pointer and one line size cannot describe it.
  EXPECT_EQ(zv_video_frame_wrap_packed(ZV_PIX_FMT_I420, 10, 3, 40, px.data()), nullptr);
  // One byte short of the 40 a row needs.
  EXPECT_EQ(zv_video_frame_wrap_packed(ZV_PIX_FMT_ARGB, 10, 3, 39, px.data()), nullptr);
  EXPECT_EQ(zv_video_frame_wrap_packed(ZV_PIX_FMT_ARGB, 10, 3, 40, nullptr), nullptr);
}

// ---- cropped maps ----

struct CropCase {
  // Becomes the end of the gtest name, so it must be unique and keep to letters, digits and
  // underscores.
  const char* name;
  zv_pixel_format format;
  uint32_t w, h;
  uint8_t transparent;
  // Margins in pixels of the full picture, counted inwards from each edge. They are not the
  // coordinates of a rectangle.
  uint32_t left, top, right, bottom;
  std::vector<int64_t> offsets;  // per plane, from the uncropped view
  // Rows left in each plane once the top and bottom margins are gone. The list needs one entry for
  // each entry in offsets.
  std::vector<uint32_t> rows;
};

// WithParamInterface adds the parameter to the existing VideoFrame fixture. TestWithParam would
// bring in a second ::testing::Test base.
class CroppedMap : public VideoFrame, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CroppedMap, MovesEachPlaneByItsSubsampledMargins) {
  const CropCase& c = GetParam();
  zv_video_frame_desc d = video_desc(c.format, c.w, c.h, c.transparent);
  d.crop_left = c.left;
  d.crop_top = c.top;
  d.crop_right = c.right;
  d.crop_bottom = c.bottom;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  ASSERT_NE(f, nullptr);
  // The plain map ignores the crop, so it serves as the origin from which the cropped pointers are
  // measured.
  const zv_frame_buffer full = map_full(f);
  zv_frame_buffer v;
  ASSERT_EQ(zv_video_frame_map_cropped(f, &v, ZV_FRAME_MAP_READ), 0);
  // The number of offsets is also the expected number of planes. This is an ASSERT because the
  // loop below indexes the view by that number.
  ASSERT_EQ(v.planes, c.offsets.size());
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    EXPECT_EQ(v.data[i] - full.data[i], c.offsets[i]) << "plane " << i;
    EXPECT_EQ(v.rows[i], c.rows[i]) << "plane " << i;
    // A cropped view still walks the original rows, so the line size must stay that of the full
    // picture.
    EXPECT_EQ(v.linesize[i], full.linesize[i]) << "plane " << i;
  }
  EXPECT_EQ(zv_video_frame_unmap(f, ZV_FRAME_MAP_READ), 0);
  zv_media_frame_unref(f);
}

// Offsets are rows skipped times line size plus bytes skipped. With margins of 4 left and 6 top,
// I420 luma moves by 6 * 64 + 4 and chroma by 3 * 32 + 2; rows shrink to 32 - 6 - 2 = 24 and 12.
// An odd margin of 1 halves to 0, so chroma stays put, while its rows round up from 31 / 2 to 16.
// NV12 skips 3 chroma pairs, 6 bytes, for 6 pixels, and I010 skips 4 bytes for 2 samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, CroppedMap,
    ::testing::Values(
        CropCase{"i420_even_crop", ZV_PIX_FMT_I420, 64, 32, 0, 2, 2, 0, 0, {2 * 64 + 2, 1 * 32 + 1, 1 * 32 + 1}, {30, 15, 15}},
        CropCase{"i420_odd_crop_moves_luma_only", ZV_PIX_FMT_I420, 64, 32, 0, 1, 1, 0, 0, {64 + 1, 0, 0}, {31, 16, 16}},
        CropCase{"i420_crop_on_all_sides", ZV_PIX_FMT_I420, 64, 32, 0, 4, 6, 8, 2, {6 * 64 + 4, 3 * 32 + 2, 3 * 32 + 2}, {24, 12, 12}},
        CropCase{"nv12_chroma_pairs", ZV_PIX_FMT_NV12, 64, 32, 0, 6, 4, 0, 0, {4 * 64 + 6, 2 * 64 + 6}, {28, 14}},
        CropCase{"argb_whole_pixels", ZV_PIX_FMT_ARGB, 16, 8, 0, 3, 2, 1, 1, {2 * 64 + 12}, {5}},
        CropCase{"yuy2_macropixels", ZV_PIX_FMT_YUY2, 16, 8, 0, 4, 1, 0, 0, {1 * 32 + 8}, {7}},
        CropCase{"i010_two_byte_samples", ZV_PIX_FMT_I010, 64, 32, 0, 2, 2, 0, 0, {2 * 128 + 4, 1 * 64 + 2, 1 * 64 + 2}, {30, 15, 15}},
        CropCase{"ext_alpha_plane_moves_by_whole_pixels", ZV_PIX_FMT_I420, 64, 32, 1, 2, 2, 0, 0,
                 {2 * 64 + 2, 32 + 1, 32 + 1, 2 * 64 + 2}, {30, 15, 15, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoFrame, MapRectNarrowsToAbsoluteCoordinates) {
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 64, 32), nullptr);
  const zv_frame_buffer full = map_full(f);
  // The order is left, top, right, bottom, and the last two lie just outside the area: 10 - 2
  // gives the 8 rows expected below.
  zv_rect r = {4, 2, 20, 10};
  zv_frame_buffer v;
  ASSERT_EQ(zv_video_frame_map_rect(f, &v, &r, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(v.data[0] - full.data[0], 2 * 64 + 4);
  // Chroma has half the line size, and half of both offsets: one row of 32 bytes plus 2.
  EXPECT_EQ(v.data[1] - full.data[1], 1 * 32 + 2);
  EXPECT_EQ(v.rows[0], 8u);
  zv_video_frame_unmap(f, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, MapRectRefusesRectsOutsideThePicture) {
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 64, 32), nullptr);
  const zv_rect bad[] = {
      {5, 5, 5, 5},      // empty
      {0, 0, 65, 32},    // past the right edge
      {0, 0, 64, 33},    // past the bottom
      {-2, 0, 10, 10},   // negative
      {20, 0, 10, 10},   // inverted
      {0, 0, 0, 10},     // no width
  };
  // A refused map must undo whatever it had taken: the map count is 0, the caller's reference is
  // the only one left and the lock is free. Otherwise the frame could not be released or mapped
  // again.
  for (const zv_rect& r : bad) {
    zv_frame_buffer v;
    EXPECT_EQ(zv_video_frame_map_rect(f, &v, &r, ZV_FRAME_MAP_READ), ZV_EINVAL)
        << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    EXPECT_EQ(zv_media_frame_map_count(f), 0);
    EXPECT_EQ(zv_media_frame_refcount(f), 1);
    EXPECT_TRUE(frame_unlocked(f));
  }
  zv_frame_buffer v;
  EXPECT_EQ(zv_video_frame_map_rect(f, &v, nullptr, ZV_FRAME_MAP_READ), ZV_EINVAL);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, MapCenter) {
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 1920, 1080), nullptr);
  const zv_frame_buffer full = map_full(f);
  zv_frame_buffer v;
  // The margins are (1920 - 100) / 2 = 910 and (1080 - 100) / 2 = 490, halved to 455 and 245 for
  // chroma.
  ASSERT_EQ(zv_video_frame_map_center(f, &v, 100, 100, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(v.data[0] - full.data[0], 490 * 1920 + 910);
  EXPECT_EQ(v.data[1] - full.data[1], 245 * 960 + 455);
  EXPECT_EQ(v.rows[0], 100u);
  zv_video_frame_unmap(f, ZV_FRAME_MAP_READ);
  // The margins round down to the chroma grid: (1920 - 101) / 2 = 909 becomes 908.
  ASSERT_EQ(zv_video_frame_map_center(f, &v, 101, 101, ZV_FRAME_MAP_READ), 0);
  // The top margin is treated the same way: (1080 - 101) / 2 = 489 becomes 488.
  EXPECT_EQ(v.data[0] - full.data[0], 488 * 1920 + 908);
  zv_video_frame_unmap(f, ZV_FRAME_MAP_READ);
  // An area larger than the picture gives ZV_EDATA, whereas an empty one gives ZV_EINVAL, so
  // callers can tell the two apart.
  EXPECT_EQ(zv_video_frame_map_center(f, &v, 1921, 100, ZV_FRAME_MAP_READ), ZV_EDATA);
  EXPECT_EQ(zv_video_frame_map_center(f, &v, 0, 0, ZV_FRAME_MAP_READ), ZV_EINVAL);
  EXPECT_TRUE(frame_unlocked(f));
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, MapOperationsRefuseOtherFrames) {
  // A default frame is not a video frame, so its descriptor must not be read as one. The three map
  // variants have to notice this themselves and report ZV_EINVAL, as the cropped map also does for
  // a null frame.
  zv_media_frame* f = zv_media_frame_alloc_default(nullptr);
  zv_frame_buffer v;
  zv_rect r = {0, 0, 2, 2};
  EXPECT_EQ(zv_video_frame_map_cropped(f, &v, 0), ZV_EINVAL);
  EXPECT_EQ(zv_video_frame_map_rect(f, &v, &r, 0), ZV_EINVAL);
  EXPECT_EQ(zv_video_frame_map_center(f, &v, 1, 1, 0), ZV_EINVAL);
  EXPECT_EQ(zv_video_frame_map_cropped(nullptr, &v, 0), ZV_EINVAL);
  zv_media_frame_unref(f);
}

// ---- crop operations and geometry ----

TEST_F(VideoFrame, AddCropKeepsAVisiblePixel) {
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 64, 32), nullptr);
  // For this call the rectangle holds four margins to add, not corners: 64 - 2 - 2 = 60 and 32 - 2
  // - 2 = 28.
  zv_rect m = {2, 2, 2, 2};
  EXPECT_TRUE(zv_video_frame_add_crop(f, &m));
  EXPECT_EQ(zv_video_frame_get_size(f, true), zv_size_make(60, 28));
  // With false the function returns the full picture, which no crop changes.
  EXPECT_EQ(zv_video_frame_get_size(f, false), zv_size_make(64, 32));
  zv_rect all = {30, 0, 30, 0};  // 60 visible, 60 removed
  EXPECT_FALSE(zv_video_frame_add_crop(f, &all));
  // The refused call before this one left the crop at 2, so taking 4 off the left would go below
  // 0.
  zv_rect back = {-4, 0, 0, 0};  // more than the crop holds
  EXPECT_FALSE(zv_video_frame_add_crop(f, &back));
  // Negative margins give picture back. Taking off exactly the 2 that are there is allowed and
  // leaves 0.
  zv_rect give = {-2, 0, 0, 0};
  EXPECT_TRUE(zv_video_frame_add_crop(f, &give));
  EXPECT_EQ(f->desc.video.crop_left, 0u);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, IntersectCropNarrowsToTheOverlap) {
  zv_video_frame_desc d = video_desc(ZV_PIX_FMT_I420, 64, 32);
  d.crop_left = 4;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  // The coordinates are relative to the visible area, not to the full picture. The right edge at
  // 100 is cut to 60 and the result is written back into r.
  zv_rect r = {10, 4, 100, 20};  // visible area is 60 x 32
  EXPECT_TRUE(zv_video_frame_intersect_crop(f, &r));
  EXPECT_EQ(r.right, 60);
  // The old margin and the new left edge add up, 4 + 10 = 14. At the bottom, 32 - 20 = 12 rows are
  // cut off.
  EXPECT_EQ(f->desc.video.crop_left, 14u);
  EXPECT_EQ(f->desc.video.crop_top, 4u);
  EXPECT_EQ(f->desc.video.crop_right, 0u);
  EXPECT_EQ(f->desc.video.crop_bottom, 12u);
  zv_rect outside = {100, 100, 120, 120};
  // With no overlap the call fails and the crop of the frame stays as it was.
  EXPECT_FALSE(zv_video_frame_intersect_crop(f, &outside));
  EXPECT_EQ(f->desc.video.crop_left, 14u);
  zv_media_frame_unref(f);
}

TEST_F(VideoFrame, ColourAccessorsLockAndFallBack) {
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_NV12, 16, 16), nullptr);
  EXPECT_EQ(zv_video_frame_get_base_format(f), ZV_PIX_FMT_NV12);
  // Nobody set a range or matrix; 1 and 5 are the defaults that allocation fills in.
  EXPECT_EQ(zv_video_frame_get_color_range(f), 1);
  EXPECT_EQ(zv_video_frame_get_color_matrix(f), 5);
  // Four setters write to one format value. All fields are read back after the last write, so a
  // setter that spilled into a neighbouring field, or into the base format, would show.
  EXPECT_TRUE(zv_video_frame_set_color_range(f, 2));
  EXPECT_TRUE(zv_video_frame_set_color_matrix(f, 1));
  EXPECT_TRUE(zv_video_frame_set_color_transfer(f, 16));
  EXPECT_TRUE(zv_video_frame_set_color_primaries(f, 9));
  EXPECT_EQ(zv_video_frame_get_color_range(f), 2);
  EXPECT_EQ(zv_video_frame_get_color_matrix(f), 1);
  EXPECT_EQ(zv_video_frame_get_color_transfer(f), 16);
  EXPECT_EQ(zv_video_frame_get_color_primaries(f), 9);
  EXPECT_EQ(zv_video_frame_get_base_format(f), ZV_PIX_FMT_NV12);
  // The accessors lock the frame; afterwards no reference and no lock may remain.
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  EXPECT_TRUE(frame_unlocked(f));
  zv_media_frame_unref(f);
  // A null frame gives 1, the default, for the range but -1 for the matrix and the base format, so
  // a caller cannot detect a missing frame from the range.
  EXPECT_EQ(zv_video_frame_get_color_range(nullptr), 1);
  EXPECT_EQ(zv_video_frame_get_color_matrix(nullptr), -1);
  EXPECT_EQ(zv_video_frame_get_base_format(nullptr), -1);
  EXPECT_FALSE(zv_video_frame_set_color_range(nullptr, 1));
}

TEST(VideoDesc, EqualityIgnoresPaddingAndCompatibilityIgnoresColour) {
  zv_video_frame_desc a = video_desc(ZV_PIX_FMT_I420, 16, 16), b = a;
  // The reserved bytes differ and the descriptors still count as equal, so the comparison goes
  // field by field and not over the raw struct.
  b.reserved[0] = 0xAA;
  EXPECT_TRUE(zv_video_desc_equal(&a, &b));
  // From here on b differs in range, rotation, flip, crop and transparency. None of these changes
  // how the planes are laid out, so the two stay compatible although they are no longer equal.
  b.format = zv_pixel_format_set_color_range(b.format, 2);
  b.rotation = 1;
  b.flip = 1;
  b.crop_left = 2;
  b.transparent = 1;
  EXPECT_FALSE(zv_video_desc_equal(&a, &b));
  EXPECT_TRUE(zv_video_desc_compatible(&a, &b));
  // An extra alpha plane does change the memory layout, so this one field ends compatibility.
  b.ext_alpha = 1;
  EXPECT_FALSE(zv_video_desc_compatible(&a, &b));
  // Resetting b makes the next field the only difference, so each refusal has one cause.
  b = a;
  b.format = ZV_PIX_FMT_NV12;
  EXPECT_FALSE(zv_video_desc_compatible(&a, &b));
  b = a;
  b.width = 18;
  EXPECT_FALSE(zv_video_desc_compatible(&a, &b));
}

TEST_F(VideoFrame, IsAligned) {
  // 48 is 3 * 16 and 20 is 5 * 4, so 16 and 4 pass. 32 leaves 16 over in the width and 8 leaves 4
  // over in the height.
  zv_media_frame* f = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_I420, 48, 20), nullptr);
  EXPECT_TRUE(zv_video_frame_is_aligned(f, 16, 4));
  EXPECT_FALSE(zv_video_frame_is_aligned(f, 32, 1));
  EXPECT_FALSE(zv_video_frame_is_aligned(f, 1, 8));
  // An alignment of 0 sets no condition, so the width is not divided by it.
  EXPECT_TRUE(zv_video_frame_is_aligned(f, 0, 1));
  zv_media_frame_unref(f);
}

TEST(VideoSize, AlignFitAndFill) {
  zv_size s = zv_size_make(1918, 1078);
  zv_rect pad;
  // The size is changed in place and pad receives what was added: 1918 grows by 2 to 1920. The
  // height alignment of 0 leaves 1078 alone.
  ASSERT_TRUE(zv_video_size_align(&s, 16, 0, &pad));
  EXPECT_EQ(s, zv_size_make(1920, 1078));
  EXPECT_EQ(pad.right, 2);
  EXPECT_EQ(pad.bottom, 0);
  // With 0 for both directions there is nothing to align to, and the call reports false.
  EXPECT_FALSE(zv_video_size_align(&s, 0, 0, &pad));
  EXPECT_FALSE(zv_video_size_align(nullptr, 2, 2, &pad));

  // Fit stays inside the box and fill covers it. For 1920 x 1080 and a box of 1000 x 1000, fit
  // takes the full width and gets 1000 * 1080 / 1920 = 562.5, stored as 562. Fill takes the full
  // height and gets 1000 * 1920 / 1080 = 1777.8, stored as 1778. With equal aspect both return the
  // box.
  struct {
    const char* name;
    zv_size pic, box, fit, fill;
  } cases[] = {
      {"wide_into_square", zv_size_make(1920, 1080), zv_size_make(1000, 1000),
       zv_size_make(1000, 562), zv_size_make(1778, 1000)},
      {"exact_quotient_kept", zv_size_make(1280, 720), zv_size_make(640, 640),
       zv_size_make(640, 360), zv_size_make(1138, 640)},
      {"same_aspect", zv_size_make(640, 480), zv_size_make(320, 240), zv_size_make(320, 240),
       zv_size_make(320, 240)},
  };
  for (const auto& c : cases) {
    zv_size out = 0;
    ASSERT_TRUE(zv_video_size_fit(c.pic, c.box, &out)) << c.name;
    EXPECT_EQ(out, c.fit) << c.name;
    ASSERT_TRUE(zv_video_size_fill(c.pic, c.box, &out)) << c.name;
    EXPECT_EQ(out, c.fill) << c.name;
  }
  zv_size out;
  // A picture without width has no aspect ratio to keep.
  EXPECT_FALSE(zv_video_size_fit(zv_size_make(0, 10), zv_size_make(10, 10), &out));
}

}  // namespace
