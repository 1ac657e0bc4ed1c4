// The safe replacement: the temporary file takes the output's place without an existing
// output ever being lost, through a file-system seam the tests can fail on purpose.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_process.h"
#include "base/zv_string.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

// Moves a session's finished temporary file to the output path by renames that do not overwrite.
// An output that already exists is first renamed to a backup name, then the temporary file takes
// its place, and the backup is deleted last; a failure in the middle renames the backup back. The
// renames and removals go through two process-wide hooks, with the base library's calls used when
// a hook is null.
std::atomic<carvo_rename_fn> g_rename_hook{nullptr};
std::atomic<carvo_remove_fn> g_remove_hook{nullptr};

struct ZvStringFree {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using ZvStringPtr = std::unique_ptr<zv_string, ZvStringFree>;

// errno of a failed rename: the seam's positive result, else what errno says.
int rename_errno(int r) { return r > 0 ? r : errno; }

}  // namespace

extern "C" {

int carvo_finalize_output(carvo_session* s) {
  const char* out = carvo_str_of(s->output_path);
  const char* tmp = carvo_str_of(s->temp_path);
  if (!zv_file_exists(out)) {
    const int r = carvo_fs_rename(tmp, out);
    if (r == 0) {
      ZV_LOGGER_I("rename ok");
      return 0;
    }
    // Taken before the logger runs, since later calls may change errno.
    const int e = rename_errno(r);
    ZV_LOGGER_E("rename failed %d:%d:'%s'", r, e, std::strerror(e));
    return e == EACCES ? CARVO_EACCES : CARVO_EFAIL;
  }
  ZV_LOGGER_I("file exists, try rm");
  ZvStringPtr backup(zv_string_new_format("%s.%d", out, zv_random()));
  if (!backup) {
    ZV_LOGGER_E("no memory");
    return CARVO_ENOMEM;
  }
  int r = carvo_fs_rename(out, backup->data);
  if (r != 0) {
    const int e = rename_errno(r);
    ZV_LOGGER_E("rename failed %d:%d:'%s'", r, e, std::strerror(e));
    // The old output could not be moved, but if it already holds the same content the temporary
    // file is redundant and the call succeeds, even when removing that file fails.
    if (zv_file_compare(out, tmp) == 0) {
      ZV_LOGGER_I("same file ");
      const int rm = carvo_fs_remove(tmp);
      if (rm != 0) ZV_LOGGER_E("rm failed %d:%d:'%s'", rm, errno, std::strerror(errno));
      return 0;
    }
    if (zv_file_exists(backup->data)) ZV_LOGGER_E("tmp file exists");
    bool denied = false;
    // The result depends on these two stat calls: one refused with EACCES gives CARVO_EACCES,
    // anything else CARVO_EFAIL.
    for (const char* path : {out, static_cast<const char*>(backup->data)}) {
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
  r = carvo_fs_rename(tmp, out);
  if (r != 0) {
    const int e = rename_errno(r);
    ZV_LOGGER_E("rename failed %d:%d:'%s'", r, e, std::strerror(e));
    // The output path was vacated above, so the old file can go back; should this fail too, it
    // stays under the backup name.
    const int back = carvo_fs_rename(backup->data, out);
    ZV_LOGGER_I("recovery file status %d", back);
    return e == EACCES ? CARVO_EACCES : CARVO_EFAIL;
  }
  // The new output is already in place, so a backup that cannot be removed is logged without
  // failing the call.
  const int rm = carvo_fs_remove(backup->data);
  if (rm != 0) ZV_LOGGER_E("rm file failed %d:%d:'%s'", rm, errno, std::strerror(errno));
  else ZV_LOGGER_I("rm tmp file ok");
  return 0;
}

void carvo_fs_set_hooks(carvo_rename_fn rename_fn, carvo_remove_fn remove_fn) {
  g_rename_hook.store(rename_fn);
  g_remove_hook.store(remove_fn);
}

int carvo_fs_rename(const char* from, const char* to) {
  carvo_rename_fn hook = g_rename_hook.load();
  return hook ? hook(from, to) : zv_rename(from, to);
}

int carvo_fs_remove(const char* path) {
  carvo_remove_fn hook = g_remove_hook.load();
  return hook ? hook(path) : zv_file_remove(path);
}

}  // extern "C"
