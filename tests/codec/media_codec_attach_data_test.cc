/*
 * Drives reference-counted attach records through their whole life: drawn from a bounded pool or
 * allocated alone, filled with params, values and payloads, turned into dictionaries and back, and
 * released. A pooled record holds a reference on its pool, so the pool goes away when the owner
 * and the last such record have both let go. Most tests put a counting allocator in front of this
 * work and end by expecting no live allocation, which makes every missing or extra release show
 * up. The payload test also counts calls of its own free function through a global, reset just
 * before the release it measures.
 */
#include "codec/media_codec_attach_data.h"

#include <gtest/gtest.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

// Global because the payload free hook is a plain function pointer with no user argument. A test
// sets it to zero itself before the release it wants to count.
int g_payload_frees = 0;
// Frees with zv_free because the payload given to it comes from zv_malloc. Counting alone would
// leave the block live and fail the allocator check at the end of the test.
void count_free(void* p) {
  ++g_payload_frees;
  zv_free(p);
}

TEST(AttachPool, MaximumTwoGivesTwoPooledRecordsThenUnpooledOnes) {
  carvo_test::CountingAllocator counting;
  media_codec_attach_data_pool* pool = media_codec_attach_data_pool_alloc(2);
  ASSERT_NE(pool, nullptr);
  media_codec_attach_data_pool_set_type(pool, MEDIA_CODEC_ATTACH_VIDEO);
  media_codec_attach_data* a = media_codec_attach_data_pool_get(pool, 0);
  media_codec_attach_data* b = media_codec_attach_data_pool_get(pool, 0);
  media_codec_attach_data* c = media_codec_attach_data_pool_get(pool, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->pool, pool);
  EXPECT_EQ(b->pool, pool);
  EXPECT_EQ(c->pool, nullptr);  // past the maximum
  // The type set on the pool also reaches a record made past the maximum, so callers can't tell
  // the two kinds apart by type.
  EXPECT_EQ(c->type, MEDIA_CODEC_ATTACH_VIDEO);
  EXPECT_EQ(media_codec_attach_data_pool_count(pool), 2u);
  EXPECT_EQ(media_codec_attach_data_pool_refs(pool), 3u);  // owner + two pooled records
  media_codec_attach_data_unref(c);  // freed, no pool reference to give back
  EXPECT_EQ(media_codec_attach_data_pool_refs(pool), 3u);
  media_codec_attach_data_unref(a);
  media_codec_attach_data_unref(b);
  // Each pooled record gave back one reference, 3 to 2 to 1, and what is left is the owner's. The
  // two records now rest in the pool, and the pool's release has to free them too.
  EXPECT_EQ(media_codec_attach_data_pool_refs(pool), 1u);
  media_codec_attach_data_pool_free(pool);
  EXPECT_EQ(counting.live(), 0);
}

