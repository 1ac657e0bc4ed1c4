/* Builds as strict C99 over the public header and links against libcarvo.so only. */
#include <libcarvo.h>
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
  if (carvo_add_input(NULL, NULL) != -6) return 1;
  return 0;
}
