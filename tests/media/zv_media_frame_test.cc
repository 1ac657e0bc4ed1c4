// The media frame core: the map/unmap/reference/lock protocol, properties and attachments.
// Every test runs under the counting allocator and ends with no live block.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "base/zv_variant.h"
#include "media/zv_audio_frame.h"
#include "media/zv_media_frame.h"
#include "media/zv_video_frame.h"
#include "support/counting_allocator.h"
#include "support/frame_util.h"

using namespace carvo_test;

namespace {

using MediaFrame = NoLeakTest;

// Leaves the view untouched and returns a code of its own, so a test can see that the callback's
// result reaches the caller of zv_media_frame_map.
int failing_map(void*, zv_frame_buffer*, uint32_t) { return ZV_EDATA; }

// The frame setups that make() can build, each breaking the map or unmap path at a different
// point.
enum class Kind { Video, NoMapCallback, FailingMap, NoUnmapCallback };
// The calls a case can list as data; run() turns each into the real call.
enum class Op { MapR, MapW, UnmapR, UnmapW, LockR, UnlockR, LockW, UnlockW, Ref, Unref };

// One call and the code it must return.
struct Step {
  Op op;
  int rc;
};

// A case runs its steps, is compared with the three state fields, and then runs undo so that the
// frame can be freed normally.
struct ProtocolCase {
  const char* name;
  Kind kind;
  std::vector<Step> steps;
  // Mappings still open after the steps; locks taken without a map do not count here.
  int32_t map_count;
  // Includes the creator's own reference, so 1 means that nothing else holds the frame.
  int32_t refcount;
  // True when the frame's lock is held in either mode.
  bool locked;
  std::vector<Op> undo;  // releases what the case leaves held
};

zv_media_frame* make(Kind k) {
  switch (k) {
    case Kind::Video: return zv_video_frame_alloc(i420_desc(16, 16), nullptr);
    // A bare header has no map callback, so mapping it must be refused.
    case Kind::NoMapCallback: return zv_media_frame_struct_alloc(nullptr);
    case Kind::FailingMap: {
      zv_media_frame* f = zv_media_frame_alloc_default(nullptr);
      f->map = failing_map;
      return f;
    }
    case Kind::NoUnmapCallback: {
      zv_media_frame* f = zv_video_frame_alloc(i420_desc(16, 16), nullptr);
      // Only the unmap callback is removed; mapping still works, and the case can show what an
      // unmap does without it.
      f->unmap = nullptr;
      return f;
    }
  }
  // Reached only for a value outside the enum; the caller asserts that the frame is not null.
  return nullptr;
}

// Gives every operation an int result so that steps can be compared in one loop. The view is
// thrown away, as these cases look at counts and lock state, not at pixels.
int run(zv_media_frame* f, Op op) {
  zv_frame_buffer view;
  switch (op) {
    case Op::MapR: return zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ);
    // A write mapping here asks for read and write together, while LockW below passes the write
    // flag alone.
    case Op::MapW: return zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE);
    case Op::UnmapR: return zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
    case Op::UnmapW: return zv_media_frame_unmap(f, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE);
    case Op::LockR: return zv_media_frame_lock(f, ZV_FRAME_MAP_READ);
    case Op::UnlockR: return zv_media_frame_unlock(f, ZV_FRAME_MAP_READ);
    case Op::LockW: return zv_media_frame_lock(f, ZV_FRAME_MAP_WRITE);
    case Op::UnlockW: return zv_media_frame_unlock(f, ZV_FRAME_MAP_WRITE);
    // A reference call has no error code, so getting the same frame back counts as 0.
    case Op::Ref: return zv_media_frame_ref(f) == f ? 0 : -1;
    case Op::Unref: zv_media_frame_unref(f); return 0;
  }
  return -1;
}