// With a maximum of one, the second get can only reuse the record just released. Every field is
// first given a nonzero value, so one that is not cleared on the way through the pool can't pass
// unnoticed.
TEST(AttachPool, AReleasedRecordIsReusedWithClearedFields) {
  carvo_test::CountingAllocator counting;
  media_codec_attach_data_pool* pool = media_codec_attach_data_pool_alloc(1);
  media_codec_attach_data_pool_set_type(pool, MEDIA_CODEC_ATTACH_VIDEO);
  media_codec_attach_data* r = media_codec_attach_data_pool_get(pool, 16);
  ASSERT_NE(r, nullptr);
  r->video.qp = 30;
  r->video.frame_type = 1;
  r->video.bits = MEDIA_CODEC_ATTACH_HEVC_GPB;
  r->pts = 100;
  r->dts = 90;
  r->index = 4;
  r->send_time = 5;
  r->latency = 6;
  zv_variant* scene = zv_variant_new_int32(3);
  ASSERT_EQ(media_codec_attach_data_set_param(r, "scene", scene), 0);
  // The caller still owns its reference after set_param and must drop it; the record's dictionary
  // holds its own.
  zv_variant_unref(scene);
  ASSERT_TRUE(media_codec_attach_data_set_value_int32(r, "k", -2));
  char* external = static_cast<char*>(zv_malloc(8));
  // Puts an external block in place of the inline payload area, together with the function that
  // frees it. Releasing the record has to run that function once and then forget it.
  media_codec_attach_data_set_payload(r, count_free, external);
  g_payload_frees = 0;

  media_codec_attach_data_unref(r);
  EXPECT_EQ(g_payload_frees, 1);
  media_codec_attach_data* again = media_codec_attach_data_pool_get(pool, 16);
  // Asserted, not just expected: the reads below say something about clearing only if this is the
  // old record.
  ASSERT_EQ(again, r);  // the same record
  EXPECT_EQ(again->refcount, 1u);
  EXPECT_EQ(again->params, nullptr);  // the released dictionary is not reachable
  EXPECT_EQ(again->payload_free, nullptr);
  EXPECT_EQ(again->video.qp, 0u);
  EXPECT_EQ(again->video.frame_type, 0u);
  EXPECT_EQ(again->video.bits, 0u);
  EXPECT_EQ(again->pts, 0);
  EXPECT_EQ(again->dts, 0);
  EXPECT_EQ(again->index, 0u);
  EXPECT_EQ(again->send_time, 0u);
  EXPECT_EQ(again->latency, 0u);
  EXPECT_FALSE(media_codec_attach_data_has_value(again, "k"));
  // The payload pointer is back at the inline area, which starts directly behind the record
  // structure, and no longer at the freed external block.
  EXPECT_EQ(media_codec_attach_data_get_payload(again), reinterpret_cast<char*>(again + 1));
  // A param set now goes into a fresh dictionary.
  zv_variant* v = zv_variant_new_int32(1);
  EXPECT_EQ(media_codec_attach_data_set_param(again, "x", v), 0);
  zv_variant_unref(v);

  // Asking for more payload than the inline area grows the record; its lock still works.
  media_codec_attach_data_unref(again);
  EXPECT_EQ(g_payload_frees, 1);  // no second free of the old payload
  // 4096 is more than the 16 bytes the record was made with. Growing may move the record, so the
  // result is used from here on and is not compared with the old pointer.
  media_codec_attach_data* grown = media_codec_attach_data_pool_get(pool, 4096);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->payload_capacity, 4096u);
  // Writes all the bytes the capacity promises before the value calls below, so a payload that
  // overlapped the record's own state would disturb them.
  memset(media_codec_attach_data_get_payload(grown), 0xab, 4096);
  EXPECT_TRUE(media_codec_attach_data_set_value_uint32(grown, "u", 7));
  EXPECT_EQ(media_codec_attach_data_get_value_uint32(grown, "u", 0), 7u);
  media_codec_attach_data_unref(grown);
  media_codec_attach_data_pool_free(pool);
  EXPECT_EQ(counting.live(), 0);
}

TEST(AttachPool, OwnerReleaseKeepsThePoolWhileRecordsAreOut) {
  carvo_test::CountingAllocator counting;
  carvo_test::BaseLogCapture log;
  // The log level is shared by the whole process, so it is saved here and put back at the end.
  // Debug level lets the line about the freed pool reach the capture.
  const uint32_t level = zv_log_get_level();
  zv_log_set_level(ZV_LOG_DEBUG);
  media_codec_attach_data_pool* pool = media_codec_attach_data_pool_alloc(4);
  media_codec_attach_data* a = media_codec_attach_data_pool_get(pool, 0);
  media_codec_attach_data* b = media_codec_attach_data_pool_get(pool, 0);
  media_codec_attach_data_pool_free(pool);  // the owner is done
  EXPECT_FALSE(log.contains("attach data pool freed"));
  // The count went from 3 to 2 when the owner let go. The pool pointer may still be read here
  // because the two records keep the pool alive.
  EXPECT_EQ(media_codec_attach_data_pool_refs(pool), 2u);
  media_codec_attach_data_unref(a);
  // A second reference on a record raises that record's own count from 1 to 2 and back. It does
  // not send the record home, so the pool stays alive through both calls.
  media_codec_attach_data_ref(b);
  media_codec_attach_data_unref(b);
  EXPECT_EQ(media_codec_attach_data_get_refcount(b), 1u);
  media_codec_attach_data_unref(b);  // the last one home frees the pool
  EXPECT_TRUE(log.contains("attach data pool freed"));
  zv_log_set_level(level);
  EXPECT_EQ(counting.live(), 0);
}

