// The waiting schedule of a growing read: 1, 2, then 3 seconds at most per wait, and a
// full read starts the schedule over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_logger.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using carvo_test::LogCapture;
using carvo_test::TempDir;

// The waits logged so far, in milliseconds, in order.
std::vector<int> waits(const LogCapture& logs) {
  std::vector<int> out;
  const std::string prefix = "file read wait ms ";
  for (const auto& line : logs.lines()) {
    size_t at = line.find(prefix);
    if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + prefix.size())));
  }
  return out;
}

bool wait_for_waits(const LogCapture& logs, size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (waits(logs).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(CarvoFileWaits, GrowToThreeSecondsAndStartOverAfterAFullRead) {
  TempDir dir;
  const std::string path = dir.file("g");
  carvo_test::write_file(path, "");
  LogCapture logs(5);
  carvo_file* f = nullptr;
  ASSERT_EQ(carvo_file_open(&f, zv_logger_default(), path.c_str(), "rb", 0), 0);
  char buf[16];
  auto first = std::async(std::launch::async, [&] { return carvo_file_read(f, buf, 10); });
  // Written during the fourth wait: the read sees it when that wait ends.
  ASSERT_TRUE(wait_for_waits(logs, 4));
  FILE* w = fopen(path.c_str(), "ab");
  ASSERT_NE(w, nullptr);
  fwrite("0123456789", 1, 10, w);
  fclose(w);
  EXPECT_EQ(first.get(), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(waits(logs), (std::vector<int>{1000, 2000, 3000, 3000}));

  auto second = std::async(std::launch::async, [&] { return carvo_file_read(f, buf, 1); });
  ASSERT_TRUE(wait_for_waits(logs, 5));
  carvo_file_cancel(f);
  EXPECT_EQ(second.get(), -9);
  EXPECT_EQ(waits(logs).back(), 1000);
  carvo_file_close(&f);
}