// Joins the leak check of the plain fixture with the case parameter.
class FrameProtocol : public MediaFrame, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(FrameProtocol, EndsInTheExpectedState) {
  const ProtocolCase& c = GetParam();
  zv_media_frame* f = make(c.kind);
  ASSERT_NE(f, nullptr);
  // A wrong code does not stop the loop, so the remaining steps and the undo still run and the
  // frame is still released.
  for (size_t i = 0; i < c.steps.size(); ++i)
    EXPECT_EQ(run(f, c.steps[i].op), c.steps[i].rc) << "step " << i;
  // The state is read before undo, because it is what the steps left behind that the case
  // describes.
  EXPECT_EQ(zv_media_frame_map_count(f), c.map_count);
  EXPECT_EQ(zv_media_frame_refcount(f), c.refcount);
  EXPECT_EQ(!frame_unlocked(f), c.locked);
  // The results are not looked at here; the count and lock checks that follow show whether undo
  // released everything.
  for (Op op : c.undo) run(f, op);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  EXPECT_TRUE(frame_unlocked(f));
  zv_media_frame_unref(f);
}

// Tracing the second case: the frame starts with one reference, the read map adds one and takes
// the lock, giving map_count 1, refcount 2 and locked. Rows without a sixth value get an empty
// undo. The names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameProtocol,
    ::testing::Values(
        ProtocolCase{"two_read_maps_and_two_unmaps_restore_counts", Kind::Video,
                     {{Op::MapR, 0}, {Op::MapR, 0}, {Op::UnmapR, 0}, {Op::UnmapR, 0}}, 0, 1, false},
        ProtocolCase{"read_mapping_holds_a_reference_and_the_lock", Kind::Video,
                     {{Op::MapR, 0}}, 1, 2, true, {Op::UnmapR}},
        ProtocolCase{"write_map_and_unmap", Kind::Video, {{Op::MapW, 0}, {Op::UnmapW, 0}}, 0, 1,
                     false},
        ProtocolCase{"unmap_without_mapping_gives_minus_1", Kind::Video, {{Op::UnmapR, ZV_EFAIL}},
                     0, 1, false},
        ProtocolCase{"extra_unmap_after_balanced_pair_gives_minus_1", Kind::Video,
                     {{Op::MapR, 0}, {Op::UnmapR, 0}, {Op::UnmapR, ZV_EFAIL}}, 0, 1, false},
        ProtocolCase{"map_without_callback_gives_minus_114_and_leaves_it_unlocked",
                     Kind::NoMapCallback, {{Op::MapR, ZV_EUNSUPPORTED}, {Op::MapW, ZV_EUNSUPPORTED}},
                     0, 1, false},
        ProtocolCase{"failed_map_callback_leaves_no_lock_or_reference", Kind::FailingMap,
                     {{Op::MapW, ZV_EDATA}}, 0, 1, false},
        ProtocolCase{"unmap_without_callback_gives_minus_114_but_releases", Kind::NoUnmapCallback,
                     {{Op::MapR, 0}, {Op::UnmapR, ZV_EUNSUPPORTED}}, 0, 1, false},
        ProtocolCase{"lock_holds_a_reference_until_unlock", Kind::Video, {{Op::LockW, 0}}, 0, 2, true, {Op::UnlockW}},
        ProtocolCase{"lock_unlock_pairs_are_balanced", Kind::Video,
                     {{Op::LockR, 0}, {Op::LockR, 0}, {Op::UnlockR, 0}, {Op::UnlockR, 0},
                      {Op::LockW, 0}, {Op::UnlockW, 0}},
                     0, 1, false},
        ProtocolCase{"ref_and_unref_are_balanced", Kind::Video,
                     {{Op::Ref, 0}, {Op::Ref, 0}, {Op::Unref, 0}, {Op::Unref, 0}}, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFrame, NullFramesGiveMinus104) {
  zv_frame_buffer view;
  EXPECT_EQ(zv_media_frame_map(nullptr, &view, 0), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_unmap(nullptr, 0), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_lock(nullptr, 0), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_unlock(nullptr, 0), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_init(nullptr), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_ref(nullptr), nullptr);
  zv_media_frame_unref(nullptr);
  // The memory type of a null frame is -1, not ZV_EINVAL as in the calls above.
  EXPECT_EQ(zv_media_frame_get_memory_type(nullptr), -1);
  EXPECT_FALSE(zv_media_frame_can_map(nullptr));
}

TEST_F(MediaFrame, MapOfADyingFrameIsRefused) {
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  // Lowers the count from 1 to 0 directly, without running the release, so the memory stays valid
  // for the call under test.
  zv_media_frame_refcount_add(f, -1);  // as seen by a racing map after the last release began
  zv_frame_buffer view;
  EXPECT_EQ(zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ), ZV_EFAIL);
  // A refused map must let go of the lock as well, or whoever is finishing the release could block
  // on it.
  EXPECT_TRUE(frame_unlocked(f));
  zv_media_frame_refcount_add(f, 1);
  // The line above put the count back to 1, so this ordinary unref can free the frame.
  zv_media_frame_unref(f);
}

