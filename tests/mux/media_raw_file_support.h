// Shared by the raw index and content file tests (media_raw_file_test.cc and its
// threading half media_raw_file_mt_test.cc): a line-keeping logger and reader owners.
#ifndef CARVO_TESTS_MUX_MEDIA_RAW_FILE_SUPPORT_H
#define CARVO_TESTS_MUX_MEDIA_RAW_FILE_SUPPORT_H

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/zv_logger.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"
#include "support/raw_recording.h"

namespace raw_test {

// A logger of its own that keeps every line, handed to the readers under test.
class Lines {
 public:
  // The logger keeps a pointer to this object, so a Lines must stay where it was built for as long
  // as the logger lives.
  Lines() { zv_logger_create_with_callback(&logger_, &Lines::cb, this, 0); }
  // Runs before the members are destroyed, so the mutex and the vectors still exist while the
  // logger shuts down.
  ~Lines() { zv_logger_destroy(logger_); }
  zv_logger* logger() const { return logger_; }
  // Counts lines holding the text, not occurrences within a line. The lock is needed because lines
  // may arrive from another thread.
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  // The level of the first matching line, or -1 when there is none.
  int level_of(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return levels_[i];
    return -1;
  }

 private:
  // Both vectors grow under one lock, so the same index always names a line and its level. The
  // text is copied, as it belongs to the logger.
  static void cb(void* user, uint32_t level, const char*, uint32_t, const char* text, uint32_t) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.emplace_back(text ? text : "");
    self->levels_.push_back(static_cast<int>(level));
  }
  zv_logger* logger_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<int> levels_;
};

// Closing is also right when the index was absent and r stayed null.
struct IndexReader {
  media_raw_index_file* r = nullptr;
  ~IndexReader() { media_raw_index_file_close(&r); }
};

// Record type 2 is video. A header_size above 18 makes a header with extra bytes at its end, which
// readers have to skip.
inline std::string video_header(uint16_t header_size = 18) {
  return carvo_test::raw_header_bytes(2, header_size);
}

struct Content {
  carvo_file* file = nullptr;
  media_raw_content_file* r = nullptr;
  Content(const std::string& path, int complete, zv_logger* log, uint32_t type) {
    EXPECT_EQ(carvo_file_open(&file, log, path.c_str(), "rb", complete), 0);
    EXPECT_EQ(media_raw_content_file_open(&r, log, file), 0);
    media_raw_content_file_set_type(r, type);
    // A short wait keeps the tests that use up their retries quick. Tests that race with a writer
    // thread set a longer one afterwards.
    media_raw_content_file_set_retry_wait(r, 10);
  }
  ~Content() {
    media_raw_content_file_close(&r);
    carvo_file_close(&file);
  }
};

}  // namespace raw_test

#endif
