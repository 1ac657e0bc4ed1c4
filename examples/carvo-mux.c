/*
 * carvo-mux: turns a recording (raw content + index pairs) or container files into one
 * verified MP4 through libcarvo's exported interface.
 *
 *   carvo-mux [--growing] [--idle-ms N] [--video CONTENT INDEX] [--audio CONTENT INDEX]
 *             [--input FILE]... [--transcode [--cover FILE] [--fps N]] -o OUTPUT
 *
 * --transcode re-encodes the video (the --video input, else the first --input) to H.264 at
 * a constant frame rate (--fps N, else the source's), with FILE shown before the first
 * frame when --cover is given.
 * --growing opens the inputs as files still being written; they are completed with their
 * sizes once none has changed for --idle-ms (default 3000), or at the first SIGINT/SIGTERM.
 * A further signal (the first one for complete inputs) stops the session and keeps what
 * was written. The exit status is the
 * magnitude of the session's stop code (0 on success, 21 for -21, ...).
 */
#define _POSIX_C_SOURCE 200809L

#include <libcarvo.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* Sizes the source table in main and, doubled, its table of last seen file sizes. The argument
   loop refuses a source beyond this count. */
#define MAX_INPUTS 2

/* One source from the command line. The paths point into argv and are not freed; the two handles
   belong to main, which closes them at its end. A null transcoder means that input itself is added
   to the session. */
struct source {
  const char* content;
  const char* index; /* null for a container file */
  carvo_input* input;
  carvo_input* transcoder; /* wraps input when the video is re-encoded */
};

/* Shared by the event callback, which writes it, and main, which polls it. Once the session is
   started, the other fields are read and written with lock held. */
struct run_state {
  pthread_mutex_t lock;
  int stopped;
  int stop_code;
  int progress;
  int duration_ms;
  int check_cost_ms;
  int resolution_mismatch;
};

/* Counts signals instead of flagging them, because the first and the second can mean different
   things in main's loop. */
static volatile sig_atomic_t g_signals = 0;

/* Only counts. Printing, completing inputs and stopping the session are left to main's loop, since
   little else may be done inside a signal handler. */
static void on_signal(int sig) {
  (void)sig;
  g_signals++;
}

static const char* stop_text(int code) {
  switch (code) {
    case 0: return "done";
    case -1: return "no session handle, or started after a stop";
    case -2: return "general failure (see the log)";
    case -3: return "a second video or audio track was given";
    case -4: return "no input, output, stream info, frame rate or time base";
    case -5: return "out of memory";
    case -6: return "invalid argument or missing content file";
    case -7: return "bad raw index header";
    case -8: return "wrong kind of input or unsupported codec";
    case -9: return "end of data";
    case -11: return "stopped without keeping the output";
    case -12: return "raw index block without data";
    case -13: return "index record type does not match the content";
    case -14: return "input not open";
    case -15: return "empty complete content file";
    case -16: return "disk full";
    case -17: return "access denied";
    case -20: return "output check failed";
    case -21: return "finished, but an input failed near its end";
    case -23: return "no decoder for the video";
    case -24: return "a picture larger than the transcoder's output";
    case -25: return "a frame or packet could not be coded";
    default: return "unknown error";
  }
}

/* Redraws one line in place through the carriage return. Integer division rounds down: 53 percent
   gives 53 * 40 / 100 = 21 marks and 19 dots. */
