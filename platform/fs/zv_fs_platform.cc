/*
 * Wraps POSIX file calls behind a C interface for querying, moving, locking, listing and replacing
 * files. Failures come back either as -1 with errno set or as the error number itself, depending
 * on the function, so callers must not mix the two. Moves and replacements are ordered so that the
 * old file goes only when the new one is complete. The one state kept between calls is the counter
 * for temporary names; a lock lives in the descriptor handed to the caller.
 */
#include "platform/fs/zv_fs_platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

void fill(const struct stat& st, zv_fs_info* info) {
  info->size = static_cast<int64_t>(st.st_size);
  info->mode = static_cast<uint32_t>(st.st_mode);
  info->link_count = static_cast<int32_t>(st.st_nlink);
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

// write() may take only part of the data, so the loop advances by what was accepted until nothing
// is left. On false, errno still holds the reason.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves a regular file to another file system the way a rename would: the target is made
// exclusively so an existing one is never replaced, and the source goes only once the
// copy is complete on disk.
int copy_then_remove(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    close(in);
    // Only regular files are copied; for anything else the caller gets the error that the plain
    // rename gave.
    return EXDEV;
  }
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      err = errno;
      break;
    }
  }
  if (!err && fsync(out) != 0) err = errno;
  // Closing can report a write error that was delayed until then; an earlier error takes
  // precedence.
  if (close(out) != 0 && !err) err = errno;
  close(in);
  if (err) {
    // The exclusive open succeeded, so this partial file was created here and no one else's target
    // is removed.
    unlink(to);
    return err;
  }
  return unlink(from) == 0 ? 0 : errno;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

extern "C" {

int zv_fs_stat(const char* path, zv_fs_info* info) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill(st, info);
  return 0;
}

int zv_fs_stream_stat(FILE* stream, zv_fs_info* info) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  fill(st, info);
  return 0;
}

int zv_fs_seek(FILE* stream, int64_t offset, int origin) {
  return fseeko(stream, static_cast<off_t>(offset), origin);
}

int64_t zv_fs_tell(FILE* stream) { return static_cast<int64_t>(ftello(stream)); }

int zv_fs_unlink(const char* path) { return unlink(path); }

int zv_fs_rename_replace(const char* from, const char* to) {
  return rename(from, to) == 0 ? 0 : errno;
}

int zv_fs_sync_path(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  close(fd);
  return err;
}

int zv_fs_lock_file(const char* path, int* fd_out) {
  // Non-blocking: a FIFO at the path must not hang the open.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err) {
    close(fd);
    return err;
  }
  // The lock belongs to this open of the file, so a second open in the same process is refused as
  // well.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno == EAGAIN ? EWOULDBLOCK : errno;
    close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

void zv_fs_unlock_file(int fd) {
  // Closing the descriptor releases the lock; the file itself stays.
  if (fd >= 0) close(fd);
}

int zv_fs_fd_stat(int fd, zv_fs_info* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  fill(st, info);
  return 0;
}

int zv_fs_rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EXDEV) return copy_then_remove(from, to);
  // Only these errors mean that the flag is unsupported. Others, such as EEXIST, are final
  // answers.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return err;
  // The file system refuses the flag: a hard link fails on an existing target too.
  struct stat st;
  if (lstat(from, &st) != 0) return errno;
  // Directories cannot be hard-linked, so the original error is returned.
  if (S_ISDIR(st.st_mode)) return err;
  if (link(from, to) != 0) return errno;
  // For a moment both names reach the same file. If the old one cannot be removed, the new one is
  // taken back.
  if (unlink(from) != 0) {
    err = errno;
    unlink(to);
    return err;
  }
  return 0;
}

int zv_fs_mkdir(const char* path) {
  if (mkdir(path, 0777) == 0) return 0;
  int err = errno;
  struct stat st;
  // EEXIST is also reported when a plain file has the name, hence the check. stat follows links,
  // so a link to a directory counts as one.
  if (err == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // stat may have overwritten errno.
  errno = err;
  return -1;
}

zv_string* zv_fs_current_dir(void) {
  std::string buf(4096, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return zv_string_new(buf.c_str());
    // The buffer doubles from 4096 bytes while the path does not fit, and the function gives up
    // once 1 MiB was too small.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return nullptr;
    buf.resize(buf.size() * 2);
  }
}

int zv_fs_list_dir(const char* dir, zv_fs_entry_fn fn, void* user) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir));
  if (!d) return errno;
  while (struct dirent* e = readdir(d.get())) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type. lstat keeps links from counting as directories,
    // and an entry that has vanished counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = std::string(dir) + "/" + name;
      is_dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (fn(name, is_dir, user) != 0) break;
  }
  return 0;
}

int zv_fs_replace_file(const char* path, const void* data, size_t size) {
  std::string target = path;
  struct stat st;
  bool existed = false;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (char* real = realpath(path, nullptr)) {
        target = real;
        free(real);
      }
      // st described the link until now; the permissions copied below must be those of its target.
      existed = stat(target.c_str(), &st) == 0;
    } else {
      existed = true;
    }
  }
  // A unique name beside the target, so the final rename stays on one file system.
  static std::atomic<uint32_t> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // For "/a/b.json" in process 42 the first name is "/a/b.json.42-0.tmp". If it is taken, the
    // next attempt uses the next number; other errors end the loop.
    tmp = target + "." + std::to_string(getpid()) + "-" +
          std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;
  int err = 0;
  // Done through fchmod because the umask applies to the mode given to open.
  if (existed && fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (!err && !write_all(fd, static_cast<const char*>(data), size)) err = errno;
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  // The rename is the last step, so after an error the target is still the old file and only the
  // temporary one needs removing.
  if (err) unlink(tmp.c_str());
  return err;
}

}  // extern "C"
