// Reader of a file that another process may still be writing. Opened complete it is a
// plain stdio file of known size; opened growing, a read that reaches the current end
// waits (1, 2, then 3 s steps) until the data is there, the file is completed with its
// final size, or it is cancelled. One thread reads; complete and cancel may come from
// any thread.
#ifndef CARVO_FILE_H
#define CARVO_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_logger zv_logger;
typedef struct carvo_file carvo_file;

// -5 no memory, -2 the stream cannot be opened, or a negative size of a complete file.
int carvo_file_open(carvo_file** file, zv_logger* logger, const char* path, const char* mode,
                    int complete);
void carvo_file_close(carvo_file** file);
// -6 for size 0 (the file stays growing); 0 and no change for null or already complete.
int carvo_file_complete(carvo_file* file, int64_t size);
// Every later read, seek and skip gives -9; a waiting read wakes at once.
void carvo_file_cancel(carvo_file* file);
int carvo_file_is_complete(carvo_file* file);
int64_t carvo_file_complete_size(carvo_file* file);
const char* carvo_file_path(carvo_file* file);
// Device and inode of the open stream (the file being read, whatever its name): 0 or -6.
int carvo_file_identity(carvo_file* file, uint64_t* device, uint64_t* inode);
// Bytes on disk now (what a writer has put there so far), or -6.
int64_t carvo_file_disk_size(carvo_file* file);
int64_t carvo_file_tell(carvo_file* file);  // -6 for null
int64_t carvo_file_size(carvo_file* file);  // -1 while growing
// 1 when the final size is known and the position has reached it.
int carvo_file_at_eof(carvo_file* file);
// Bytes read, 0, or -9 at the end of the data (or once cancelled); -2 when a growing file
// shrank while being read (its writer truncated it and started over).
int64_t carvo_file_read(carvo_file* file, void* buffer, int64_t n);
int carvo_file_seek(carvo_file* file, int64_t offset, int whence);
int64_t carvo_file_skip(carvo_file* file, int64_t n);
int64_t carvo_file_write(carvo_file* file, const void* buffer, int64_t n);

#ifdef __cplusplus
}
#endif

#endif
