/*
 * Builds a packet source over a content file and an optional index, and takes it down again.
 * Opening checks the paths, constructs the object in zeroed memory, fills the operation table and
 * then opens the files; a failure on the way goes through the same destroy function as the last
 * reference. Completion, cancel, close and the identity test share the file handles and take
 * files_lock around them. With an index, size and position come from the content file itself,
 * otherwise from the AVIO layer once it exists.
 */
#include <new>

#include <sys/stat.h>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "base/zv_text.h"
#include "modules/libcarvo/libcarvo_input_file_internal.h"

// A file input's lifetime: creating it over its files, cancel and completion from other
// threads, close and destroy.

namespace carvo_file_input_detail {
namespace {

bool is_regular_file(const char* path) {
  zv_file_status st{};
  return zv_file_stat(path, &st) == 0 && S_ISREG(st.mode);
}

// The lock keeps cancel, completion and the identity test on other threads from using a handle
// while it is closed. The content reader was opened on fi->file, so it goes before that file.
void fi_close(carvo_input* in) {
  auto* fi = as_file_input(in);
  zv_lock_guard guard(fi->files_lock);
  media_raw_index_file_close(&fi->index);
  media_raw_content_file_close(&fi->content);
  carvo_file_close(&fi->file);
}

// Also called when fi_init stopped halfway, so it must cope with a partly opened object. The
// demuxer goes before the I/O layer it reads through, and the lock goes after fi_close, which
// still takes it. The object was constructed in zv_mallocz memory, hence the explicit destructor
// call followed by zv_free.
void fi_destroy(carvo_input* in) {
  auto* fi = as_file_input(in);
  fi->format.reset();
  fi->io.reset();
  fi->filter.reset();
  fi_close(in);
  zv_lock_destroy(fi->files_lock);
  zv_free(fi->content_path);
  fi->~carvo_file_input();
  zv_free(fi);
}

void fi_cancel(carvo_input* in) {
  auto* fi = as_file_input(in);
  // Files complete at opening have no recorder to wait for. The flag is set before the input is
  // handed out and not changed here afterwards, so it is read without the lock.
  if (fi->complete) return;
  zv_lock_guard guard(fi->files_lock);
  fi->cancelled.store(1, std::memory_order_release);
  // A recording stopped with its output kept ends where the recorder got to, not where
  // the reader happened to be waiting: an indexed pair is completed at its sizes on disk
  // and read to that end. The index is measured first, so every record it holds names a
  // payload already in the content file.
  if (fi->index && !fi->completed.load(std::memory_order_acquire)) {
    const int64_t index_size = carvo_file_disk_size(media_raw_index_file_get_file(fi->index));
    const int64_t content_size = carvo_file_disk_size(fi->file);
    // Both sizes must be positive to serve as an end; if either is empty or cannot be measured,
    // the files are cancelled instead.
    if (index_size > 0 && content_size > 0) {
      ZV_LOGGER_I("cancel: reading to the recorded end %lli %lli", static_cast<long long>(content_size),
                  static_cast<long long>(index_size));
      media_raw_index_file_complete(fi->index, index_size);
      carvo_file_complete(fi->file, content_size);
      return;
    }
  }
  // Reached without an index, after the recorder has already completed the files, or when no
  // usable size was found.
  media_raw_index_file_cancel(fi->index);
  carvo_file_cancel(fi->file);
}

// Returns -1 when the I/O layer cannot tell its size; carvo_check_nearly_end then answers false.
// Before that layer exists the content file's size is used.
int64_t fi_get_size(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (!fi->index && fi->io) {
    int64_t size = avio_size(fi->io.get());
    return size < 0 ? -1 : size;
  }
  return carvo_file_size(fi->file);
}

// Has to count in the same bytes as fi_get_size, because carvo_check_nearly_end subtracts one from
// the other. It is 0 while neither an index nor an I/O layer exists.
int64_t fi_get_position(carvo_input* in) {
  auto* fi = as_file_input(in);
  if (fi->index) return carvo_file_tell(fi->file);
  return fi->io ? avio_tell(fi->io.get()) : 0;
}

// Two flags decide: complete is fixed at opening, while completed is set later by the recorder's
// thread and is therefore atomic. The acquire load pairs with the release store in
// carvo_file_input_complete.
uint8_t fi_is_growing(carvo_input* in) {
  auto* fi = as_file_input(in);
  return !fi->complete && !fi->completed.load(std::memory_order_acquire);
}

// Stops at the first failure and leaves what is already open to the caller, which passes the
// object to fi_destroy.
int fi_init(carvo_file_input* fi, const char* content_path, const char* index_path, int complete) {
  fi->content_path = zv_strdup(content_path);
  fi->files_lock = zv_lock_create("file-input");
  if (!fi->content_path || !fi->files_lock) return CARVO_ENOMEM;
  int ret = carvo_file_open(&fi->file, zv_logger_default(), content_path, "rb", complete);
  if (ret < 0) return ret;
  // Only a finished file may be rejected as empty; a recording still being written can have no
  // bytes yet.
  if (complete && carvo_file_size(fi->file) == 0) {
    ZV_LOGGER_E("content file is empty");
    return CARVO_EEMPTY;
  }
  // Reads through the carvo_file opened above, so completing or cancelling fi->file also reaches
  // this reader.
  ret = media_raw_content_file_open(&fi->content, zv_logger_default(), fi->file);
  if (ret < 0) {
    ZV_LOGGER_E("open raw content file failed");
    return ret;
  }
  if (index_path) {
    ret = media_raw_index_file_open(&fi->index, zv_logger_default(), index_path, complete);
    if (ret < 0) {
      if (!zv_utf8_is_valid(index_path)) ZV_LOGGER_E("index file '%s' is not utf8 string", index_path);
      return ret;
    }
  }
  return 0;
}

}  // namespace
}  // namespace carvo_file_input_detail

