// Byte buffers and packets: reference counting, bounds of reads, writes and seeks,
// sub-ranges through the packet offset, growth within capacity and the size cap.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "media/zv_buffer.h"
#include "media/zv_media_packet.h"
#include "support/counting_allocator.h"

using namespace carvo_test;

namespace {

class BufferPacket : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(alloc_.live(), 0); }
  CountingAllocator alloc_;
};

struct FreeLog {
  int calls = 0;
  void* last = nullptr;
};
void log_free(void* opaque) {
  auto* log = static_cast<FreeLog*>(opaque);
  log->calls++;
  log->last = opaque;
}

TEST_F(BufferPacket, AllocatedBufferIsZeroedAndSized) {
  EXPECT_EQ(zv_buffer_alloc(0), nullptr);
  zv_buffer* b = zv_buffer_alloc(8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 8u);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(b->position, 0u);
  EXPECT_EQ(b->refcount, 1);
  EXPECT_EQ(b->data, reinterpret_cast<uint8_t*>(b + 1));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b->data[i], 0);
  zv_buffer_unref(b);
}

TEST_F(BufferPacket, SizesNear4GiBAreRefusedNotWrapped) {
  // The record plus the bytes would wrap a 32-bit sum to a tiny block.
  EXPECT_EQ(zv_buffer_alloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(zv_buffer_alloc(ZV_BUFFER_MAX_SIZE + 1), nullptr);
  EXPECT_EQ(zv_media_packet_alloc(0xFFFFFFF0u), nullptr);
}

TEST_F(BufferPacket, ReadsAndWritesStayWithinSize) {
  zv_buffer* b = zv_buffer_alloc(8);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_FALSE(zv_buffer_write(b, ten, 10));
  EXPECT_EQ(b->position, 0u);
  EXPECT_TRUE(zv_buffer_write(b, ten, 8));
  EXPECT_EQ(b->position, 8u);
  EXPECT_FALSE(zv_buffer_write(b, ten, 1));
  zv_buffer_rewind(b);
  uint8_t out[8] = {0};
  EXPECT_TRUE(zv_buffer_read(b, out, 5));
  EXPECT_EQ(memcmp(out, ten, 5), 0);
  EXPECT_FALSE(zv_buffer_read(b, out, 4));
  EXPECT_EQ(b->position, 5u);
  // A count that wraps position + n in 32 bits is refused, not accepted as small.
  EXPECT_FALSE(zv_buffer_read(b, out, 0xFFFFFFFFu));
  EXPECT_FALSE(zv_buffer_write(b, ten, 0xFFFFFFFCu));
  EXPECT_EQ(b->position, 5u);
  // A shrunk size bounds writes even though the capacity is larger.
  ASSERT_TRUE(zv_buffer_set_size(b, 6));
  EXPECT_FALSE(zv_buffer_write(b, ten, 2));
  EXPECT_TRUE(zv_buffer_write(b, ten, 1));
  EXPECT_FALSE(zv_buffer_set_size(b, 9));
  EXPECT_TRUE(zv_buffer_set_size(b, 8));
  zv_buffer_unref(b);
}

TEST_F(BufferPacket, Seek) {
  zv_buffer* b = zv_buffer_alloc(10);
  struct {
    int64_t offset;
    int whence;
    bool ok;
    uint32_t position;
  } steps[] = {
      {15, 2, true, 0},   // beyond size: ignored, still true
      {-5, 2, true, 5},   // from the end
      {2, 1, true, 7},    // from the position
      {-8, 1, true, 7},   // below 0: ignored
      {10, 0, true, 10},  // the end itself is a valid position
      {3, 0, true, 3},
      {0, 3, false, 3},   // unknown whence
      {INT64_MAX, 1, true, 3},
      {INT64_MIN, 2, true, 3},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(zv_buffer_seek(b, s.offset, s.whence), s.ok) << s.offset << "/" << s.whence;
    EXPECT_EQ(b->position, s.position) << s.offset << "/" << s.whence;
  }
  EXPECT_FALSE(zv_buffer_seek(nullptr, 0, 0));
  zv_buffer_rewind(nullptr);
  zv_buffer_unref(b);
}

TEST_F(BufferPacket, WrappedBufferFreesThroughItsCallbackOnly) {
  std::vector<uint8_t> data(16, 9);
  FreeLog log;
  zv_buffer* b = zv_buffer_wrap(data.data(), 16, &log, log_free, true);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(zv_buffer_write(b, "x", 1));  // read-only
  uint8_t one;
  EXPECT_TRUE(zv_buffer_read(b, &one, 1));
  zv_buffer_ref(b);
  EXPECT_EQ(zv_buffer_refcount(b), 2);
  zv_buffer_unref(b);
  EXPECT_EQ(log.calls, 0);
  zv_buffer_unref(b);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.last, &log);
  EXPECT_EQ(data[0], 9);
  // Without opaque the callback is not called.
  log.calls = 0;
  zv_buffer_unref(zv_buffer_wrap(data.data(), 16, nullptr, log_free, false));
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(zv_buffer_wrap(nullptr, 16, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(zv_buffer_wrap(data.data(), 0, nullptr, nullptr, false), nullptr);
}

TEST_F(BufferPacket, EmptyPacketHasNoBuffer) {
  zv_media_packet* p = zv_media_packet_alloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->buffer, nullptr);
  EXPECT_EQ(zv_media_packet_data(p), nullptr);
  EXPECT_EQ(zv_media_packet_size(p), 0u);
  EXPECT_FALSE(zv_media_packet_set_size(p, 1));
  zv_media_packet_reset(p);
  zv_media_packet_unref(p);
  EXPECT_EQ(zv_media_packet_data(nullptr), nullptr);
  EXPECT_EQ(zv_media_packet_size(nullptr), 0u);
}

TEST_F(BufferPacket, PacketOffsetSelectsASubRange) {
  zv_media_packet* p = zv_media_packet_alloc(64);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) p->buffer->data[i] = static_cast<uint8_t>(i);
  p->offset = 4;
  EXPECT_EQ(zv_media_packet_data(p)[0], 4);
  EXPECT_EQ(zv_media_packet_size(p), 60u);
  EXPECT_TRUE(zv_media_packet_set_size(p, 10));
  EXPECT_EQ(p->buffer->size, 14u);
  EXPECT_EQ(zv_media_packet_size(p), 10u);
  // Growth back up to the capacity works; beyond it the size stays and false comes back.
  EXPECT_TRUE(zv_media_packet_set_size(p, 60));
  EXPECT_FALSE(zv_media_packet_set_size(p, 100));
  EXPECT_EQ(zv_media_packet_size(p), 60u);
  // offset + n that wraps in 32 bits is beyond the capacity too.
  EXPECT_FALSE(zv_media_packet_set_size(p, 0xFFFFFFFEu));
  EXPECT_EQ(zv_media_packet_size(p), 60u);
  p->buffer->position = 3;
  zv_media_packet_reset(p);
  EXPECT_EQ(p->offset, 0u);
  EXPECT_EQ(p->buffer->position, 0u);
  zv_media_packet_unref(p);
}