// A pool-like release: drops one reference and recycles the frame when it reaches 0.
int g_release_calls = 0;
// Counts only the calls that brought the references to 0, while g_release_calls counts each call.
int g_recycled = 0;
// Relies on zv_media_frame_refcount_add returning the new count: going from 1 to 0 recycles.
// Nothing is freed, so the frame can still be inspected afterwards.
void recycling_release(zv_media_frame* f) {
  ++g_release_calls;
  if (zv_media_frame_refcount_add(f, -1) == 0) ++g_recycled;
}

TEST_F(MediaFrame, LastReferenceDroppedByAnUnmapOrUnlockGoesThroughTheRelease) {
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  f->release = recycling_release;
  // The counters are globals and keep their values between tests, so they are cleared before use.
  g_release_calls = g_recycled = 0;
  zv_frame_buffer view;
  ASSERT_EQ(zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ), 0);
  ASSERT_EQ(zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(zv_media_frame_map_count(f), 2);
  // The owner's reference plus one for each of the two mappings.
  EXPECT_EQ(zv_media_frame_refcount(f), 3);
  // Takes the count from 3 to 2, so neither this call nor the first unmap below may recycle the
  // frame.
  zv_media_frame_unref(f);  // the owner lets go while the mappings stay open
  EXPECT_EQ(g_recycled, 0);
  EXPECT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(g_recycled, 0);
  EXPECT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(g_recycled, 1);  // the last unmap handed the frame back
  // Reading a frame with no references works only because recycling_release leaves its memory
  // alone.
  EXPECT_EQ(zv_media_frame_refcount(f), 0);
  EXPECT_EQ(zv_media_frame_map_count(f), 0);
  EXPECT_TRUE(frame_unlocked(f));

  // The same for a locked operation's reference.
  zv_media_frame_refcount_add(f, 1);
  // The frame was brought back to one reference above; the lock makes it 2, the release below 1,
  // and the unlock 0, which recycles it a second time.
  ASSERT_EQ(zv_media_frame_lock(f, ZV_FRAME_MAP_WRITE), 0);
  // Called directly in the place of the owner's unref, while the lock still holds its reference.
  recycling_release(f);
  EXPECT_EQ(g_recycled, 1);
  ASSERT_EQ(zv_media_frame_unlock(f, ZV_FRAME_MAP_WRITE), 0);
  EXPECT_EQ(g_recycled, 2);
  EXPECT_TRUE(frame_unlocked(f));

  // Raises the count from 0 to 1, so that the final unref has a reference to drop.
  zv_media_frame_refcount_add(f, 1);
  f->release = nullptr;  // back to the default release, which frees
  zv_media_frame_unref(f);
}

TEST_F(MediaFrame, DefaultMapCopiesTheStoredViewAndChecksItsArguments) {
  zv_frame_buffer stored;
  // Gives every byte a known value, as the comparison below is made byte by byte.
  memset(&stored, 0, sizeof(stored));
  stored.planes = 2;
  // Values other than zero in two fields tell a real copy from an output that was merely cleared.
  stored.linesize[1] = 7;
  zv_frame_buffer out;
  EXPECT_EQ(zv_media_frame_default_map(&stored, &out, 0), ZV_OK);
  EXPECT_EQ(memcmp(&out, &stored, sizeof(out)), 0);
  EXPECT_EQ(zv_media_frame_default_map(&stored, nullptr, 0), ZV_EINVAL);
  // A missing buffer gives a different code from a missing output: ZV_EFAIL here, ZV_EINVAL above.
  EXPECT_EQ(zv_media_frame_default_map(nullptr, &out, 0), ZV_EFAIL);
  EXPECT_EQ(zv_media_frame_default_unmap(nullptr, 0), ZV_OK);
}

