// A temporary index + content pair that a fuzz target rewrites for every input, kept in
// memory-backed storage when there is some, and removed when the process exits.
#ifndef CARVO_FUZZ_PAIR_H
#define CARVO_FUZZ_PAIR_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/zv_log.h"

namespace fuzz_pair {

inline std::string g_dir, g_index, g_content;

inline void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

inline void remove_dir() {
  unlink(g_index.c_str());
  unlink(g_content.c_str());
  rmdir(g_dir.c_str());
}

// Makes the folder and names the two files; silences the base log.
inline void init(const char* prefix, const char* index_name, const char* content_name) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string tmpl = std::string(base) + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  g_dir = tmpl;
  g_index = g_dir + "/" + index_name;
  g_content = g_dir + "/" + content_name;
  atexit(remove_dir);
  zv_log_set_hook(quiet_log);
}

inline bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace fuzz_pair

#endif
