// The safe replacement: the synced temporary file takes the output's place in one step, so
// an existing output is never lost, through a file-system seam the tests can fail on
// purpose; and the clean-up of what an earlier version's crash left beside the output.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_string.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

std::atomic<carvo_rename_fn> g_rename_hook{nullptr};
std::atomic<carvo_remove_fn> g_remove_hook{nullptr};
std::atomic<carvo_rename_fn> g_replace_hook{nullptr};

struct ZvStringFree {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using ZvStringPtr = std::unique_ptr<zv_string, ZvStringFree>;

// errno of a failed rename: the seam's positive result, else what errno says.
int rename_errno(int r) { return r > 0 ? r : errno; }

// The folder holding a path ("." when it has none), for syncing a rename inside it.
std::string folder_of(const char* path) {
  ZvStringPtr dir(zv_path_dirname(path));
  if (!dir) return ".";
  return dir->length > 0 ? std::string(dir->data) : std::string("/");
}

// Makes a rename or removal in the folder durable; the file is in place either way.
void sync_folder(const std::string& dir) {
  const int e = zv_file_sync(dir.c_str());
  if (e != 0) ZV_LOGGER_E("sync folder failed %d:'%s'", e, std::strerror(e));
}

// An earlier version moved the output aside to "<out>.<number>" before renaming the new
// file in; a crash between the two left no output and the old file under that name, a
// crash after them a full-size copy. Such a file is put back when the output is missing
// and removed when the output is there; only MP4 files of that exact name are touched.
struct earlier_backup_scan {
  std::string base;  // "<name of the output>."
  std::string newest;
  int64_t newest_mtime = -1;
  std::vector<std::string> all;
};

bool is_mp4_file(const char* path) {
  FILE* f = zv_fopen(path, "rb");
  if (!f) return false;
  unsigned char head[8] = {};
  const size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return n == sizeof head && std::memcmp(head + 4, "ftyp", 4) == 0;
}

int collect_backup(zv_string* path, void* user) {
  auto* scan = static_cast<earlier_backup_scan*>(user);
  const char* name = zv_path_basename(path->data);
  if (std::strncmp(name, scan->base.c_str(), scan->base.size()) != 0) return 0;
  const char* digits = name + scan->base.size();
  if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits)) return 0;
  if (!zv_is_file(path->data) || !is_mp4_file(path->data)) return 0;
  struct stat st;
  if (stat(path->data, &st) != 0) return 0;
  scan->all.emplace_back(path->data);
  if (st.st_mtime > scan->newest_mtime) {
    scan->newest_mtime = st.st_mtime;
    scan->newest = path->data;
  }
  return 0;
}

}  // namespace

extern "C" {

int carvo_finalize_output(carvo_session* s) {
  const char* out = carvo_str_of(s->output_path);
  const char* tmp = carvo_str_of(s->temp_path);
  const std::string dir = folder_of(out);
  // On the device before any name points at it: after a power cut the output must not
  // name a file whose blocks never reached the disk.
  int e = zv_file_sync(tmp);
  if (e != 0) {
    ZV_LOGGER_E("sync failed %d:'%s'", e, std::strerror(e));
    return e == EACCES ? CARVO_EACCES : CARVO_EFAIL;
  }
  if (!zv_file_exists(out)) {
    // Never replacing: an output that appeared meanwhile is someone else's to keep.
    const int r = carvo_fs_rename(tmp, out);
    if (r == 0) {
      ZV_LOGGER_I("rename ok");
      sync_folder(dir);
      return 0;
    }
    e = rename_errno(r);
    ZV_LOGGER_E("rename failed %d:%d:'%s'", r, e, std::strerror(e));
    return e == EACCES ? CARVO_EACCES : CARVO_EFAIL;
  }
  // One step: at every instant the output path names the complete old file or the
  // complete new one, and no copy of the old one is left anywhere.
  ZV_LOGGER_I("file exists, try rm");
  const int r = carvo_fs_replace(tmp, out);
  if (r != 0) {
    e = rename_errno(r);
    ZV_LOGGER_E("rename failed %d:%d:'%s'", r, e, std::strerror(e));
    if (zv_file_compare(out, tmp) == 0) {
      ZV_LOGGER_I("same file ");
      const int rm = carvo_fs_remove(tmp);
      if (rm != 0) ZV_LOGGER_E("rm failed %d:%d:'%s'", rm, errno, std::strerror(errno));
      return 0;
    }
    bool denied = e == EACCES;
    for (const char* path : {out, tmp}) {
      zv_file_status fs{};
      if (zv_file_stat(path, &fs) == 0) {
        ZV_LOGGER_E("nlink %d mode %d", static_cast<int>(fs.link_count), static_cast<int>(fs.mode));
      } else {
        const int se = errno;
        ZV_LOGGER_E("get file stat failed %d:%d:'%s'", -1, se, std::strerror(se));
        if (se == EACCES) denied = true;
      }
    }
    return denied ? CARVO_EACCES : CARVO_EFAIL;
  }
  ZV_LOGGER_I("rename ok");
  sync_folder(dir);
  return 0;
}

void carvo_recover_earlier_backup(const char* out) {
  earlier_backup_scan scan;
  scan.base = std::string(zv_path_basename(out)) + ".";
  const std::string dir = folder_of(out);
  zv_enum_files_cb(dir.c_str(), false, collect_backup, &scan);
  if (scan.all.empty()) return;
  if (!zv_file_exists(out) && carvo_fs_rename(scan.newest.c_str(), out) == 0) {
    ZV_LOGGER_W("earlier output restored from '%s'", scan.newest.c_str());
    sync_folder(dir);
  }
  for (const auto& b : scan.all) {
    if (!zv_file_exists(b.c_str())) continue;
    if (carvo_fs_remove(b.c_str()) == 0) ZV_LOGGER_W("left-over backup '%s' removed", b.c_str());
  }
}

void carvo_fs_set_hooks(carvo_rename_fn rename_fn, carvo_remove_fn remove_fn) {
  g_rename_hook.store(rename_fn);
  g_remove_hook.store(remove_fn);
}

int carvo_fs_rename(const char* from, const char* to) {
  carvo_rename_fn hook = g_rename_hook.load();
  return hook ? hook(from, to) : zv_rename(from, to);
}

void carvo_fs_set_replace_hook(carvo_rename_fn replace_fn) { g_replace_hook.store(replace_fn); }

int carvo_fs_replace(const char* from, const char* to) {
  carvo_rename_fn hook = g_replace_hook.load();
  return hook ? hook(from, to) : zv_rename_replace(from, to);
}

int carvo_fs_remove(const char* path) {
  carvo_remove_fn hook = g_remove_hook.load();
  return hook ? hook(path) : zv_file_remove(path);
}

}  // extern "C"
