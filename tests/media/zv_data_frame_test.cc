// Data frames: a dictionary payload travelling in a media frame.
#include <gtest/gtest.h>

#include <string.h>

#include "base/zv_errors.h"
#include "media/zv_data_frame.h"
#include "media/zv_video_frame.h"
#include "support/counting_allocator.h"

using namespace carvo_test;

namespace {

// Fixture whose allocator counts blocks for the length of one test; members are built anew for
// each test, so counts never carry over.
class DataFrame : public ::testing::Test {
 protected:
  // Runs after the test body while alloc_ still exists, so a test must drop its references before
  // it returns.
  void TearDown() override { EXPECT_EQ(alloc_.live(), 0); }
  CountingAllocator alloc_;
};

TEST_F(DataFrame, AllocatedFrameCarriesAnEmptyDictionary) {
  // A first argument of 1 is refused, while 0 below gives a frame.
  EXPECT_EQ(zv_data_frame_alloc(1, nullptr), nullptr);
  zv_media_frame* f = zv_data_frame_alloc(0, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, ZV_MEDIA_TYPE_DATA);
  EXPECT_EQ(f->owns_memory, 1);
  EXPECT_EQ(f->memory_type, ZV_MEMORY_SYSTEM);
  zv_variant* v = zv_data_frame_get_variant(f);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, ZV_VARIANT_DICT);
  EXPECT_EQ(zv_variant_dict_count(v), 0u);
  // Borrowed and shared: the same dictionary every time, changes seen by every holder.
  zv_variant_dict_set_int32(v, "k", 3);
  // The second reference is dropped before f, so the dictionary has to outlive one of its two
  // holders.
  zv_media_frame* other = zv_media_frame_ref(f);
  EXPECT_EQ(zv_data_frame_get_variant(other), v);
  EXPECT_EQ(zv_variant_dict_get_int32(zv_data_frame_get_variant(other), "k", 0), 3);
  zv_media_frame_unref(other);
  zv_media_frame_unref(f);
}

TEST_F(DataFrame, MapIsRefused) {
  zv_media_frame* f = zv_data_frame_alloc(0, nullptr);
  zv_frame_buffer view;
  EXPECT_FALSE(zv_media_frame_can_map(f));
  EXPECT_EQ(zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ), ZV_EUNSUPPORTED);
  // The refused map must not keep a reference, or the unref below would leave the frame alive.
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  zv_media_frame_unref(f);
}

TEST_F(DataFrame, FrameOverACallersVariantTakesItsOwnReference) {
  zv_variant* dict = zv_variant_new_dict();
  zv_media_frame* f = zv_data_frame_create(dict);
  ASSERT_NE(f, nullptr);
  // One reference from zv_variant_new_dict plus one taken by the frame; freeing the frame brings
  // it back to 1.
  EXPECT_EQ(zv_variant_refcount(dict), 2u);
  EXPECT_EQ(zv_data_frame_get_variant(f), dict);
  zv_media_frame_unref(f);
  EXPECT_EQ(zv_variant_refcount(dict), 1u);
  zv_variant_dict_set_int32(dict, "still", 1);  // the caller's reference is still valid
  zv_variant_unref(dict);
  EXPECT_EQ(zv_data_frame_create(nullptr), nullptr);
}

TEST_F(DataFrame, VariantGetterRefusesOtherFrames) {
  // An ARGB video frame has 0 (its format) where a data frame keeps its kind.
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = ZV_PIX_FMT_ARGB;
  d.width = d.height = 4;
  zv_media_frame* video = zv_video_frame_alloc(d, nullptr);
  EXPECT_EQ(zv_data_frame_get_variant(video), nullptr);
  EXPECT_EQ(zv_data_frame_get_variant(nullptr), nullptr);
  zv_media_frame_unref(video);
}

TEST_F(DataFrame, HeaderInCallerMemory) {
  auto* mem = static_cast<zv_media_frame*>(zv_mallocz(sizeof(zv_media_frame)));
  // The refusal must leave mem with the caller, because the next call uses the same block.
  EXPECT_EQ(zv_data_frame_alloc(1, mem), nullptr);
  EXPECT_EQ(zv_data_frame_alloc(0, mem), mem);
  // No separate free follows, so this last unref is expected to give back the header block as
  // well, which TearDown then confirms.
  zv_media_frame_unref(mem);
}

}  // namespace
