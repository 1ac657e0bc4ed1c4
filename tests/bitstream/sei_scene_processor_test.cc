// SEI processors: the instance life cycle against a processor of the test's own, the
// registry, and the "scene" processor's handling of value types.
#include "bitstream/sei_scene_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/zv_errors.h"
#include "bitstream/sei_scene_info.h"
#include "support/base_log_capture.h"

namespace {

// Owns one reference to a variant and drops it at the end of the scope. Copying is disabled
// because a copy would drop the same reference again. It may hold null, as it does after a failed
// encode.
struct Var {
  zv_variant* v;
  explicit Var(zv_variant* p = nullptr) : v(p) {}
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var() { zv_variant_unref(v); }
};

// What the probe callbacks saw, plus open_result, which a test sets beforehand to choose what the
// next open returns.
struct Counts {
  int opens = 0;
  int closes = 0;
  int options = 0;
  int open_result = 0;
};

// Shared by the callbacks, which are plain functions and cannot capture a test's locals. A test
// resets it before use, since it outlives the test.
Counts g_counts;

// Counts the call before it returns the chosen result, so failed opens are counted too. The marker
// it stores in priv lets the test see that the callback got the instance's own memory.
int probe_open(sei_processor* p, const zv_variant*) {
  ++g_counts.opens;
  *static_cast<uint32_t*>(p->priv) = 0xC0FFEE;
  return g_counts.open_result;
}
void probe_close(sei_processor*) { ++g_counts.closes; }
int probe_option(sei_processor*, const char*, const zv_variant*) {
  ++g_counts.options;
  return 0;
}
// Ignores its input and hands over a new two-byte memory variant, which the caller has to unref.
int probe_encode(sei_processor*, const zv_variant*, zv_variant** out) {
  *out = zv_variant_new_memory("ab", 2);
  return 0;
}

// decode is left null on purpose, to show how an instance answers for an operation that its
// processor does not have.
constexpr sei_processor_desc kProbe = {
    .name = "probe",
    .priv_size = 8,
    .flags = SEI_PROCESSOR_COMPRESSIBLE,
    .payload_type = 5,
    .encode = probe_encode,
    .decode = nullptr,
    .set_option = probe_option,
    .open = probe_open,
    .close = probe_close,
};
constexpr sei_processor_entry kProbeEntry = {.name = "probe", .tlv_type = 1, .desc = &kProbe, .convert = nullptr};
constexpr sei_processor_entry kNoDescEntry = {.name = "bare", .tlv_type = 2, .desc = nullptr, .convert = nullptr};

}  // namespace

// Follows one instance from create through a failed open, a good one, use, close and free,
// checking the callback counts on the way.
TEST(SeiProcessor, InstanceOpensOnceAndAnswersBeforeOpening) {
  g_counts = {};
  sei_processor* p = sei_processor_create(&kProbeEntry, &g_counts);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->owner, &g_counts);
  ASSERT_NE(p->priv, nullptr);
  // Reads all 8 bytes of priv_size, so it has to run before the open, which writes its marker
  // there.
  EXPECT_EQ(*static_cast<uint64_t*>(p->priv), 0u);  // zeroed
  EXPECT_FALSE(sei_processor_is_open(p));

  zv_variant* out = nullptr;
  Var v(zv_variant_new_int32(1));
  EXPECT_EQ(sei_processor_encode(p, v.v, &out), ZV_ENOTOPEN);
  // The instance is not open yet, but the answer is ZV_EFAIL and not ZV_ENOTOPEN: a missing
  // callback is found before the open state is looked at.
  EXPECT_EQ(sei_processor_decode(p, nullptr, &out), ZV_EFAIL);  // no decode at all

  g_counts.open_result = -7;
  // The callback's own error comes back unchanged and the instance stays closed, so it can be
  // opened again.
  EXPECT_EQ(sei_processor_open(p, nullptr), -7);
  EXPECT_FALSE(sei_processor_is_open(p));
  g_counts.open_result = 0;
  EXPECT_EQ(sei_processor_open(p, nullptr), 0);
  EXPECT_EQ(sei_processor_open(p, nullptr), 0);
  // Three calls but two callbacks: the failed one and the good one. The last call found the
  // instance open and returned 0 without calling again.
  EXPECT_EQ(g_counts.opens, 2);
  EXPECT_EQ(*static_cast<uint32_t*>(p->priv), 0xC0FFEEu);
  EXPECT_TRUE(sei_processor_is_open(p));

  EXPECT_EQ(sei_processor_encode(p, v.v, &out), 0);
  // Takes over the reference that the encode handed out.
  Var bytes(out);
  EXPECT_EQ(bytes.v->type, ZV_VARIANT_MEMORY);

  Var opts(zv_variant_new_dict());
  zv_variant_dict_set_int32(opts.v, "frame-type", 1);
  zv_variant_dict_set_int32(opts.v, "frame-index", 2);
  EXPECT_EQ(sei_processor_set_options(p, opts.v), 0);
  // set_option runs once per dictionary entry, here for two entries.
  EXPECT_EQ(g_counts.options, 2);

  sei_processor_close(p);
  sei_processor_close(p);
  // The second close does nothing, so the callback has run once.
  EXPECT_EQ(g_counts.closes, 1);
  sei_processor_free(p);
  EXPECT_EQ(g_counts.closes, 1);  // already closed

  EXPECT_EQ(sei_processor_create(nullptr, nullptr), nullptr);
  EXPECT_EQ(sei_processor_open(nullptr, nullptr), ZV_EDATA);
  // An entry without a descriptor can still be created, but opening and encoding it fail.
  sei_processor* bare = sei_processor_create(&kNoDescEntry, nullptr);
  EXPECT_EQ(sei_processor_open(bare, nullptr), ZV_EDATA);
  EXPECT_EQ(sei_processor_encode(bare, v.v, &out), ZV_EFAIL);
  sei_processor_free(bare);
  EXPECT_EQ(sei_processor_encode(nullptr, v.v, &out), ZV_EFAIL);
}

