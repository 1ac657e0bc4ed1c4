// The input head and the file input driven from several threads at once: releases,
// and close, cancel and complete racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using carvo_test::make_counted_input;
using carvo_test::read_file;
using carvo_test::TempDir;
using carvo_test::write_file;

// Seventeen references (the creator's and sixteen more) are given up at once, and the destructor
// must run for the last one only. All are taken before the first thread starts, so the count
// cannot reach zero while refs is being filled.
TEST(CarvoInputHeadConcurrency, ReleasesFromManyThreadsDestroyOnce) {
  std::atomic<int> destroyed{0};
  carvo_input* own = make_counted_input(&destroyed);
  std::vector<carvo_input*> refs(16);
  for (auto& r : refs) r = carvo_input_ref(own);
  std::vector<std::thread> threads;
  // Each thread closes its own slot through a reference, so refs must not be resized until the
  // joins.
  for (auto& r : refs) threads.emplace_back([&r] { carvo_input_close(&r); });
  carvo_input_close(&own);
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 1);
}

// No order among the three is fixed, so only the open is checked; the rounds must simply end
// without a crash or hang.
TEST(FileInputConcurrency, CloseCancelAndCompleteFromThreeThreads) {
  TempDir dir;
  write_file(dir.file("g"), read_file(carvo_test::aac_adts()));
  int64_t size = static_cast<int64_t>(read_file(dir.file("g")).size());
  for (int round = 0; round < 20; round++) {
    carvo_input* in = nullptr;
    ASSERT_EQ(carvo_file_input_open(&in, dir.file("g").c_str(), nullptr, 0), 0);
    // Each thread closes a reference of its own, so whichever close comes last destroys the input.
    carvo_input* worker_ref = carvo_input_ref(in);
    carvo_input* stop_ref = carvo_input_ref(in);
    std::thread worker([&] {
      carvo_input_end(worker_ref);
      carvo_input_close(&worker_ref);
    });
    std::thread stopper([&] {
      carvo_input_cancel(stop_ref);
      carvo_input_close(&stop_ref);
    });
    carvo_file_input_complete(in, size, 0);
    worker.join();
    stopper.join();
    carvo_input_close(&in);
  }
}

}  // namespace
