/*
 * Writes a whole buffer to standard output and turns a broken pipe into a return value by blocking
 * SIGPIPE in the calling thread and consuming it before the old mask returns.
 */
#include "platform/console/zv_console.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

extern "C" {

int zv_console_write(const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int rc = 0;
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, data, len);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  if (rc != 0 && errno == EPIPE) {
    // Swallow the SIGPIPE this thread just raised, unless one was already pending before.
    if (!sigismember(&old_set, SIGPIPE)) {
      // A zero timeout only collects what is pending and does not block. Left pending, the signal
      // would be delivered as soon as the mask is restored.
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return rc;
}

int zv_console_is_tty(void) { return isatty(STDOUT_FILENO); }

}  // extern "C"