TEST(AttachData, ParamsAndValues) {
  carvo_test::CountingAllocator counting;
  media_codec_attach_data* r = media_codec_attach_data_alloc(0);
  // Allocated without a pool and with no payload room, so the payload getter gives null instead of
  // a pointer past the record.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->refcount, 1u);
  EXPECT_EQ(media_codec_attach_data_get_payload(r), nullptr);
  zv_variant* v = zv_variant_new_string("scene-a");
  EXPECT_EQ(media_codec_attach_data_set_param(nullptr, "k", v), -104);
  EXPECT_EQ(media_codec_attach_data_set_param(r, nullptr, v), -104);
  EXPECT_EQ(media_codec_attach_data_set_param(r, "scene", v), 0);
  zv_variant_unref(v);
  // The getter hands out a reference of its own, which the caller has to drop; a missing key gives
  // null and leaves nothing to drop.
  zv_variant* got = media_codec_attach_data_get_param(r, "scene");
  EXPECT_EQ(zv_variant_string_compare(got, "scene-a"), 0);
  zv_variant_unref(got);
  EXPECT_EQ(media_codec_attach_data_get_param(r, "none"), nullptr);

  zv_variant* arr = zv_variant_new_array();
  EXPECT_EQ(media_codec_attach_data_merge_params(r, arr), -104);
  zv_variant_unref(arr);
  EXPECT_EQ(zv_variant_dict_count(r->params), 1u);  // unchanged
  zv_variant* more = zv_variant_new_dict();
  // One new key and one that exists already: merging adds the first and overwrites the second, so
  // the scene becomes scene-b.
  zv_variant_dict_set_int32(more, "qp-offset", 2);
  zv_variant_dict_set_string(more, "scene", "scene-b");
  EXPECT_EQ(media_codec_attach_data_merge_params(r, more), 0);
  zv_variant_unref(more);
  EXPECT_EQ(zv_variant_dict_get_int32(r->params, "qp-offset", 0), 2);
  EXPECT_STREQ(zv_variant_dict_get_string(r->params, "scene", nullptr), "scene-b");

  EXPECT_FALSE(media_codec_attach_data_has_value(r, "a"));
  // The fallback is returned for a name that was not set. It differs from the -5 stored next, so
  // the two answers can't be confused.
  EXPECT_EQ(media_codec_attach_data_get_value_int32(r, "a", -9), -9);
  EXPECT_TRUE(media_codec_attach_data_set_value_int32(r, "a", -5));
  EXPECT_TRUE(media_codec_attach_data_has_value(r, "a"));
  EXPECT_EQ(media_codec_attach_data_get_value_int32(r, "a", 0), -5);
  EXPECT_FALSE(media_codec_attach_data_set_value_int32(r, "", 1));
  media_codec_attach_data_unref(r);
  EXPECT_EQ(counting.live(), 0);
}

