// Set-up shared by the frame tests: video descriptors, a probe of a frame's lock, and a
// fixture under which every test must end with no block left allocated.
#ifndef CARVO_TEST_FRAME_UTIL_H
#define CARVO_TEST_FRAME_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>

#include "media/zv_media_frame.h"
#include "media/zv_video_frame.h"
#include "support/counting_allocator.h"

namespace carvo_test {

zv_video_frame_desc video_desc(zv_pixel_format format, uint32_t width, uint32_t height,
                               uint8_t transparent = 0);
inline zv_video_frame_desc i420_desc(uint32_t width, uint32_t height) {
  return video_desc(ZV_PIX_FMT_I420, width, height);
}

// True when nobody holds either side of the frame's lock.
bool frame_unlocked(zv_media_frame* f);

// Runs each test under the counting allocator and fails it if a block outlives it.
class NoLeakTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(alloc_.live(), 0);
    EXPECT_EQ(alloc_.aligned_live(), 0);
  }
  CountingAllocator alloc_;
};

}  // namespace carvo_test

#endif