TEST(SeiProcessor, RegistryHoldsTheSceneRow) {
  ASSERT_EQ(sei_processor_count(), 1u);
  const sei_processor_entry* e = sei_processor_get(0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "scene");
  EXPECT_EQ(e->tlv_type, 3u);
  EXPECT_EQ(e->desc->payload_type, 9u);
  EXPECT_EQ(e->desc->flags & SEI_PROCESSOR_COMPRESSIBLE, 0);
  // With one row, index 1 is just past the end and gives null instead of reading beyond the table.
  EXPECT_EQ(sei_processor_get(1), nullptr);
}

TEST(SceneProcessor, IntegersAndRealsGiveTheIdOtherTypesAreRefused) {
  carvo_test::BaseLogCapture log;
  sei_processor* p = sei_processor_create(sei_processor_get(0), nullptr);
  ASSERT_EQ(sei_processor_open(p, nullptr), 0);
  struct Case {
    const char* name;
    zv_variant* value;
    int rc;
    uint32_t id;
  };
  // Integers keep their low 32 bits, so 0x100000005 gives 5 and -1 gives 0xFFFFFFFF. Reals lose
  // their fraction and are refused outside the 32-bit range: 5e9 is above 4294967295, and NaN is
  // in no range. A bool is refused even though it could pass for 0 or 1.
  const Case cases[] = {
      {"int32", zv_variant_new_int32(7), 0, 7},
      {"uint8", zv_variant_new_uint8(200), 0, 200},
      {"int64 keeps the low 32 bits", zv_variant_new_int64(0x100000005LL), 0, 5},
      {"uint32 max", zv_variant_new_uint32(0xFFFFFFFFu), 0, 0xFFFFFFFFu},
      {"negative int16 as its low 32 bits", zv_variant_new_int16(-1), 0, 0xFFFFFFFFu},
      {"double 7.9", zv_variant_new_double(7.9), 0, 7},
      {"float 3", zv_variant_new_float(3.0f), 0, 3},
      {"negative double", zv_variant_new_double(-1.0), ZV_EINVAL, 0},
      {"double past 32 bits", zv_variant_new_double(5e9), ZV_EINVAL, 0},
      {"NaN", zv_variant_new_double(std::numeric_limits<double>::quiet_NaN()), ZV_EINVAL, 0},
      {"string", zv_variant_new_string("7"), ZV_EINVAL, 0},
      {"bool", zv_variant_new_bool(true), ZV_EINVAL, 0},
      {"dict", zv_variant_new_dict(), ZV_EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Var value(c.value);
    zv_variant* out = nullptr;
    ASSERT_EQ(sei_processor_encode(p, value.v, &out), c.rc);
    // Built before the branch so that the message variant is released on the success path; on
    // failure it holds null.
    Var msg(out);
    if (c.rc != 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(out->type, ZV_VARIANT_AUTOPTR);
    // The message is reached through the variant and goes with it, so there is no sei_message_free
    // here.
    auto* m = static_cast<sei_message*>(zv_variant_get_autoptr(out));
    ASSERT_EQ(m->payloadType, 9u);
    auto* info = static_cast<sei_scene_info*>(sei_message_payload(m));
    EXPECT_EQ(info->scene_info_present_flag, 1);
    EXPECT_EQ(info->prev_scene_id_valid_flag, 0);
    EXPECT_EQ(info->scene_id, c.id);
    EXPECT_EQ(info->scene_transition_type, 0u);
  }
  // The log is not cleared between the cases, so this asks for the line once over the whole table.
  EXPECT_TRUE(log.contains("is not a number"));
  sei_processor_free(p);
}

// Calls the payload reader directly, without the type and size framing, so that the end of the
// data is met inside a field.
TEST(SceneInfo, TruncatedFieldsAreNamedInTheLog) {
  carvo_test::BaseLogCapture log;
  struct Case {
    uint32_t standard;
    uint8_t byte;  // the payload's only byte, the reader ends after it
    const char* line;
  };
  // Each byte leaves the named field reaching the end of the data.
  const Case cases[] = {
      {SEI_STANDARD_H264, 0x80, "read scene_id fail"},           // 1 then 7 zeros
      {SEI_STANDARD_H264, 0xC0, "read scene_transition_type fail"},  // 1 1 then zeros
      {SEI_STANDARD_H264, 0xCA, "read second_scene_id fail"},    // 1 1 00101 0: transition 4
      {SEI_STANDARD_HEVC, 0xE0, "read scene_transition_type fail"},  // 1 1 1 then zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    sei_message* m = sei_message_alloc(SEI_TYPE_SCENE_INFO);
    // Zeroed apart from the standard, which decides the fields that are read.
    sei_serializer s = {};
    s.standard = c.standard;
    bit_reader r;
    bit_reader_init(&r, &c.byte, 1);
    EXPECT_EQ(sei_scene_info_read(m, &r, &s, nullptr), ZV_EDATA);
    EXPECT_TRUE(log.contains(c.line));
    // A failed read leaves the message with the caller, who still has to free it.
    sei_message_free(m);
  }
}