using namespace carvo_file_input_detail;

extern "C" {

int carvo_file_input_open(carvo_input** input, const char* content_path, const char* index_path,
                          int complete) {
  ZV_LOGGER_E("carvo file input open called %p %p %p %d", static_cast<void*>(input),
         static_cast<const void*>(content_path), static_cast<const void*>(index_path), complete);
  if (!input) return CARVO_EINVAL;
  *input = nullptr;
  if (!content_path || !*content_path) return CARVO_EINVAL;
  if (!zv_file_exists(content_path)) {
    ZV_LOGGER_E("content file not exists");
    return CARVO_EINVAL;
  }
  // Opening a FIFO or a device would block until a writer appears, or read forever.
  if (!is_regular_file(content_path)) {
    ZV_LOGGER_E("content file is not a regular file");
    return CARVO_EINVAL;
  }
  // A missing index is no error: the input is opened on the content file alone. An index path that
  // exists but is not a regular file is refused.
  if (!index_path || !zv_file_exists(index_path)) {
    ZV_LOGGER_E("index file not exists");
    index_path = nullptr;
  } else if (!is_regular_file(index_path)) {
    ZV_LOGGER_E("index file is not a regular file");
    return CARVO_EINVAL;
  }
  void* mem = zv_mallocz(sizeof(carvo_file_input));
  if (!mem) return CARVO_ENOMEM;
  // Construction in place gives the C++ members a proper start; fi_destroy undoes both steps in
  // reverse.
  auto* fi = new (mem) carvo_file_input();
  // The count of 1 is the reference handed to the caller. The slots left null are ones the input
  // head allows to be null, so users of an input must test them before a call.
  fi->head = carvo_input{
      .open = fi_open,
      .read_packet = fi_read_packet,
      .set_sync_pts_min = nullptr,
      .set_sync_pts_max = nullptr,
      .get_time_base = fi_get_time_base,
      .get_frame_rate = fi_get_frame_rate,
      .get_codec_parameters = fi_get_codec_parameters,
      .get_extradata = nullptr,
      .get_media_type = fi_get_media_type,
      .destroy = fi_destroy,
      .cancel = fi_cancel,
      .close = fi_close,
      .get_size = fi_get_size,
      .get_position = fi_get_position,
      .is_growing = fi_is_growing,
      .rewind = fi_rewind,
      .refcount = 1,
      .kind = CARVO_INPUT_KIND_FILE,
  };
  fi->complete = complete ? 1 : 0;
  int ret = fi_init(fi, content_path, index_path, complete);
  if (ret < 0) {
    // Destroyed directly instead of by dropping a reference, since no one else has seen the object
    // and *input is still null.
    fi_destroy(&fi->head);
    ZV_LOGGER_E("carvo input init failed %d", ret);
    return ret;
  }
  *input = &fi->head;
  return 0;
}

// Compares device and inode instead of paths, so the same file is recognised under another name or
// through a hard link.
bool carvo_input_reads_file(carvo_input* in, uint64_t device, uint64_t inode) {
  // Other inputs may call themselves file inputs; only ours have these files.
  if (!in || in->kind != CARVO_INPUT_KIND_FILE || in->open != fi_open) return false;
  auto* fi = as_file_input(in);
  zv_lock_guard guard(fi->files_lock);
  for (carvo_file* f : {fi->file, media_raw_index_file_get_file(fi->index)}) {
    uint64_t d = 0, i = 0;
    // A handle that yields no identity, such as that of an absent index, is passed over.
    if (carvo_file_identity(f, &d, &i) == 0 && d == device && i == inode) return true;
  }
  return false;
}

int carvo_file_input_complete(carvo_input* input, int64_t content_size, int64_t index_size) {
  if (!input) return CARVO_EINVAL;
  if (input->kind != CARVO_INPUT_KIND_FILE) return CARVO_EKIND;
  auto* fi = as_file_input(input);
  ZV_LOGGER_I("carvo file input complete called  %lli %lli", static_cast<long long>(content_size),
         static_cast<long long>(index_size));
  zv_lock_guard guard(fi->files_lock);
  // A size of 0 would leave the file waiting forever while is_growing said otherwise.
  if (content_size == 0 || (fi->index && index_size == 0)) return CARVO_EINVAL;
  media_raw_index_file_complete(fi->index, index_size);
  carvo_file_complete(fi->file, content_size);
  // Stored last, so a thread that sees the input as no longer growing also sees both final sizes.
  // fi_cancel tests this flag under the same lock and then leaves the sizes given here alone.
  fi->completed.store(1, std::memory_order_release);
  return 0;
}

}  // extern "C"