static void draw_progress(int percent) {
  char bar[41];
  int filled = percent * 40 / 100;
  for (int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : '.';
  bar[40] = '\0';
  fprintf(stderr, "\r[%s] %3d%%", bar, percent);
  fflush(stderr);
}

/* Records what the session reports; user is the run_state that main passed to carvo_start. It only
   stores and draws, and main acts on the result at its next poll. */
static void on_event(void* user, int event, int value) {
  struct run_state* st = user;
  pthread_mutex_lock(&st->lock);
  switch (event) {
    case CARVO_EVENT_PROGRESS:
      /* Repeated values are not redrawn. */
      if (value != st->progress) draw_progress(value);
      st->progress = value;
      break;
    case CARVO_EVENT_DURATION: st->duration_ms = value; break;
    case CARVO_EVENT_CHECK_COST: st->check_cost_ms = value; break;
    case CARVO_EVENT_RESOLUTION_MISMATCH: st->resolution_mismatch = 1; break;
    case CARVO_EVENT_STOP:
      /* The code and the flag are set under one lock, so main never sees stopped without its code. */
      st->stop_code = value;
      st->stopped = 1;
      break;
    default: break;
  }
  pthread_mutex_unlock(&st->lock);
}

/* Returns -1 for a null path as well as for a failed stat. A container file's missing index
   therefore compares equal at each poll and never looks like a change. */
static int64_t file_size(const char* path) {
  struct stat sb;
  if (!path || stat(path, &sb) != 0) return -1;
  return (int64_t)sb.st_size;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  /* A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps just the
     rest. A signal is thus noticed only when the full pause is over. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static void usage(void) {
  fprintf(stderr,
          "usage: carvo-mux [--growing] [--idle-ms N] [--video CONTENT INDEX]\n"
          "                 [--audio CONTENT INDEX] [--input FILE]...\n"
          "                 [--transcode [--cover FILE] [--fps N]] -o OUTPUT\n");
}

/* Completes every input with its files' current sizes. */
static void complete_all(struct source* src, int count) {
  for (int i = 0; i < count; i++) {
    int64_t content = file_size(src[i].content);
    /* A container file has no index, so its index size is given as 0 rather than the -1 that
       file_size would return. */
    int64_t index = src[i].index ? file_size(src[i].index) : 0;
    int r = carvo_file_input_complete(src[i].input, content, index);
    if (r != 0) fprintf(stderr, "\ncompleting %s failed: %d\n", src[i].content, r);
  }
}

/* Runs in a fixed order: parse arguments, open inputs, wrap the video if asked, open the output,
   add inputs, start, then poll until the stop event. A failure after the inputs begin to open
   jumps to done, which releases whatever exists by then. */
int main(int argc, char** argv) {
  struct source src[MAX_INPUTS];
  int count = 0;
  const char* output = NULL;
  int growing = 0;
  long idle_ms = 3000;
  int transcode = 0;
  int video = -1; /* the source given with --video */
  const char* cover = NULL;
  long fps = 0;
  /* Null handles mark what was never opened, which the cleanup and the choice of transcoder or
     plain input depend on. */
  memset(src, 0, sizeof(src));

  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--growing") == 0) {
      growing = 1;
    } else if (strcmp(a, "--idle-ms") == 0 && i + 1 < argc) {
      idle_ms = strtol(argv[++i], NULL, 10);
    } else if (strcmp(a, "--transcode") == 0) {
      transcode = 1;
    } else if (strcmp(a, "--cover") == 0 && i + 1 < argc) {
      cover = argv[++i];
    } else if (strcmp(a, "--fps") == 0 && i + 1 < argc) {
      fps = strtol(argv[++i], NULL, 10);
    } else if ((strcmp(a, "--video") == 0 || strcmp(a, "--audio") == 0) && i + 2 < argc) {
      if (count == MAX_INPUTS) {
        fprintf(stderr, "at most %d inputs\n", MAX_INPUTS);
        return 2;
      }
      /* The third character tells the two options apart: 'v' in --video, 'a' in --audio. The index
         is taken before count moves on. */
      if (a[2] == 'v') video = count;
      src[count].content = argv[++i];
      src[count].index = argv[++i];
      count++;
    } else if (strcmp(a, "--input") == 0 && i + 1 < argc) {
      if (count == MAX_INPUTS) {
        fprintf(stderr, "at most %d inputs\n", MAX_INPUTS);
        return 2;
      }
      src[count++].content = argv[++i];
    } else if (strcmp(a, "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  /* A cover or frame rate has a use only when transcoding, so either one without --transcode is
     refused. An fps of 0 counts as not given. */
  if (!output || count == 0 || ((cover || fps) && !transcode)) {
    usage();
    return 2;
  }
  if (video < 0) video = 0;

  struct run_state st;
  memset(&st, 0, sizeof(st));
  pthread_mutex_init(&st.lock, NULL);
  /* No percentage equals -1, so a first report of 0 still draws the bar. */
  st.progress = -1;

  carvo_session* session = NULL;
  int r = 0;
  /* Inputs first: an opened session has already created its temporary file. */
  for (int i = 0; i < count; i++) {
    r = carvo_file_input_open(&src[i].input, src[i].content, src[i].index, growing ? 0 : 1);
    if (r != 0) {
      fprintf(stderr, "cannot open the input %s: %d (%s)\n", src[i].content, r, stop_text(r));
      goto done;
    }
  }
  if (transcode) {
    carvo_input* source = src[video].input;
    zv_variant* params = carvo_param_alloc();
    if (fps) carvo_param_set_int32(params, "frame-rate", (int32_t)fps);
    r = carvo_transcoder_input_open(&src[video].transcoder, source, params);
    carvo_param_free(params);
    if (r != 0) {
      fprintf(stderr, "cannot transcode %s: %d (%s)\n", src[video].content, r, stop_text(r));
      goto done;
    }
    if (cover) {
      r = carvo_add_cover_image_file(src[video].transcoder, cover);
      if (r != 0) {
        fprintf(stderr, "cannot read the cover %s: %d (%s)\n", cover, r, stop_text(r));
        goto done;
      }
    }
  }
  r = carvo_open(&session, output, 1);
  if (r != 0) {
    fprintf(stderr, "cannot open the output %s: %d (%s)\n", output, r, stop_text(r));
    goto done;
  }
  for (int i = 0; i < count; i++) {
    /* A wrapped source enters the session only through its transcoder, never a second time as the
       plain input. */
    r = carvo_add_input(session, src[i].transcoder ? src[i].transcoder : src[i].input);
    if (r != 0) {
      fprintf(stderr, "cannot add the input %s: %d (%s)\n", src[i].content, r, stop_text(r));
      goto done;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  /* The callback may use st from here on, so its lock and starting values have to be ready before
     this call. */
  r = carvo_start(session, on_event, &st);
  if (r != 0) {
    fprintf(stderr, "cannot start: %d (%s)\n", r, stop_text(r));
    goto done;
  }

  {
    int64_t last_sizes[MAX_INPUTS * 2];
    long unchanged_ms = 0;
    /* Complete inputs count as completed from the start, which skips the size polling and lets the
       first signal stop the session. */
    int completed = !growing;
    int stop_sent = 0;
    for (int i = 0; i < count; i++) {
      last_sizes[2 * i] = file_size(src[i].content);
      last_sizes[2 * i + 1] = file_size(src[i].index);
    }
    for (;;) {
      pthread_mutex_lock(&st.lock);
      int stopped = st.stopped;
      pthread_mutex_unlock(&st.lock);
      /* The only way out of the loop. Even after a stop request, main keeps polling until the stop
         event has delivered its code. */
      if (stopped) break;
      sleep_ms(100);
      /* Completion is tested first: if two signals arrive within one pause on growing inputs, this
         pass completes them and the next one stops the session. */
      if (g_signals > 0 && !completed) {
        fprintf(stderr, "\nsignal: finishing the recording as it stands\n");
        complete_all(src, count);
        completed = 1;
      } else if (g_signals >= (growing ? 2 : 1) && !stop_sent) {
        fprintf(stderr, "\nsignal: stopping and keeping what was written\n");
        carvo_stop(session, 1);
        stop_sent = 1;
      }
      if (completed) continue;
      int changed = 0;
      for (int i = 0; i < count; i++) {
        int64_t c = file_size(src[i].content), x = file_size(src[i].index);
        if (c != last_sizes[2 * i] || x != last_sizes[2 * i + 1]) changed = 1;
        last_sizes[2 * i] = c;
        last_sizes[2 * i + 1] = x;
      }
      /* Counts quiet passes of 100 ms, not clock time. With the default of 3000, 30 passes in a
         row without a change complete the inputs, and one change in any file starts the count
         again. */
      unchanged_ms = changed ? 0 : unchanged_ms + 100;
      if (unchanged_ms >= idle_ms) {
        fprintf(stderr, "\nfiles stopped changing: completing the inputs\n");
        complete_all(src, count);
        completed = 1;
      }
    }
  }

  carvo_stop(session, -1);
  pthread_mutex_lock(&st.lock);
  r = st.stop_code;
  fprintf(stderr, "\n");
  if (st.resolution_mismatch) fprintf(stderr, "warning: the video resolution changed\n");
  /* Code -21 also means a finished output, so its duration and check time are shown as for
     success. */
  if (r == 0 || r == -21) {
    fprintf(stderr, "duration: %d ms, check: %d ms\n", st.duration_ms, st.check_cost_ms);
  }
  fprintf(stderr, "%s: %d (%s)\n", r == 0 ? "finished" : "stopped", r, stop_text(r));
  pthread_mutex_unlock(&st.lock);

done:
  /* The session goes first, as it was given the inputs and st. Each transcoder is then closed
     before the input it wraps, and the lock is destroyed last. */
  carvo_close(&session);
  for (int i = 0; i < count; i++) {
    carvo_input_close(&src[i].transcoder);
    carvo_input_close(&src[i].input);
  }
  pthread_mutex_destroy(&st.lock);
  /* Library codes are negative and exit statuses are not, so -21 leaves as 21. */
  return r < 0 ? -r : r;
}
