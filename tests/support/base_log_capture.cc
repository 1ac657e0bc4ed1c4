/*
 * Gathers base log lines in two file-wide vectors, one plain and one tagged. The constructor
 * empties them before hooking on_line into the log, and the destructor clears the hook. One mutex
 * covers writing, copying and clearing, and since all instances share this state, only one should
 * exist at a time.
 */
#include "support/base_log_capture.h"

#include <mutex>

#include "base/zv_log.h"

namespace carvo_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_tagged;

void on_line(uint32_t level, const char* file, const void*, uint32_t, const char* text, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(text ? text : "");
  // A null file or text becomes an empty field, so level 2 with text x and no file gives "|2|x".
  g_tagged.push_back(std::string(file ? file : "") + "|" + std::to_string(level) + "|" +
                     (text ? text : ""));
}

}  // namespace

BaseLogCapture::BaseLogCapture() {
  clear();
  zv_log_set_hook(on_line);
}

BaseLogCapture::~BaseLogCapture() { zv_log_set_hook(nullptr); }

std::vector<std::string> BaseLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> BaseLogCapture::tagged_lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_tagged;
}

bool BaseLogCapture::contains(const std::string& text) const {
  for (const std::string& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void BaseLogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
  g_tagged.clear();
}

}  // namespace carvo_test
