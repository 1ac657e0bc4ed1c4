/*
 * carvo-frames: decodes the video of a media file through libcarvo's frame reader and
 * writes it as a YUV4MPEG2 (Y4M) stream, which ffmpeg and video players open.
 *
 *   carvo-frames [--fps N] [--no-align] INPUT [-o OUTPUT.y4m]
 *
 * Without -o (or with "-o -") the stream goes to standard output. --fps sets the grid
 * rate (default: the input's rate, at most 60); --no-align hands the decoded frames on as
 * they come, at their own pace. The exit status is the magnitude of the failing call's
 * code (0 on success).
 */
#define _POSIX_C_SOURCE 200809L

#include <libcarvo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Base formats of the pictures a Y4M stream can carry, with its colour-space tag. */
static const char* y4m_colorspace(uint32_t format) {
  switch (format) {
    case 6: return "420jpeg";
    case 7: return "422";
    case 8: return "444";
    case 23: return "mono";
    default: return NULL;
  }
}

static int usage(void) {
  fprintf(stderr, "usage: carvo-frames [--fps N] [--no-align] INPUT [-o OUTPUT.y4m]\n");
  return 2;
}

/* Each plane's visible bytes, row by row, without the picture's padding. */
static int write_picture(FILE* out, const carvo_frame_view* v) {
  for (uint32_t p = 0; p < v->planes; p++) {
    uint32_t width = v->width;
    if (p > 0 && (v->format == 6 || v->format == 7)) width = (v->width + 1) / 2;
    for (uint32_t y = 0; y < v->rows[p]; y++)
      if (fwrite(v->data[p] + (size_t)y * v->linesize[p], 1, width, out) != width) return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* input_path = NULL;
  const char* output_path = "-";
  int fps = 0;
  int align = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      fps = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--no-align") == 0) {
      align = 0;
    } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output_path = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage();
    } else if (!input_path) {
      input_path = argv[i];
    } else {
      return usage();
    }
  }
  if (!input_path) return usage();

  FILE* out = NULL;
  if (strcmp(output_path, "-") == 0) {
    /* The library's own diagnostics go to standard output: the stream takes the original
     * descriptor, and standard output becomes standard error. */
    fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    if (fd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) out = fdopen(fd, "wb");
  } else {
    out = fopen(output_path, "wb");
  }
  if (!out) {
    fprintf(stderr, "carvo-frames: cannot write %s\n", output_path);
    return -CARVO_EFAIL;
  }

  carvo_input* input = NULL;
  int rc = carvo_file_input_open(&input, input_path, NULL, 1);
  if (rc != CARVO_OK) {
    fprintf(stderr, "carvo-frames: cannot open %s (%d)\n", input_path, rc);
    fclose(out);
    return -rc;
  }
  zv_variant* params = carvo_param_alloc();
  if (!params) {
    carvo_input_close(&input);
    fclose(out);
    return -CARVO_ENOMEM;
  }
  carvo_param_set_int32(params, "align_fps", align);
  if (fps) carvo_param_set_int32(params, "frame-rate", fps);
  carvo_frame_reader* reader = NULL;
  rc = carvo_frame_reader_open(&reader, input, params);
  carvo_param_free(params);
  /* The reader holds its own reference on the input. */
  carvo_input_close(&input);
  if (rc != CARVO_OK) {
    fprintf(stderr, "carvo-frames: cannot read frames of %s (%d)\n", input_path, rc);
    fclose(out);
    return -rc;
  }
  zv_variant* info = carvo_frame_reader_get_info(reader);
  const int rate = info ? carvo_param_get_int32(info, "frame-rate", 25) : 25;
  carvo_param_free(info);

  unsigned long frames = 0;
  uint32_t width = 0, height = 0, format = 0;
  for (;;) {
    zv_media_frame* frame = NULL;
    rc = carvo_frame_reader_read(reader, &frame);
    if (rc == CARVO_EEND) {
      rc = CARVO_OK;
      break;
    }
    if (rc != CARVO_OK) {
      fprintf(stderr, "carvo-frames: read failed after %lu frames (%d)\n", frames, rc);
      break;
    }
    carvo_frame_view view;
    rc = carvo_frame_map(frame, &view);
    if (rc != CARVO_OK) {
      fprintf(stderr, "carvo-frames: cannot map frame %lu (%d)\n", frames, rc);
      carvo_frame_release(&frame);
      break;
    }
    if (frames == 0) {
      const char* cs = y4m_colorspace(view.format);
      if (!cs) {
        fprintf(stderr, "carvo-frames: pixel format %u has no Y4M form\n", view.format);
        rc = CARVO_EKIND;
      } else {
        width = view.width;
        height = view.height;
        format = view.format;
        fprintf(out, "YUV4MPEG2 W%u H%u F%d:1 Ip A1:1 C%s\n", width, height, rate, cs);
      }
    } else if (view.width != width || view.height != height || view.format != format) {
      /* One Y4M stream holds one picture size and format. */
      fprintf(stderr, "carvo-frames: frame %lu is %ux%u, the stream %ux%u\n", frames, view.width,
              view.height, width, height);
      rc = CARVO_EKIND;
    }
    if (rc == CARVO_OK && (fputs("FRAME\n", out) < 0 || write_picture(out, &view) != 0)) {
      fprintf(stderr, "carvo-frames: write failed\n");
      rc = CARVO_EFAIL;
    }
    carvo_frame_unmap(frame);
    carvo_frame_release(&frame);
    if (rc != CARVO_OK) break;
    frames++;
  }
  carvo_frame_reader_close(&reader);
  if (fclose(out) != 0 && rc == CARVO_OK) rc = CARVO_EFAIL;
  if (rc == CARVO_OK) fprintf(stderr, "carvo-frames: %lu frames at %d fps\n", frames, rate);
  return -rc;
}
