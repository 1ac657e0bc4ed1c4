/*
 * Wraps file streams, directory walks and path text for callers that hold UTF-8 or UTF-16 paths.
 * Opening goes through one helper that logs failures and preserves errno, and the whole-file
 * functions build on it together with the seek and tell wrappers. Directory functions share one
 * walker, which hands each full path to a callback and stops when that returns non-zero. Path
 * functions work on the text alone: some return a pointer into the caller's string, some edit it
 * in place, and others return a new string that the caller must free.
 */
#include "base/zv_file.h"

#include "base/zv_errors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_text.h"
#include "base/zv_variant.h"
#include "platform/fs/zv_fs_platform.h"

namespace {

// Closes a stream on every early return of the readers. The writer closes by hand instead, because
// it needs the result of fclose.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_wsep(char16_t c) { return c == u'/' || c == u'\\'; }

bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

size_t wlen(const char16_t* s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// Paths go to the kernel as the caller's bytes: a round trip through UTF-16 would turn
// invalid sequences into U+FFFD and name another file.
FILE* open_stream(const char* path, const char* mode) {
  // Leading blanks are dropped, so " rb" opens as "rb".
  const char* m = mode;
  while (*m == ' ' || *m == '\t') ++m;
  // A bad mode is only logged here; fopen still receives it and decides the outcome.
  if (*m != 'r' && *m != 'w' && *m != 'a') {
    ZV_LOGE("Invalid file open mode");
  }
  FILE* f = fopen(path, m);
  if (!f) {
    // Logging may change errno, so it is saved first and put back for the caller.
    int err = errno;
    ZV_LOGE("Failed to open file %s %d:%s mode %s", path,
                 err, strerror(err), mode);
    errno = err;
  }
  return f;
}

zv_string* wide_to_utf8(const char16_t* text) {
  size_t n = wlen(text);
  // Null and empty text both give null, and the length has to fit the converter's 32-bit
  // parameter.
  if (n == 0 || n > INT32_MAX) return nullptr;
  return zv_utf16_to_utf8(text, static_cast<int32_t>(n));
}

}  // namespace

extern "C" {

bool zv_file_exists(const char* path) {
  zv_fs_info info;
  return !empty(path) && zv_fs_stat(path, &info) == 0;
}

bool zv_is_dir(const char* path) {
  zv_fs_info info;
  return !empty(path) && zv_fs_stat(path, &info) == 0 && info.is_dir;
}

bool zv_is_file(const char* path) {
  zv_fs_info info;
  // Whatever exists and is not a directory counts as a file, so a device or a socket can pass too.
  return !empty(path) && zv_fs_stat(path, &info) == 0 && !info.is_dir;
}

int zv_file_stat(const char* path, zv_file_status* status) {
  if (empty(path) || !status) {
    errno = EINVAL;
    return -1;
  }
  zv_fs_info info;
  if (zv_fs_stat(path, &info) != 0) return -1;
  status->size = info.size;
  status->mode = info.mode;
  status->link_count = info.link_count;
  return 0;
}

FILE* zv_fopen(const char* path, const char* mode) {
  if (empty(path) || empty(mode)) return nullptr;
  return open_stream(path, mode);
}

FILE* zv_fopenw(const char16_t* path, const char16_t* mode) {
  zv_string* p = wide_to_utf8(path);
  zv_string* m = wide_to_utf8(mode);
  FILE* f = (p && m) ? open_stream(p->data, m->data) : nullptr;
  zv_string_free(p);
  zv_string_free(m);
  return f;
}

// Unlike zv_fopen, this neither skips blanks in the mode nor logs a failure.
FILE* zv_fopen_ansi(const char* path, const char* mode) {
  if (empty(path) || empty(mode)) return nullptr;
  return fopen(path, mode);
}

int zv_fseek(FILE* stream, int64_t offset, int origin) {
  if (!stream) return -1;
  return zv_fs_seek(stream, offset, origin);
}

int64_t zv_ftell(FILE* stream) {
  if (!stream) return -1;
  return zv_fs_tell(stream);
}

// The size is the offset of the end of the stream. The old position is restored afterwards, so a
// caller can ask in the middle of reading.
int64_t zv_file_size(FILE* stream) {
  if (!stream) return -1;
  int64_t pos = zv_ftell(stream);
  if (pos < 0) return pos;
  int r = zv_fseek(stream, 0, SEEK_END);
  // A positive error code would look like a size, so it is turned into -1.
  if (r != 0) return r < 0 ? r : -1;
  int64_t size = zv_ftell(stream);
  zv_fseek(stream, pos, SEEK_SET);
  return size;
}

int zv_file_read_all(const char* path, char** data, int64_t* size) {
  if (!data || !size) return ZV_EINVAL;
  *data = nullptr;
  *size = 0;
  FilePtr f(zv_fopen(path, "rb"));
  if (!f) return -1;
  // A directory opens as a stream here but has no size to read.
  zv_fs_info info;
  if (zv_fs_stream_stat(f.get(), &info) != 0 || info.is_dir) return -1;
  int64_t n = zv_file_size(f.get());
  if (n < 0) return -1;
  // Where size_t is 32 bits, a large file would not fit, and the extra byte for the terminator
  // would wrap the size to 0.
  if (static_cast<uint64_t>(n) >= SIZE_MAX) return ZV_ENOMEM;
  // The caller owns this block and frees it with zv_free. The extra byte holds a terminator that
  // is not part of *size, so an empty file still yields a valid empty string.
  char* buf = static_cast<char*>(zv_malloc(static_cast<size_t>(n) + 1));
  if (!buf) return ZV_ENOMEM;
  // The file may shrink after it was measured, so the count really read, not n, places the
  // terminator and becomes the size.
  size_t got = fread(buf, 1, static_cast<size_t>(n), f.get());
  // A read error must not pass for a short file.
  if (ferror(f.get())) {
    zv_free(buf);
    return -1;
  }
  buf[got] = '\0';
  *data = buf;
  *size = static_cast<int64_t>(got);
  return 0;
}

int zv_file_write_all(const char* path, const void* data, int64_t size) {
  if (size < 0 || (size > 0 && !data)) return -1;
  FILE* f = zv_fopen(path, "wb");
  if (!f) return -1;
  size_t n = static_cast<size_t>(size);
  // A size of 0 is valid and leaves an empty file, with data allowed to be null.
  bool ok = n == 0 || fwrite(data, 1, n, f) == n;
  // A full disk shows up in the write or the close; neither may pass for success.
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

// Gives 0 only for equal contents; a difference and a failed open or read both give -1. Comparing
// sizes first avoids reading files that cannot match.
int zv_file_compare(const char* path_a, const char* path_b) {
  FilePtr a(zv_fopen(path_a, "rb"));
  FilePtr b(zv_fopen(path_b, "rb"));
  if (!a || !b) return -1;
  int64_t sa = zv_file_size(a.get());
  int64_t sb = zv_file_size(b.get());
  if (sa < 0 || sb < 0 || sa != sb) return -1;
  char ba[4096];
  char bb[4096];
  for (;;) {
    size_t na = fread(ba, 1, sizeof ba, a.get());
    size_t nb = fread(bb, 1, sizeof bb, b.get());
    if (na != nb) return -1;
    // Both streams returned nothing: either both ended together, or a read failed, which must not
    // count as equal.
    if (na == 0) return (ferror(a.get()) || ferror(b.get())) ? -1 : 0;
    if (memcmp(ba, bb, na) != 0) return -1;
  }
}

int zv_file_remove(const char* path) {
  if (empty(path)) return -1;
  return zv_fs_unlink(path) == 0 ? 0 : -1;
}

}  // extern "C"

extern "C" {

int zv_rename(const char* from, const char* to) {
  if (empty(from) || empty(to)) return -1;
  int err = zv_fs_rename_noreplace(from, to);
  if (err != 0) {
    ZV_LOGE("rename '%s' to '%s' failed %d:%s", from, to,
                 err, strerror(err));
    errno = err;
  }
  return err;
}

int zv_mkdirs(const char* path) {
  if (empty(path)) return ZV_EINVAL;
  // Each prefix is the path cut at one of its separators, made in a copy.
  const size_t n = strlen(path);
  // The copy comes from zv_malloc, so its deleter is zv_free; this covers the early return inside
  // the loop.
  std::unique_ptr<char, void (*)(void*)> p(static_cast<char*>(zv_malloc(n + 1)), zv_free);
  if (!p) return -1;
  memcpy(p.get(), path, n + 1);
  // Another process may create the same directory between the check and the mkdir.
  for (size_t i = 1; i < n; ++i) {
    // The scan starts at 1 so that a leading slash never leaves an empty prefix, and repeated
    // slashes are skipped: "/a//b/c" makes "/a" and then "/a//b", with the full path left for the
    // end.
    if (path[i] != '/' || path[i - 1] == '/') continue;
    p.get()[i] = '\0';
    const bool made = zv_file_exists(p.get()) || zv_fs_mkdir(p.get()) == 0;
    // The slash goes back before the next round, or later prefixes would end at this cut.
    p.get()[i] = '/';
    if (!made) return -1;
  }
  // Covers an existing directory and a trailing slash: for "/a/b/" the loop has already made
  // "/a/b", so nothing remains to be created.
  if (zv_is_dir(path)) return 0;
  return zv_fs_mkdir(path);
}

zv_string* zv_current_dir(void) { return zv_fs_current_dir(); }

}  // extern "C"

namespace {

// Calls fn(full path, is directory) for every entry; false when the directory cannot be
// opened (errno then says why). fn returns non-zero to stop the walk; it receives a null
// path when the full path cannot be made for want of memory. Links to directories
// come as plain entries, so a link back up the tree cannot make a walk endless.
template <typename Fn>
bool walk(const char* dir, Fn&& fn) {
  // The callback is a plain function pointer and its lambda can capture nothing, so the directory
  // and fn travel through the user pointer.
  struct Ctx {
    const char* dir;
    Fn* fn;
  } ctx{dir, &fn};
  int err = zv_fs_list_dir(
      dir,
      [](const char* name, bool is_dir, void* user) {
        auto* c = static_cast<Ctx*>(user);
        zv_string* full = zv_string_new_format("%s/%s", c->dir, name);
        const int r = (*c->fn)(full, is_dir);
        // The path lives only during the call to fn, which must copy what it wants to keep.
        zv_string_free(full);
        return r;
      },
      &ctx);
  if (err != 0) errno = err;
  return err == 0;
}

void enum_into(const char* dir, bool recursive, zv_variant** array, bool* failed) {
  bool opened = walk(dir, [&](const zv_string* full, bool is_dir) {
    if (!full) {
      if (failed) *failed = true;
      return 1;
    }
    // The array is created at the first entry, so a directory without entries leaves it null.
    if (!*array) *array = zv_variant_new_array();
    if (!*array) return 1;
    zv_variant_array_append_string_len(*array, full->data, static_cast<uint32_t>(full->length));
    // A directory is listed before its contents. A failure below only sets the flag, and the walk
    // goes on with the next entry.
    if (is_dir && recursive) enum_into(full->data, true, array, failed);
    return 0;
  });
  if (!opened) {
    ZV_LOGE("FindFirstFile err %x",
                 static_cast<unsigned>(errno));
    if (failed) *failed = true;
  }
}

}  // namespace

extern "C" {

// In recursive mode a directory counts through its contents, otherwise as one entry: 2 files
// beside a folder of 3 files give 5 or 3. A directory that cannot be opened adds 0.
int32_t zv_count_files(const char* dir, bool recursive) {
  if (empty(dir)) return 0;
  int32_t count = 0;
  walk(dir, [&](const zv_string* full, bool is_dir) {
    if (!full) return 1;
    if (is_dir && recursive)
      count += zv_count_files(full->data, true);
    else
      ++count;
    return 0;
  });
  return count;
}

zv_variant* zv_enum_files(const char* dir, bool recursive) {
  if (empty(dir)) return nullptr;
  zv_variant* array = nullptr;
  bool failed = false;
  enum_into(dir, recursive, &array, &failed);
  // A top-level failure gives null; an unreadable subdirectory only lacks its entries.
  if (failed && !array) return nullptr;
  return array;
}

int zv_enum_files_cb(const char* dir, bool recursive, zv_enum_files_fn fn, void* user) {
  if (empty(dir) || !fn) return ZV_EINVAL;
  int result = 0;
  walk(dir, [&](const zv_string* full, bool is_dir) {
    if (!full) {
      result = ZV_ENOMEM;
      return result;
    }
    if (is_dir && recursive) {
      // The nested result is also the stop signal: an error deep in the tree is non-zero and ends
      // each walk above it. Directories entered this way are not passed to fn themselves.
      result = zv_enum_files_cb(full->data, true, fn, user);
      return result;
    }
    zv_string* s = zv_string_new_len(full->data, full->length);
    if (!s) {
      result = ZV_ENOMEM;
      return result;
    }
    // The string is freed as soon as fn returns, so fn must not keep the pointer.
    fn(s, user);
    zv_string_free(s);
    return 0;
  });
  return result;
}

// The result points into path and needs no free. A path that ends in a separator gives an empty
// string, as "a/b/" does.
const char* zv_path_basename(const char* path) {
  if (!path) return nullptr;
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (is_sep(*p)) base = p + 1;
  }
  return base;
}

const char16_t* zv_wpath_basename(const char16_t* path) {
  if (!path) return nullptr;
  const char16_t* base = path;
  for (const char16_t* p = path; *p; ++p) {
    if (is_wsep(*p)) base = p + 1;
  }
  return base;
}

const char* zv_str_file_ext(const char* text) {
  if (!text) return nullptr;
  const char* dot = strrchr(text, '.');
  // A leading dot alone marks a hidden name, not an extension: ".profile" gives null, while
  // "a.tar.gz" gives "gz".
  if (!dot || dot == text) return nullptr;
  return dot + 1;
}

const char* zv_path_ext(const char* path) {
  if (!path) return nullptr;
  const char* base = zv_path_basename(path);
  // Takes the first dot of the base name, so "x/a.tar.gz" gives "tar.gz", where zv_str_file_ext
  // would give "gz".
  const char* dot = strchr(base, '.');
  return dot ? dot + 1 : nullptr;
}

bool zv_path_has_file_name(const char* path) {
  if (empty(path)) return false;
  bool has_sep = false;
  for (const char* p = path; *p; ++p) {
    if (is_sep(*p)) has_sep = true;
  }
  // Needs a separator with something after the last one: "a/b" passes, while "b" and "a/" do not.
  return has_sep && !is_sep(path[strlen(path) - 1]);
}

zv_string* zv_path_join(const char* dir, const char* name) {
  if (!name) name = "";
  if (empty(dir)) return zv_string_new(name);
  zv_string* s = zv_string_new(dir);
  if (!s) return nullptr;
  // Only the directory part is converted, and in place, so the string's stored length stays right:
  // "a\b" and "c" give "a/b/c".
  zv_path_to_slash(s->data);
  if (s->data[s->length - 1] != '/') zv_string_append_char(s, '/');
  zv_string_append(s, name);
  return s;
}

char16_t* zv_wpath_join(const char16_t* dir, const char16_t* name) {
  size_t dl = wlen(dir);
  size_t nl = wlen(name);
  // The 2 extra units are for the separator and the terminator, which the zeroed block supplies.
  // Null parts count as empty.
  auto* out = static_cast<char16_t*>(zv_mallocz((dl + nl + 2) * sizeof(char16_t)));
  if (!out) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < dl; ++i) out[n++] = dir[i] == u'\\' ? u'/' : dir[i];
  if (dl > 0 && out[n - 1] != u'/') out[n++] = u'/';
  for (size_t i = 0; i < nl; ++i) out[n++] = name[i];
  return out;
}

zv_string* zv_path_dirname(const char* path) {
  if (empty(path)) return nullptr;
  size_t n = strlen(path);
  // One trailing separator is ignored, so "a/b/" gives "a" just as "a/b" does. "/a" gives an empty
  // string, and a bare "a" gives null.
  if (is_sep(path[n - 1])) --n;
  while (n > 0 && !is_sep(path[n - 1])) --n;
  if (n == 0) return nullptr;
  return zv_string_new_len(path, static_cast<int32_t>(n - 1));
}

zv_string* zv_path_stem(const char* path) {
  if (!path) return nullptr;
  const char* base = zv_path_basename(path);
  // strcspn stops at the first dot or at the end, so "x/a.tar.gz" gives "a" and a name without a
  // dot is kept whole.
  return zv_string_new_len(base, static_cast<int32_t>(strcspn(base, ".")));
}

zv_string* zv_path_strip_ext(const char* path) {
  if (!path) return nullptr;
  return zv_string_new_len(path, static_cast<int32_t>(strcspn(path, ".")));
}

// Edits the caller's text and returns the same pointer so that calls can be nested; a null path
// skips the loop and comes back as null.
char* zv_path_to_slash(char* path) {
  for (char* p = path; p && *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  return path;
}

char16_t* zv_wpath_to_slash(char16_t* path) {
  for (char16_t* p = path; p && *p; ++p) {
    if (*p == u'\\') *p = u'/';
  }
  return path;
}

char* zv_path_to_backslash(char* path) {
  for (char* p = path; p && *p; ++p) {
    if (*p == '/') *p = '\\';
  }
  return path;
}

char16_t* zv_wpath_to_backslash(char16_t* path) {
  for (char16_t* p = path; p && *p; ++p) {
    if (*p == u'/') *p = u'\\';
  }
  return path;
}

}  // extern "C"
