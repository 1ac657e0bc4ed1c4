/*
 * Feeds hand-made adapter descriptions into a display adapter detector and checks the linked list,
 * vendor flags, count and log lines that come out. The fixed-list tests keep the detector on the
 * stack: it starts zeroed, takes devices through add, and has to be cleared to give back its list
 * nodes. The last test uses the shared process-wide detector instead and expects a machine without
 * a hardware adapter.
 */
#include "codec/displaycard_detector.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

// The struct starts zeroed and each strncpy stops one byte short, so every text stays terminated
// even when it is cut.
zv_display_platform_adapter device(const char* manufacturer, const char* description,
                                   bool disabled = false, bool has_driver = true) {
  zv_display_platform_adapter d{};
  d.has_driver = has_driver;
  d.disabled = disabled;
  strncpy(d.manufacturer, manufacturer, sizeof d.manufacturer - 1);
  strncpy(d.description, description, sizeof d.description - 1);
  strncpy(d.provider, manufacturer, sizeof d.provider - 1);
  // Four 16-bit fields from the top down, here 30, 14, 16 and 1.
  d.driver_version = (30ull << 48) | (14ull << 32) | (16ull << 16) | 1ull;
  return d;
}

TEST(DisplayAdapters, ListFlagsAndCountOverAFixedList) {
  carvo_test::CountingAllocator counting;
  carvo_test::BaseLogCapture log;
  const zv_display_platform_adapter devices[] = {
      device("NVIDIA", "NVIDIA GeForce RTX 3060"),
      device("Intel Corporation", "Intel(R) UHD Graphics 770", true),
      device("Microsoft Basic Render Driver", "Basic Render"),
      device("Advanced Micro Devices, Inc.", "AMD Radeon"),
      device("Nobody", "no driver list", false, false),
  };
  displaycard_detector d{};
  for (const auto& dev : devices) EXPECT_EQ(displaycard_detector_add(&d, &dev), 0);
  EXPECT_EQ(d.count, 3);  // the basic render driver is listed but not counted
  EXPECT_TRUE(d.has_nvidia);
  EXPECT_TRUE(d.has_intel);
  EXPECT_TRUE(d.has_amd);
  // Walks the list itself, because count leaves out the basic render driver: 4 nodes against a
  // count of 3.
  int listed = 0;
  for (const display_adapter* a = d.adapters; a; a = a->next) ++listed;
  EXPECT_EQ(listed, 4);  // the device without a driver is skipped
  EXPECT_TRUE(log.contains("display adapter 'NVIDIA GeForce RTX 3060' found"));
  EXPECT_TRUE(log.contains("display adapter 'Intel(R) UHD Graphics 770' disabled"));

  const display_adapter* nv = displaycard_detector_find(&d, "nvidia");
  ASSERT_NE(nv, nullptr);
  EXPECT_STREQ(nv->manufacturer, "NVIDIA");
  EXPECT_EQ(nv->enabled, 1);
  const display_adapter* intel = displaycard_detector_find(&d, "INTEL");
  ASSERT_NE(intel, nullptr);
  EXPECT_EQ(intel->enabled, 0);  // disabled, yet listed and counted
  EXPECT_EQ(displaycard_detector_find(&d, "matrox"), nullptr);
  // An empty search text must find nothing, though as a substring it would match the first
  // adapter.
  EXPECT_EQ(displaycard_detector_find(&d, ""), nullptr);
  EXPECT_EQ(displaycard_detector_find(nullptr, "nvidia"), nullptr);
  displaycard_detector_clear(&d);
  EXPECT_EQ(d.adapters, nullptr);
  // Each allocation made since the counter was set up must be returned once the list is cleared.
  EXPECT_EQ(counting.live(), 0);
}

TEST(DisplayAdapters, NoDriverListGivesAnEmptyDetector) {
  displaycard_detector d{};
  const zv_display_platform_adapter only = device("Vendor", "no driver", false, false);
  displaycard_detector_add(&d, &only);
  EXPECT_EQ(d.adapters, nullptr);
  EXPECT_EQ(d.count, 0);
}

TEST(DisplayAdapters, LongTextsAreCut) {
  // Longer than the 259 characters expected below, so the manufacturer text has to be cut
  // somewhere on its way into the list.
  std::string long_text(400, 'x');
  zv_display_platform_adapter dev{};
  dev.has_driver = 1;
  memset(dev.description, 'y', sizeof dev.description);  // no terminator at all
  dev.description[sizeof dev.description - 1] = '\0';
  strncpy(dev.manufacturer, long_text.c_str(), sizeof dev.manufacturer - 1);
  displaycard_detector d{};
  displaycard_detector_add(&d, &dev);
  ASSERT_NE(d.adapters, nullptr);
  EXPECT_EQ(strlen(d.adapters->manufacturer), 259u);
  EXPECT_EQ(strlen(d.adapters->description), 259u);
  displaycard_detector_clear(&d);
}

TEST(DisplayAdapters, DriverVersionString) {
  const std::pair<uint64_t, const char*> cases[] = {
      {(30ull << 48) | (14ull << 32) | (16ull << 16) | 1ull, "30.14.16.1"},
      {0, "0.0.0.0"},
      {0xffffffffffffffffull, "65535.65535.65535.65535"},
  };
  for (const auto& [version, text] : cases) {
    char buf[32];
    // The return value is the text length without the terminator. The longest case has 23
    // characters, so 32 bytes hold any version.
    EXPECT_EQ(displaycard_driver_version_string(version, buf, sizeof buf),
              static_cast<int>(strlen(text)));
    EXPECT_STREQ(buf, text);
  }
}

TEST(DisplayAdapters, ThisMachineReportsNoHardwareAdapter) {
  carvo_test::BaseLogCapture log;
  displaycard_detector* d = zv_displaycard_detector_create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(zv_displaycard_detector_create(), d);  // one per process
  EXPECT_EQ(d->count, 0);
  EXPECT_EQ(d->adapters, nullptr);
  EXPECT_FALSE(zv_dxva2_available());
  EXPECT_TRUE(log.contains("get display card cost "));
  // Two calls, matching the two create calls above.
  zv_displaycard_detector_destroy();
  zv_displaycard_detector_destroy();
}

}  // namespace
