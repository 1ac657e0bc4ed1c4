/*
 * Exercises the codec registry through its C interface: registering entries, finding them by
 * several keys, switching decoders off, converting entries to variants and back, naming providers
 * and standards, and creating and freeing the data shared by a provider. Entries are built on the
 * stack by two small helpers and copied by the registry on registration. Registered entries, the
 * enable table and the shared records outlast a single test, so the tests depend on distinct
 * providers and on standards that no other test adds decoders for. Lists and variants handed out
 * by the interface are released by the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_log.h"
#include "codec/media_codec.h"
#include "support/base_log_capture.h"
#include "support/failing_allocator.h"

namespace {

// The registry lives for the process, so every test uses providers of its own.
int fake_send_frame(media_codec_context*, zv_media_frame*, media_codec_attach_data*) { return 0; }
int fake_send_packet(media_codec_context*, zv_media_packet*, media_codec_attach_data*) { return 0; }

// Builds a zeroed video entry whose direction is given by its callback: send_frame marks an
// encoder. The name is stored as a bare pointer, so callers pass string literals, which last for
// the whole process.
media_codec_entry encoder(const char* name, uint32_t provider, uint32_t standard) {
  media_codec_entry e{};
  e.name = name;
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.provider = provider;
  e.standard = standard;
  e.send_frame = fake_send_frame;
  return e;
}

// Starts from the encoder form and swaps the callbacks. Clearing send_frame matters, because the
// entry would otherwise carry the callbacks of both directions.
media_codec_entry decoder(const char* name, uint32_t provider, uint32_t standard) {
  media_codec_entry e = encoder(name, provider, standard);
  e.send_frame = nullptr;
  e.send_packet = fake_send_packet;
  return e;
}

// Collects names in list order, so comparing the result also checks the order of the entries. A
// null list gives an empty vector. The list is only read, and the caller still has to free it.
std::vector<std::string> names_of(const media_codec_entry* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->name);
  return out;
}

TEST(CodecRegistry, FindsByKindStandardAndProvider) {
  const media_codec_entry enc = encoder("fake-enc", 40, MEDIA_CODEC_STANDARD_H264);
  const media_codec_entry dec = decoder("fake-dec", 40, MEDIA_CODEC_STANDARD_H264);
  const media_codec_entry hevc = decoder("fake-hevc", 41, MEDIA_CODEC_STANDARD_HEVC);
  // Provider 41 gets an HEVC decoder and an AAC encoder, so a look-up that ignored direction or
  // standard would return the wrong one of the two.
  media_codec_entry audio_def = encoder("fake-aac", 41, MEDIA_CODEC_STANDARD_AAC);
  audio_def.media_kind = MEDIA_CODEC_KIND_AUDIO;
  const media_codec_entry audio = audio_def;
  for (const media_codec_entry* e : {&enc, &dec, &hevc, &audio}) {
    ASSERT_EQ(media_codec_register(e), 0) << e->name;
  }

  const media_codec_entry* found = media_codec_find_encoder(40, MEDIA_CODEC_STANDARD_H264);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "fake-enc");
  EXPECT_NE(found, &enc);  // the registry's own copy
  EXPECT_EQ(media_codec_find_decoder(40, MEDIA_CODEC_STANDARD_H264)->name, std::string("fake-dec"));
  // Provider and standard both match fake-hevc here, but the direction does not, so nothing is
  // found.
  EXPECT_EQ(media_codec_find_encoder(41, MEDIA_CODEC_STANDARD_HEVC), nullptr);
  EXPECT_EQ(media_codec_find_decoder(40, MEDIA_CODEC_STANDARD_HEVC), nullptr);
  // This look-up takes neither a standard nor a media kind, so an audio encoder is a valid answer.
  EXPECT_EQ(media_codec_find_encoder_by_provider(41)->name, std::string("fake-aac"));
  EXPECT_EQ(media_codec_find_decoder_by_provider(41)->name, std::string("fake-hevc"));
  EXPECT_EQ(media_codec_find_decoder_by_provider(42), nullptr);
  EXPECT_EQ(media_codec_find_by_name("fake-hevc", nullptr)->provider, 41u);
  // The filter runs on top of the name match: fake-hevc exists, but it is a decoder, so the
  // predicate turns it down and the result is null.
  EXPECT_EQ(media_codec_find_by_name("fake-hevc", [](const media_codec_entry* e) {
              return media_codec_entry_is_encoder(e);
            }),
            nullptr);
  EXPECT_EQ(media_codec_find_by_name("", nullptr), nullptr);
  EXPECT_EQ(media_codec_find_by_name(nullptr, nullptr), nullptr);

  EXPECT_TRUE(media_codec_entry_is_audio(media_codec_find_encoder_by_provider(41)));
  EXPECT_TRUE(media_codec_entry_is_video(found));
  EXPECT_TRUE(media_codec_entry_is_standard(found, MEDIA_CODEC_STANDARD_H264));
}

TEST(CodecRegistry, DuplicatesAreRefusedButSameNameOtherProviderIsKept) {
  const media_codec_entry first = decoder("dup-dec", 50, MEDIA_CODEC_STANDARD_H264);
  const media_codec_entry other = decoder("dup-dec", 51, MEDIA_CODEC_STANDARD_H264);
  EXPECT_EQ(media_codec_register(&first), 0);
  // The second call passes the same name and provider and is refused with -103. The entry after it
  // differs only in its provider, 51 instead of 50, and is accepted.
  EXPECT_EQ(media_codec_register(&first), -103);
  EXPECT_EQ(media_codec_register(&other), 0);
  EXPECT_EQ(media_codec_register(nullptr), -104);
  // This list can also hold H264 decoders registered by other tests, so the loop counts by name
  // instead of relying on the list's length.
  media_codec_entry* list = media_codec_find_decoders(MEDIA_CODEC_STANDARD_H264);
  int copies = 0;
  for (media_codec_entry* e = list; e; e = e->next) {
    if (std::string(e->name) == "dup-dec") ++copies;
  }
  EXPECT_EQ(copies, 2);  // one per provider, not one per call
  media_codec_list_free(list);
  // By name, the first registered wins.
  EXPECT_EQ(media_codec_find_by_name("dup-dec", nullptr)->provider, 50u);
}

TEST(CodecRegistry, FindDecodersHonoursTheEnableTable) {
  carvo_test::BaseLogCapture log;
  const uint32_t mjpg = MEDIA_CODEC_STANDARD_MJPG;
  const media_codec_entry a = decoder("mj-a", 60, mjpg);
  const media_codec_entry b = decoder("mj-b", 61, mjpg);
  const media_codec_entry c = decoder("mj-c", 62, mjpg);
  const media_codec_entry enc = encoder("mj-enc", 63, mjpg);
  for (const media_codec_entry* e : {&a, &b, &c, &enc}) ASSERT_EQ(media_codec_register(e), 0);

  media_codec_entry* list = media_codec_find_decoders(mjpg);
  // The list follows registration order and leaves out mj-enc, which has the same standard but is
  // an encoder. The exact comparison means no other test may register an MJPG decoder.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"mj-a", "mj-b", "mj-c"}));
  media_codec_list_free(list);

  // The level is saved here and put back below, so later tests log as before. The checks in
  // between are EXPECT, which do not leave the function on failure, so the restore is reached.
  const uint32_t level = zv_log_get_level();
  zv_log_set_level(ZV_LOG_DEBUG);
  // The third argument is the direction, 0 for decoders and 1 for encoders. Provider 61 has no
  // name of its own, hence "ukn" in the expected message.
  media_codec_set_enable(61, mjpg, 0, false);
  EXPECT_TRUE(log.contains("set ukn mjpeg decoder enable 0"));
  EXPECT_FALSE(media_codec_is_enabled(61, mjpg, 0));
  EXPECT_TRUE(media_codec_is_enabled(61, mjpg, 1));  // the other direction is untouched
  list = media_codec_find_decoders(mjpg);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"mj-a", "mj-c"}));
  EXPECT_TRUE(log.contains("mj-b is disabled"));
  media_codec_list_free(list);
  // The exact finders do not consult the table.
  EXPECT_NE(media_codec_find_decoder(61, mjpg), nullptr);
  // The table outlasts this test, so the entry is switched on again.
  media_codec_set_enable(61, mjpg, 0, true);
  zv_log_set_level(level);
  // With no decoder for the standard the result is a null list, which needs no freeing.
  EXPECT_EQ(media_codec_find_decoders(MEDIA_CODEC_STANDARD_SILK), nullptr);
}

TEST(CodecRegistry, RegisterWithoutMemoryIsReportedAndAppendsNothing) {
  const media_codec_entry warm = decoder("warm", 70, MEDIA_CODEC_STANDARD_OPUS);
  ASSERT_EQ(media_codec_register(&warm), 0);  // the registry's lock exists from here on
  const media_codec_entry e = decoder("nomem", 71, MEDIA_CODEC_STANDARD_OPUS);
  {
    // The inner scope limits the forced failures to this one call, so the look-up and the second
    // registration below run with memory available.
    carvo_test::FailingAllocator failing;
    failing.fail_all();
    EXPECT_EQ(media_codec_register(&e), -113);
  }
  EXPECT_EQ(media_codec_find_decoder(71, MEDIA_CODEC_STANDARD_OPUS), nullptr);
  // Success here, rather than the duplicate code -103, shows that the failed attempt left nothing
  // behind under this name and provider.
  EXPECT_EQ(media_codec_register(&e), 0);
}

TEST(CodecRegistry, VariantFormRoundTrips) {
  const media_codec_entry e = encoder("var-enc", 80, MEDIA_CODEC_STANDARD_HEVC);
  ASSERT_EQ(media_codec_register(&e), 0);
  // The variant belongs to the caller and is released at the end of the test.
  zv_variant* d = media_codec_entry_to_variant(media_codec_find_encoder(80, MEDIA_CODEC_STANDARD_HEVC));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(zv_variant_dict_get_string(d, "name", nullptr), "var-enc");
  EXPECT_EQ(zv_variant_dict_get_int32(d, "provider", 0), 80);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "type", 0), 2);
  // The dictionary holds the standard as a signed 32-bit value, so it is cast back to unsigned
  // before the comparison.
  EXPECT_EQ(static_cast<uint32_t>(zv_variant_dict_get_int32(d, "standard", 0)),
            MEDIA_CODEC_STANDARD_HEVC);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "encoder", -1), 1);
  const media_codec_entry* back = media_codec_entry_find_by_variant(d);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->name, "var-enc");

  // Each missing or empty field makes the look-up fail.
  const char* keys[] = {"provider", "type", "encoder"};
  for (const char* key : keys) {
    // Each round removes one key from a fresh clone, so d stays complete and a failed look-up can
    // be blamed on that key alone.
    zv_variant* copy = zv_variant_clone(d);
    zv_variant_dict_remove(copy, key);
    EXPECT_EQ(media_codec_entry_find_by_variant(copy), nullptr) << key;
    zv_variant_unref(copy);
  }
  // The standard is tested as present but empty, not as missing. This changes d itself, so it has
  // to come after the loop that clones it.
  zv_variant_dict_set_int32(d, "standard", static_cast<int32_t>(MEDIA_CODEC_STANDARD_NONE));
  EXPECT_EQ(media_codec_entry_find_by_variant(d), nullptr);
  zv_variant_unref(d);
  EXPECT_EQ(media_codec_entry_to_variant(nullptr), nullptr);
}

TEST(CodecRegistry, AccessorsOnNullAndFlags) {
  EXPECT_FALSE(media_codec_entry_is_encoder(nullptr));
  EXPECT_FALSE(media_codec_entry_has_flags(nullptr, 1));
  EXPECT_EQ(media_codec_entry_get_standard(nullptr), MEDIA_CODEC_STANDARD_NONE);
  EXPECT_EQ(media_codec_entry_get_name(nullptr), nullptr);
  EXPECT_EQ(media_codec_entry_get_provider(nullptr), 0u);
  media_codec_entry e = encoder("flags", 90, MEDIA_CODEC_STANDARD_H264);
  // 0x3c has the bits 0x20, 0x10, 0x8 and 0x4 set. The mask 0x4 | 0x1 = 0x5 shares only 0x4 with
  // it, so has_flags, which needs one common bit, accepts it, while has_all_flags, which needs the
  // full mask, does not.
  e.flags = 0x3c;
  e.caps = 0x2;
  EXPECT_TRUE(media_codec_entry_has_flags(&e, 0x4 | 0x1));
  EXPECT_FALSE(media_codec_entry_has_all_flags(&e, 0x4 | 0x1));
  EXPECT_TRUE(media_codec_entry_has_all_flags(&e, 0x3c));
  EXPECT_TRUE(media_codec_entry_has_caps(&e, 0x2));
  EXPECT_FALSE(media_codec_entry_has_caps(&e, 0x1));
  media_codec_entry* copy = media_codec_entry_dup(&e);
  // A copy is detached from any list, so the free below releases this one entry and nothing else.
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_EQ(copy->flags, 0x3cu);
  media_codec_list_free(copy);
}

TEST(CodecNames, ProvidersStandardsAndDisplayNames) {
  // Names are not unique: 2 and 19 both give "h264", and 22 and 24 both give "k264". A name
  // therefore cannot be turned back into a provider number.
  const std::pair<uint32_t, const char*> providers[] = {
      {0, "none"}, {1, "x264"}, {2, "h264"}, {3, "qsv"}, {13, "nvidia"}, {15, "amf"},
      {16, "ukn"}, {19, "h264"}, {22, "k264"}, {24, "k264"}, {25, "ukn"},
  };
  for (const auto& [p, name] : providers) EXPECT_STREQ(media_codec_provider_name(p), name) << p;

  const std::pair<uint32_t, const char*> standards[] = {
      {MEDIA_CODEC_STANDARD_H264, "h264"}, {MEDIA_CODEC_STANDARD_AAC, "aac"},
      {MEDIA_CODEC_STANDARD_MJPG, "mjpeg"}, {MEDIA_CODEC_STANDARD_AV1, "av1"},
      {MEDIA_CODEC_STANDARD_PNG, "ukn"}, {0, "ukn"},
  };
  for (const auto& [s, name] : standards) EXPECT_STREQ(media_codec_standard_name(s), name);
  // The code packs four characters with the first in the lowest byte: 0x68 'h', 0x32 '2', 0x36
  // '6', 0x34 '4'.
  EXPECT_EQ(MEDIA_CODEC_STANDARD_H264, 0x34363268u);

  struct Display {
    uint32_t provider, standard;
    const char* name;
  };
  // Display names follow their own rules. HEVC is shown as "h265", and AV1 becomes "ukn" even
  // though the standard's own name is "av1". Providers 1, 19 and 24 show their bare name with no
  // suffix, and 7 joins its prefix without a dash.
  const Display displays[] = {
      {13, MEDIA_CODEC_STANDARD_H264, "nvidia-h264"}, {13, MEDIA_CODEC_STANDARD_HEVC, "nvidia-h265"},
      {13, MEDIA_CODEC_STANDARD_AV1, "nvidia-ukn"},   {3, MEDIA_CODEC_STANDARD_HEVC, "qsv-h265"},
      {4, MEDIA_CODEC_STANDARD_H264, "videotoolbox-h264"},
      {6, MEDIA_CODEC_STANDARD_NONE, "mediacodec-ukn"}, {7, MEDIA_CODEC_STANDARD_HEVC, "owh265"},
      {1, MEDIA_CODEC_STANDARD_H264, "x264"},         {19, MEDIA_CODEC_STANDARD_H264, "h264"},
      {24, MEDIA_CODEC_STANDARD_H264, "k264"},        {25, MEDIA_CODEC_STANDARD_PNG, "ukn"},
  };
  for (const Display& d : displays) {
    EXPECT_STREQ(media_codec_entry_display_name(d.provider, d.standard), d.name) << d.name;
  }
}

TEST(CodecNames, StandardFromName) {
  // Case is ignored, and the H264 and H265 names match as prefixes, so "h264-main" and "H265x" are
  // accepted. "mjpegx" is not, so that name has to match in full. Three-letter names need a
  // trailing space to fill four characters: "aac " is known, "aac" is not.
  const std::pair<const char*, uint32_t> cases[] = {
      {"H264", MEDIA_CODEC_STANDARD_H264},   {"h264-main", MEDIA_CODEC_STANDARD_H264},
      {"h265", MEDIA_CODEC_STANDARD_HEVC},   {"H265x", MEDIA_CODEC_STANDARD_HEVC},
      {"HEVC", MEDIA_CODEC_STANDARD_HEVC},   {"mjpeg", MEDIA_CODEC_STANDARD_MJPG},
      {"MJPG", MEDIA_CODEC_STANDARD_MJPG},   {"aac", MEDIA_CODEC_STANDARD_NONE},
      {"aac ", MEDIA_CODEC_STANDARD_AAC},    {"av1 ", MEDIA_CODEC_STANDARD_AV1},
      {"", MEDIA_CODEC_STANDARD_NONE},       {"vp9", MEDIA_CODEC_STANDARD_NONE},
      {"mjpegx", MEDIA_CODEC_STANDARD_NONE},
  };
  for (const auto& [text, fourcc] : cases) {
    EXPECT_EQ(media_codec_standard_from_name(text), fourcc) << text;
  }
  EXPECT_EQ(media_codec_standard_from_name(nullptr), MEDIA_CODEC_STANDARD_NONE);
}

// ---- shared data and the hardware set-up ----

int g_inits = 0;
// Both counters are shared by the tests below, and each test zeroes them before its first init
// call.
int g_uninits = 0;
// Only the address matters: it lets the tests recognise the shared pointer they passed in.
int g_token = 0;
// Returning the argument makes it the provider's shared data, so the token can be found again in
// the record and in the uninit call.
void* counting_init(void* arg) {
  ++g_inits;
  return arg;
}
// Counts only calls that receive the token, so an uninit given some other pointer would leave the
// total short.
void counting_uninit(void* shared) {
  if (shared == &g_token) ++g_uninits;
}

TEST(CodecShared, ClassInitRunsOncePerProviderAndDirection) {
  media_codec_entry enc = encoder("shared-enc", 100, MEDIA_CODEC_STANDARD_H264);
  enc.class_init = counting_init;
  enc.class_uninit = counting_uninit;
  media_codec_entry dec = decoder("shared-dec", 100, MEDIA_CODEC_STANDARD_H264);
  dec.class_init = counting_init;
  dec.class_uninit = counting_uninit;
  g_inits = g_uninits = 0;
  EXPECT_EQ(media_codec_init_codec(&enc, &g_token), 0);
  EXPECT_EQ(media_codec_init_codec(&enc, &g_token), 0);
  EXPECT_EQ(media_codec_init_codec(&dec, &g_token), 0);
  // Three init calls give two class_init runs: one for the encoder, whose repeat reuses the
  // existing record, and one for the decoder of the same provider.
  EXPECT_EQ(g_inits, 2);
  EXPECT_EQ(media_codec_init_codec(nullptr, nullptr), -104);
  media_codec_shared_data* rec = media_codec_get_shared_data(100, 1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->shared, &g_token);
  // The key keeps the direction above bit 24 and the provider below it. The encoder of provider
  // 100 gets 0x1000064, and the decoder, with direction 0, gets just 100.
  EXPECT_EQ(rec->key, (1u << 24) | 100u);
  EXPECT_EQ(media_codec_get_shared_data(100, 0)->key, 100u);
  EXPECT_EQ(media_codec_get_shared_data(101, 0), nullptr);
  // An entry without class_init still succeeds, but no record is made for it.
  media_codec_entry plain = decoder("no-init", 102, MEDIA_CODEC_STANDARD_H264);
  EXPECT_EQ(media_codec_init_codec(&plain, nullptr), 0);
  EXPECT_EQ(media_codec_get_shared_data(102, 0), nullptr);

  // The capture starts right before the free, so the expected message must come from the free or
  // from the look-up after it.
  carvo_test::BaseLogCapture log;
  // Runs class_uninit once per record and drops the records. One left behind would be freed by the
  // next test and upset its uninit count.
  media_codec_shared_data_free();
  EXPECT_EQ(g_uninits, 2);
  EXPECT_EQ(media_codec_get_shared_data(100, 1), nullptr);
  EXPECT_TRUE(log.contains("memory overflow may occurred here"));
}

TEST(CodecShared, InitAllDisablesWhatThisMachineCannotRun) {
  media_codec_entry hw = decoder("hw-dec", 110, MEDIA_CODEC_STANDARD_AV1);
  hw.flags = MEDIA_CODEC_FLAG_HARDWARE;
  // Neither this entry nor nv carries the hardware flag, yet both are expected to end up disabled,
  // so the provider number alone is enough.
  media_codec_entry qsv = decoder("qsv-dec", MEDIA_CODEC_PROVIDER_QSV, MEDIA_CODEC_STANDARD_AV1);
  media_codec_entry nv = encoder("nv-enc", MEDIA_CODEC_PROVIDER_NVIDIA, MEDIA_CODEC_STANDARD_AV1);
  media_codec_entry sw = decoder("sw-dec", 111, MEDIA_CODEC_STANDARD_AV1);
  sw.class_init = counting_init;
  sw.class_uninit = counting_uninit;
  for (const media_codec_entry* e : std::initializer_list<const media_codec_entry*>{&hw, &qsv, &nv, &sw}) ASSERT_EQ(media_codec_register(e), 0);
  g_inits = g_uninits = 0;
  // This works on the whole registry, including entries left by other tests. Those have no
  // class_init, so they do not add to the count of one checked below.
  EXPECT_EQ(media_codec_init_all(&g_token), 0);
  EXPECT_FALSE(media_codec_is_enabled(110, MEDIA_CODEC_STANDARD_AV1, 0));
  EXPECT_FALSE(media_codec_is_enabled(MEDIA_CODEC_PROVIDER_QSV, MEDIA_CODEC_STANDARD_AV1, 0));
  // nv is an encoder, so its state is read with direction 1.
  EXPECT_FALSE(media_codec_is_enabled(MEDIA_CODEC_PROVIDER_NVIDIA, MEDIA_CODEC_STANDARD_AV1, 1));
  EXPECT_TRUE(media_codec_is_enabled(111, MEDIA_CODEC_STANDARD_AV1, 0));
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(media_codec_get_shared_data(111, 0)->shared, &g_token);
  media_codec_entry* list = media_codec_find_decoders(MEDIA_CODEC_STANDARD_AV1);
  // hw-dec and qsv-dec are dropped as disabled, and nv-enc is no decoder. A further AV1 decoder
  // registered by another test could break this exact match.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"sw-dec"}));
  media_codec_list_free(list);
  media_codec_shared_data_free();
  EXPECT_EQ(g_uninits, 1);
}

}  // namespace