TEST_F(BufferPacket, SizeSetTo100On64BytesIsRefused) {
  zv_media_packet* p = zv_media_packet_alloc(64);
  EXPECT_FALSE(zv_media_packet_set_size(p, 100));
  EXPECT_EQ(zv_media_packet_size(p), 64u);
  zv_media_packet_unref(p);
}

TEST_F(BufferPacket, WrappedPacketCallsTheFreeOnceOnItsLastRelease) {
  std::vector<uint8_t> data(32);
  FreeLog log;
  zv_media_packet* p = zv_media_packet_wrap(data.data(), 32, &log, log_free, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zv_media_packet_data(p), data.data());
  zv_media_packet_ref(p);
  zv_media_packet_unref(p);
  EXPECT_EQ(log.calls, 0);
  zv_media_packet_unref(p);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(zv_media_packet_wrap(nullptr, 32, &log, log_free, true), nullptr);
  EXPECT_EQ(zv_media_packet_wrap(data.data(), 0, &log, log_free, true), nullptr);
}

TEST_F(BufferPacket, PacketsSharingABufferKeepItAlive) {
  zv_media_packet* a = zv_media_packet_alloc(16);
  zv_media_packet* b = zv_media_packet_alloc(0);
  b->buffer = zv_buffer_ref(a->buffer);
  b->offset = 8;
  zv_media_packet_unref(a);
  EXPECT_EQ(zv_buffer_refcount(b->buffer), 1);
  EXPECT_EQ(zv_media_packet_size(b), 8u);
  zv_media_packet_unref(b);
}

}  // namespace