// Describes the caller's buffer as a single plane without copying it. All other fields, line sizes
// included, stay 0.
int custom_map(void* buffer, zv_frame_buffer* out, uint32_t) {
  memset(out, 0, sizeof(*out));
  out->planes = 1;
  out->data[0] = static_cast<uint8_t*>(buffer);
  return 0;
}
int custom_unmap(void*, uint32_t) { return 0; }
int g_custom_frees = 0;
// Only counts, because the buffer in the test is an array on the stack and must not be freed.
void custom_free(void*) { ++g_custom_frees; }

TEST_F(MediaFrame, CustomFramesNeedAllFourCallbacksAndFreeTheirBufferOnce) {
  uint8_t pixels[4];
  // Each of these calls leaves out one of the four things a custom frame needs, and each must give
  // no frame.
  EXPECT_EQ(zv_media_frame_create_custom(pixels, nullptr, custom_map, custom_unmap), nullptr);
  EXPECT_EQ(zv_media_frame_create_custom(pixels, custom_free, nullptr, custom_unmap), nullptr);
  EXPECT_EQ(zv_media_frame_create_custom(pixels, custom_free, custom_map, nullptr), nullptr);
  EXPECT_EQ(zv_media_frame_create_custom(nullptr, custom_free, custom_map, custom_unmap), nullptr);
  // Cleared after the refused calls, so that only the real frame's free is counted.
  g_custom_frees = 0;
  zv_media_frame* f = zv_media_frame_create_custom(pixels, custom_free, custom_map, custom_unmap);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zv_media_frame_get_memory_type(f), ZV_MEMORY_CUSTOM);
  EXPECT_TRUE(zv_media_frame_can_map(f));
  zv_frame_buffer view;
  ASSERT_EQ(zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ), 0);
  // The mapping points straight at the caller's pixels.
  EXPECT_EQ(view.data[0], pixels);
  EXPECT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_READ), 0);
  zv_media_frame_ref(f);
  zv_media_frame_unref(f);
  // Dropping a reference that is not the last must not touch the buffer.
  EXPECT_EQ(g_custom_frees, 0);
  zv_media_frame_unref(f);
  EXPECT_EQ(g_custom_frees, 1);
}

TEST_F(MediaFrame, HeaderInCallerMemoryIsInitialisedInPlace) {
  // The header lives on the stack, so the test ends with zv_media_frame_uninit, which clears what
  // the header holds, and not with an unref.
  zv_media_frame mem;
  memset(&mem, 0, sizeof(mem));
  EXPECT_EQ(zv_media_frame_struct_alloc(&mem), &mem);
  EXPECT_EQ(zv_media_frame_refcount(&mem), 1);
  EXPECT_STREQ(zv_frame_lock_name(mem.lock), "media-frame-lock");
  EXPECT_EQ(mem.release, zv_media_frame_default_release);
  zv_media_frame_uninit(&mem);
  // The pointer is cleared along with the lock, so a leftover use would meet null and not a freed
  // lock.
  EXPECT_EQ(mem.lock, nullptr);
}

// ---- labels, properties and attachments ----

