// Memory-mapped append file: writes are copies into a mapped window that grows by whole
// 128 KiB windows; closing cuts the file back to the bytes really written. The loggers
// append their lines through it. A read path exists for mode "r".
#ifndef ZV_MMAP_FILE_H
#define ZV_MMAP_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_mmap_file zv_mmap_file;

// Modes: "r" (existing file, read), "w" (create or truncate), "a" (open or create, write
// at the end). Leading blanks are skipped; blanks, 'b' and 't' after the letter are
// ignored; anything else (a '+' too) gives -104. -113 without memory, -1 when the file
// cannot be opened. On failure *out is null.
int zv_mmap_file_open(zv_mmap_file** out, const char* path, const char* mode);
// Opens a zeroed record in place (zv_mmap_file_open's second step).
int zv_mmap_file_open_ex(zv_mmap_file* file, const char* path, const char* mode);
// Bytes written; short when the window cannot grow (disk full: see last_error).
int64_t zv_mmap_file_write(zv_mmap_file* file, const void* data, int64_t n);
// Bytes read; 0 at or past the end.
int64_t zv_mmap_file_read(zv_mmap_file* file, void* buffer, int64_t n);
// Unmaps and, with write access, sets the end of the file at the position.
void zv_mmap_file_close(zv_mmap_file* file);
// Closes, prints the statistics line to standard output and frees.
void zv_mmap_file_destroy(zv_mmap_file* file);
// New string (zv_free) with the remap statistics; null for null.
char* zv_mmap_file_stats(zv_mmap_file* file);
int64_t zv_mmap_file_size(zv_mmap_file* file);  // position with write access, else the size
int64_t zv_mmap_file_tell(zv_mmap_file* file);  // -3 for null
uint32_t zv_mmap_file_last_error(zv_mmap_file* file);  // errno of the last failed map call
// Sets the file's end (and the position) at pos; 0 or -1.
int zv_mmap_file_truncate(zv_mmap_file* file, int64_t pos);

#ifdef __cplusplus
}
#endif

#endif
