/*
 * Loads the function table and drives one small encoder through it, from parameter allocation to
 * close, so the entries are exercised by real calls.
 */
#include "codec/k264loader.h"

#include <gtest/gtest.h>

#include "base/zv_errors.h"

TEST(K264Loader, FillsEveryEntryFromTheLinkedLibrary) {
  EXPECT_EQ(k264_functions_load(nullptr), ZV_EINVAL);
  k264_api* api = nullptr;
  ASSERT_EQ(k264_functions_load(&api), 0);
  ASSERT_NE(api, nullptr);
  // The functions come from the library linked into the test, so the table holds no module handle.
  EXPECT_EQ(api->module, nullptr);
  EXPECT_EQ(api->k264_version(), k264_version());
  k264_param* p = api->k264_param_alloc();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(api->k264_param_parse(p, "dump-yuv", "x"), K264_PARAM_BAD_NAME);
  p->width = 64;
  p->height = 64;
  p->threads = 1;
  p->log_level = K264_LOG_WARNING;
  k264_encoder* enc = api->k264_encoder_open(p);
  ASSERT_NE(enc, nullptr);
  k264_nal* nal = nullptr;
  int n = 0;
  EXPECT_GT(api->k264_encoder_header(enc, &nal, &n), 0);
  // An SPS (type 7) must come first, then a PPS (type 8); more units may follow.
  EXPECT_GE(n, 2);
  EXPECT_EQ(nal[0].type, 7);
  EXPECT_EQ(nal[1].type, 8);
  EXPECT_EQ(api->k264_encoder_reconfig(enc, p), 0);
  api->k264_encoder_close(enc);
  // Close, free and unload must each accept null as well.
  api->k264_encoder_close(nullptr);
  api->k264_param_free(p);
  api->k264_param_free(nullptr);
  k264_functions_unload(api);
  k264_functions_unload(nullptr);
}