TEST_F(MediaFrame, LabelIsCopiedReplacedAndCleared) {
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  std::string text = "first";
  EXPECT_EQ(zv_media_frame_set_label(f, text.c_str()), 0);
  // Changing the caller's text afterwards shows that the frame stored its own copy.
  text[0] = 'X';
  EXPECT_STREQ(f->label, "first");
  EXPECT_EQ(zv_media_frame_set_label(f, "second"), 0);
  EXPECT_STREQ(f->label, "second");
  // A null label is a valid way to clear it, unlike a null frame, which gives ZV_EINVAL.
  EXPECT_EQ(zv_media_frame_set_label(f, nullptr), 0);
  EXPECT_EQ(f->label, nullptr);
  EXPECT_EQ(zv_media_frame_set_label(nullptr, "x"), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  // This label is never cleared by hand; the frame has to free it when it dies, which the
  // fixture's leak check would notice.
  zv_media_frame_set_label(f, "kept until the frame dies");
  zv_media_frame_unref(f);
}

// The dst fields are the destination's values before the copy, the want fields those expected
// afterwards. The source is the same in each case: label "src", timestamp 1000 and value 7.
struct PropsCase {
  const char* name;
  bool overwrite;
  // Null leaves the destination without a label, so the copy may fill it.
  const char* dst_label;
  int64_t dst_ts;
  uint32_t dst_value;
  const char* want_label;
  int64_t want_ts;
  uint32_t want_value;
};

class CopyProps : public MediaFrame, public ::testing::WithParamInterface<PropsCase> {};

TEST_P(CopyProps, FillsOrOverwritesTheDestination) {
  const PropsCase& c = GetParam();
  zv_media_frame* src = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  // A different size from the source on purpose: copying properties needs the same media type, not
  // the same picture size.
  zv_media_frame* dst = zv_video_frame_alloc(i420_desc(4, 4), nullptr);
  zv_media_frame_set_label(src, "src");
  src->timestamp = 1000;
  src->value = 7;
  zv_variant* v = zv_variant_new_int32(5);
  zv_media_frame_set_attach(src, "k", v);
  zv_variant_unref(v);
  if (c.dst_label) zv_media_frame_set_label(dst, c.dst_label);
  dst->timestamp = c.dst_ts;
  dst->value = c.dst_value;
  // The attachments are not part of the table, because they are expected to arrive in all three
  // cases.
  ASSERT_EQ(zv_media_frame_copy_props(src, dst, c.overwrite), 0);
  EXPECT_STREQ(dst->label, c.want_label);
  EXPECT_EQ(dst->timestamp, c.want_ts);
  EXPECT_EQ(dst->value, c.want_value);
  // The attachments are a deep copy, not the source's dictionary.
  ASSERT_NE(dst->attachments, nullptr);
  EXPECT_NE(dst->attachments, src->attachments);
  EXPECT_EQ(zv_variant_dict_get_int32(dst->attachments, "k", 0), 5);
  // Both frames must come out of the copy with their counts and locks as they were, whatever it
  // took on the way.
  EXPECT_EQ(zv_media_frame_refcount(src), 1);
  EXPECT_EQ(zv_media_frame_refcount(dst), 1);
  EXPECT_TRUE(frame_unlocked(src));
  EXPECT_TRUE(frame_unlocked(dst));
  zv_media_frame_unref(src);
  zv_media_frame_unref(dst);
}

// Null and 0 count as not set: the first case therefore takes 1000 and 7, while 55 and 3 stay in
// the second and are replaced only when overwrite is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyProps,
    ::testing::Values(
        PropsCase{"empty_destination_takes_everything", false, nullptr, 0, 0, "src", 1000, 7},
        PropsCase{"set_fields_are_kept_without_overwrite", false, "dst", 55, 3, "dst", 55, 3},
        PropsCase{"overwrite_takes_the_source_values", true, "dst", 55, 3, "src", 1000, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFrame, CopyPropsRefusesUnpairableFrames) {
  zv_media_frame* video = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  zv_audio_frame_desc ad = {ZV_SAMPLE_FMT_S16, 2, {}, 64, 48000};
  zv_media_frame* audio = zv_audio_frame_alloc(ad, nullptr);
  // A frame paired with itself is refused, as are frames of different media types and a null on
  // either side, all with the same code.
  EXPECT_EQ(zv_media_frame_copy_props(video, video, 0), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_media_frame_copy_props(video, audio, 0), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_media_frame_copy_props(nullptr, audio, 0), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_media_frame_copy_props(audio, nullptr, 1), ZV_EUNSUPPORTED);
  zv_media_frame_unref(video);
  zv_media_frame_unref(audio);
}

TEST_F(MediaFrame, GetAttachReturnsADeepCopy) {
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  zv_variant* inner = zv_variant_new_dict();
  zv_variant_dict_set_int32(inner, "n", 1);
  EXPECT_EQ(zv_media_frame_set_attach(f, "meta", inner), 0);
  zv_variant* copy = zv_media_frame_get_attach(f, "meta");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, inner);
  // Writes 2 into the copy; the next get must still read 1, so a caller cannot change the frame's
  // data through what it was given.
  zv_variant_dict_set_int32(copy, "n", 2);
  zv_variant* again = zv_media_frame_get_attach(f, "meta");
  EXPECT_EQ(zv_variant_dict_get_int32(again, "n", 0), 1);
  // A missing key and a null key both give null, so a caller can't tell them apart by the result.
  EXPECT_EQ(zv_media_frame_get_attach(f, "missing"), nullptr);
  EXPECT_EQ(zv_media_frame_get_attach(f, nullptr), nullptr);
  EXPECT_EQ(zv_media_frame_set_attach(f, "meta", nullptr), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_set_attach(f, nullptr, inner), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_set_attach(nullptr, "meta", inner), ZV_EINVAL);
  // Each copy from zv_media_frame_get_attach belongs to the caller and needs its own unref.
  zv_variant_unref(copy);
  zv_variant_unref(again);
  zv_variant_unref(inner);
  zv_media_frame_unref(f);
}

TEST_F(MediaFrame, SharedAttachDictAliasesOnlyWhenTheFrameHasNone) {
  zv_variant* dict = zv_variant_new_dict();
  zv_variant_dict_set_int32(dict, "a", 1);

  zv_media_frame* shared = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  // The last argument asks for sharing. This frame has no attachments yet, so it can hold the
  // caller's dictionary itself.
  ASSERT_EQ(zv_media_frame_set_attach_dict(shared, dict, 1), 0);
  zv_variant_dict_set_int32(dict, "b", 2);  // visible through the frame
  zv_variant* b = zv_media_frame_get_attach(shared, "b");
  ASSERT_NE(b, nullptr);
  zv_variant_unref(b);

  zv_media_frame* copied = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  zv_variant* own = zv_variant_new_int32(9);
  zv_media_frame_set_attach(copied, "own", own);
  zv_variant_unref(own);
  // Sharing is asked for again, but this frame already has an entry. The dictionary's entries are
  // added to its own, so "own" survives next to "a".
  ASSERT_EQ(zv_media_frame_set_attach_dict(copied, dict, 1), 0);
  zv_variant_dict_set_int32(dict, "c", 3);  // not visible: the entries were copied
  // Null is the expected result, so there is no copy to release here.
  EXPECT_EQ(zv_media_frame_get_attach(copied, "c"), nullptr);
  EXPECT_EQ(zv_variant_dict_get_int32(copied->attachments, "a", 0), 1);
  EXPECT_EQ(zv_variant_dict_get_int32(copied->attachments, "own", 0), 9);

  zv_media_frame* unshared = zv_video_frame_alloc(i420_desc(8, 8), nullptr);
  ASSERT_EQ(zv_media_frame_set_attach_dict(unshared, dict, 0), 0);
  // With 0 as the last argument the entries are copied even though the frame had none.
  EXPECT_NE(unshared->attachments, dict);

  zv_variant* not_dict = zv_variant_new_int32(1);
  // A variant of another type is refused with the same code as null.
  EXPECT_EQ(zv_media_frame_set_attach_dict(unshared, not_dict, 0), ZV_EINVAL);
  EXPECT_EQ(zv_media_frame_set_attach_dict(unshared, nullptr, 0), ZV_EINVAL);
  zv_variant_unref(not_dict);

  // The sharing frame goes first, so that the count below shows its reference being dropped: from
  // 2 to the caller's 1.
  zv_media_frame_unref(shared);
  EXPECT_EQ(zv_variant_refcount(dict), 1u);  // the frame's own reference went with it
  zv_media_frame_unref(copied);
  zv_media_frame_unref(unshared);
  zv_variant_unref(dict);
}

}  // namespace
