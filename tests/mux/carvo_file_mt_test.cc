// Growing-file reader: completion and cancellation racing a waiting read.
#include "modules/libcarvo_util/carvo_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_util.h"

namespace {

using carvo_test::TempDir;
using carvo_test::write_file;

// Each round declares this before its threads and joins all three before the scope ends, so the
// handle is closed only when no other call on it is running.
struct FileCloser {
  carvo_file* f = nullptr;
  ~FileCloser() { carvo_file_close(&f); }
};

TEST(CarvoFileConcurrency, CompleteAndCancelFromOtherThreads) {
  TempDir dir;
  write_file(dir.file("g"), "abcdefghij");
  for (int round = 0; round < 20; round++) {
    FileCloser fc;
    ASSERT_EQ(carvo_file_open(&fc.f, nullptr, dir.file("g").c_str(), "rb", 0), 0);
    char buf[64];
    // The file holds ten bytes and each read asks for 64, so a read that starts before the other
    // two threads have acted has to wait. Which of them ends it is left open, so no result is
    // checked.
    std::thread reader([&] {
      while (carvo_file_read(fc.f, buf, sizeof(buf)) > 0) {
      }
    });
    std::thread completer([&] { carvo_file_complete(fc.f, 10); });
    std::thread canceller([&] { carvo_file_cancel(fc.f); });
    completer.join();
    canceller.join();
    reader.join();
  }
}

}  // namespace