TEST(AttachData, DictionaryFormsOfVideoAndAudio) {
  media_codec_attach_data* r = media_codec_attach_data_alloc(0);
  r->type = MEDIA_CODEC_ATTACH_VIDEO;
  r->pts = -40;
  r->dts = -80;
  r->index = 12;
  // The fields are filled by position, so reordering the structure changes what these numbers
  // mean. The eight plain numbers all differ, which lets the named reads below catch a swapped
  // pair.
  r->video = {28, 27, 6, 3, 2, 1, 0, 64, MEDIA_CODEC_ATTACH_HEVC_IBC};
  zv_variant* d = media_codec_attach_data_to_variant(r);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "type", 0), 2);
  EXPECT_EQ(zv_variant_dict_get_int64(d, "pts", 0), -40);
  EXPECT_EQ(zv_variant_dict_get_uint32(d, "index", 0), 12u);
  EXPECT_FALSE(zv_variant_dict_has(d, "audio"));
  zv_variant* video = zv_variant_dict_get(d, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(zv_variant_dict_get_uint32(video, "qp", 0), 28u);
  EXPECT_EQ(zv_variant_dict_get_uint32(video, "frame_type", 0), 3u);
  EXPECT_EQ(zv_variant_dict_get_int32(video, "sei-size", 0), 64);
  // The bit word is written out as one boolean per flag. The fallback in each read is the opposite
  // of the expected answer, so a missing key fails as well.
  EXPECT_TRUE(zv_variant_dict_get_bool(video, "hevc_IBC", false));
  EXPECT_FALSE(zv_variant_dict_get_bool(video, "hevc_GPB", true));
  zv_variant_unref(video);

  media_codec_attach_data* back = media_codec_attach_data_from_variant(d);
  ASSERT_NE(back, nullptr);
  // A record built from a dictionary is a plain block with no count and no lock. It is given back
  // with zv_free and must not go through unref.
  EXPECT_EQ(back->refcount, 0u);
  EXPECT_EQ(back->lock, nullptr);
  EXPECT_EQ(back->pts, -40);
  EXPECT_EQ(back->dts, -80);
  EXPECT_EQ(back->index, 12u);
  EXPECT_EQ(back->video.qp_rc, 27u);
  EXPECT_EQ(back->video.poc, 6u);
  EXPECT_EQ(back->video.expect_temporal_id, 1);
  EXPECT_EQ(back->video.bits, MEDIA_CODEC_ATTACH_HEVC_IBC);
  zv_free(back);
  zv_variant_unref(d);

  // Read back from text the numbers come in other widths; they still mean the same.
  zv_variant* narrow = zv_variant_new_dict();
  zv_variant_dict_set_int32(narrow, "type", 2);
  zv_variant_dict_set_int32(narrow, "pts", -7);
  zv_variant_dict_set_double(narrow, "dts", 12.0);
  // Far above the largest unsigned 64-bit integer, about 1.8e19. Such a number is read as 0
  // instead of being cast, since an out-of-range cast is undefined.
  zv_variant_dict_set_double(narrow, "index", 9.0e20);  // no integer holds it
  back = media_codec_attach_data_from_variant(narrow);
  EXPECT_EQ(back->pts, -7);
  EXPECT_EQ(back->dts, 12);
  EXPECT_EQ(back->index, 0u);
  zv_free(back);
  zv_variant_unref(narrow);

  r->type = MEDIA_CODEC_ATTACH_AUDIO;
  // The video and audio parts share storage, so writing the first video word sets what the audio
  // form reports as flags. The type alone decides which part is written out.
  r->video.qp = 5;  // the audio flags word
  d = media_codec_attach_data_to_variant(r);
  EXPECT_FALSE(zv_variant_dict_has(d, "video"));
  zv_variant* audio = zv_variant_dict_get(d, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(zv_variant_dict_get_int32(audio, "flags", 0), 5);
  zv_variant_unref(audio);
  zv_variant_unref(d);
  media_codec_attach_data_unref(r);
  EXPECT_EQ(media_codec_attach_data_from_variant(nullptr), nullptr);
}

// Null is accepted throughout: counts and indexes read as 0, pointers as null, and the two
// releasing calls do nothing.
TEST(AttachData, GettersOnNull) {
  EXPECT_EQ(media_codec_attach_data_get_index(nullptr), 0u);
  EXPECT_EQ(media_codec_attach_data_get_refcount(nullptr), 0u);
  EXPECT_EQ(media_codec_attach_data_video(nullptr), nullptr);
  EXPECT_EQ(media_codec_attach_data_to_variant(nullptr), nullptr);
  EXPECT_EQ(media_codec_attach_data_pool_get(nullptr, 0), nullptr);
  media_codec_attach_data_unref(nullptr);
  media_codec_attach_data_pool_free(nullptr);
}

}  // namespace
