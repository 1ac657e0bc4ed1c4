// Collects the lines written to the base log while in scope, in place of standard output.
#ifndef CARVO_TEST_BASE_LOG_CAPTURE_H
#define CARVO_TEST_BASE_LOG_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace carvo_test {

class BaseLogCapture {
 public:
  BaseLogCapture();
  ~BaseLogCapture();
  BaseLogCapture(const BaseLogCapture&) = delete;
  BaseLogCapture& operator=(const BaseLogCapture&) = delete;
  std::vector<std::string> lines() const;
  // The same lines as "file|level|text": the file (or module) name and level each was
  // written with.
  std::vector<std::string> tagged_lines() const;
  // True when some line contains the text.
  bool contains(const std::string& text) const;
  void clear();
};

}  // namespace carvo_test

#endif
