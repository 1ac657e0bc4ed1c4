/*
 * Prints the library's version string and exits 0 only when that string begins with 'B'.
 */
#include <libcarvo.h>
#include <stdio.h>

int main(void) {
  printf("%s\n", carvo_version());
  return carvo_version()[0] == 'B' ? 0 : 1;
}
