/* Builds as strict C99 over the public header and links against libcarvo.so only. */
#include <libcarvo.h>
/* The library's own logger header declares the callback type under the same guard, so a
 * C file may include both. */
#include "base/zv_logger.h"
#include <stdio.h>
#include <string.h>

int main(void) {
  const char* v = carvo_version();
  if (!v || strncmp(v, "BKS_v2.2.0.19_", 14) != 0 || strlen(v) != 14 + 40) {
    fprintf(stderr, "bad version string '%s'\n", v ? v : "(null)");
    return 1;
  }
  if (strcmp(carvo_errmsg(), "ok") != 0) return 1;
  if (carvo_open(NULL, "x.mp4", 0) != -1) return 1;
  if (carvo_add_input(NULL, NULL) != CARVO_EINVAL) return 1;
  if (CARVO_ETOOLARGE != -24 || CARVO_ENEAREND != -21) return 1;
  {
    carvo_input* in = (carvo_input*)&in;
    if (carvo_stream_input_open(&in, NULL) != CARVO_OK || in != NULL) return 1;
  }
  {
    carvo_frame_reader* reader = (carvo_frame_reader*)&reader;
    zv_media_frame* frame = (zv_media_frame*)&frame;
    carvo_frame_view view;
    if (carvo_frame_reader_open(&reader, NULL, NULL) != CARVO_EINVAL || reader != NULL) return 1;
    if (carvo_frame_reader_read(NULL, &frame) != CARVO_EINVAL || frame != NULL) return 1;
    if (carvo_frame_reader_get_info(NULL) != NULL) return 1;
    if (carvo_frame_map(NULL, &view) != CARVO_EINVAL) return 1;
    carvo_frame_release(&frame);
    carvo_frame_reader_close(&reader);
  }
  {
    zv_logger_callback cb = 0;
    (void)cb;
  }
  return 0;
}
