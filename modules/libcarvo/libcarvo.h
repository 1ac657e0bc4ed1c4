/*
 * carvo: recordings and media files to verified MP4 files.
 *
 * The only public header of libcarvo. Plain C99, usable from C++. Every handle is
 * opaque and owned by the host from its open call until its matching close. Paths are
 * UTF-8. Results are CARVO_OK (0) or one of the negative CARVO_E* codes below.
 */
#ifndef LIBCARVO_H
#define LIBCARVO_H

#include <stdarg.h>
#include <stdint.h>

#if defined(_WIN32)
#define CARVO_API __declspec(dllexport)
#else
#define CARVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every function below that returns int, and the value of the stop event. */
#define CARVO_OK 0
#define CARVO_EHANDLE (-1)     /* no handle pointer, or a start after a stop */
#define CARVO_EFAIL (-2)       /* general failure */
#define CARVO_ETRACK (-3)      /* second video or audio track */
#define CARVO_EMISSING (-4)    /* no input, output, stream info, frame rate or time base */
#define CARVO_ENOMEM (-5)      /* out of memory */
#define CARVO_EINVAL (-6)      /* invalid argument, or missing content file */
#define CARVO_EINDEX (-7)      /* bad raw index header */
#define CARVO_EKIND (-8)       /* wrong kind of input, or unsupported codec */
#define CARVO_EEND (-9)        /* end of data */
#define CARVO_ECANCELLED (-11) /* stopped without keeping the output */
#define CARVO_ENODATA (-12)    /* raw index block without data; no memory for a transcoder */
#define CARVO_ERECORD (-13)    /* index record type does not match the content */
#define CARVO_ENOTOPEN (-14)   /* input not open */
#define CARVO_EEMPTY (-15)     /* empty complete content file */
#define CARVO_ENOSPC (-16)     /* disk full */
#define CARVO_EACCES (-17)     /* access denied */
#define CARVO_EAGAIN (-19)     /* the frame-rate processor needs another frame */
#define CARVO_ECHECK (-20)     /* output check failed */
#define CARVO_ENEAREND (-21)   /* finished, but an input failed near its end */
#define CARVO_EDECODER (-23)   /* decoder cannot be opened */
#define CARVO_ETOOLARGE (-24)  /* source larger than the transcoder's maximum size */
#define CARVO_ECODEC (-25)     /* a frame or packet cannot be sent, or decoding fails */

typedef struct zv_variant zv_variant;       /* parameter value or dictionary */
typedef struct carvo_session carvo_session; /* one multiplexing session */
typedef struct carvo_input carvo_input;     /* one source of packets */

/* Events of the host callback. */
enum carvo_event {
  CARVO_EVENT_START = 0,    /* value 0 */
  CARVO_EVENT_PROGRESS = 1, /* 0..99 while running, 100 after the output is in place */
  CARVO_EVENT_DURATION = 2, /* output duration in ms */
  CARVO_EVENT_CHECK_COST = 3, /* output check cost in ms */
  CARVO_EVENT_STOP = 4,     /* value = result; always the last event of a run */
  CARVO_EVENT_RESOLUTION_MISMATCH = 5
};

/* Runs on the worker's thread "carvo-thread" (on the thread that called carvo_start for a
 * synchronous session). Event STOP is always the last of a run. */
typedef void (*carvo_event_cb)(void* user, int event, int value);

/* ---- Multiplexing -------------------------------------------------------------------
 * A session writes "<output>.tmp" from open on and puts it in place of the output at the
 * end of a run; "params" keys: "async", "log_level", "ff_log_level", "keep_temp_file",
 * "duration_ms" (a "carvo.json" beside the executable wins, merged into params). */

/* *session receives a new session (null on failure); close with carvo_close.
 * EHANDLE (null session pointer), EINVAL (empty path), ENOMEM, EFAIL, ENOSPC. */
CARVO_API int carvo_open(carvo_session** session, const char* output_path, int async);
/* As carvo_open; params (may be null) stays the caller's and gains the file's keys. */
CARVO_API int carvo_open_ex(carvo_session** session, const char* output_path, zv_variant* params);
/* The session takes its own reference on input; the caller still closes its own.
 * EINVAL, ENOMEM. */
CARVO_API int carvo_add_input(carvo_session* session, carvo_input* input);
/* Runs the session (synchronous: returns the run's result; asynchronous: OK once the
 * worker started). cb may be null; user is passed back. EINVAL, EHANDLE (after a stop),
 * EMISSING (no input or output), EFAIL (thread start), or any code of the run. */
CARVO_API int carvo_start(carvo_session* session, carvo_event_cb cb, void* user);
/* Any thread. keep: negative leaves it unchanged, 0 discards the output (ECANCELLED),
 * positive finishes the file. An asynchronous session's stop waits for its worker. */
CARVO_API void carvo_stop(carvo_session* session, int keep);
/* Frees the session and sets *session to null; from the session's own callback the free
 * waits for the end of the run. */
CARVO_API void carvo_close(carvo_session** session);
/* Duration in ms of the last verified output; 0 before or without one. */
CARVO_API uint32_t carvo_session_duration(const carvo_session* session);

/* Pacing, any thread: mode 0..10 (0 automatic by CPU load), threshold in percent (mode 0
 * only); out-of-range values are ignored. OK, or EINVAL for a null session. */
CARVO_API int carvo_rate_set(carvo_session* session, uint32_t mode, uint32_t cpu_threshold);
/* Fixed wait after each video packet, -1..1000 ms; -1 waits for the next pacing change.
 * OK, or EINVAL for a null session. */
CARVO_API int carvo_rate_factor_set(carvo_session* session, int ms);

/* ---- Inputs ------------------------------------------------------------------------- */

/* *input receives a new input over a content file (and its raw index, or null); close
 * with carvo_input_close. complete: 0 while the recorder still writes the files.
 * EINVAL (missing argument or content file), ENOMEM, EEMPTY, EINDEX, or a file's code. */
CARVO_API int carvo_file_input_open(carvo_input** input, const char* content_path,
                                    const char* index_path, int complete);
/* Any thread: the recorder finished the files at these sizes. EINVAL, EKIND. */
CARVO_API int carvo_file_input_complete(carvo_input* input, int64_t content_size, int64_t index_size);
/* Drops the caller's reference and sets *input to null. */
CARVO_API void carvo_input_close(carvo_input** input);
/* Not available in this build: *input is set to null and OK returned. */
CARVO_API int carvo_stream_input_open(carvo_input** input, zv_variant* params);
/* Not available in this build: does nothing and returns OK. */
CARVO_API int carvo_stream_input_write(carvo_input* input, const uint8_t* data, uint32_t size,
                                       int64_t pts);

/* ---- Frame reader --------------------------------------------------------------------
 * Decoded video frames of any input, by default on a constant-rate grid: each grid point
 * before the next frame is due repeats the frame last shown, every decoded frame comes
 * once. Runs on the caller's thread; one caller at a time per reader. */

typedef struct carvo_frame_reader carvo_frame_reader; /* one reader over one input */
typedef struct zv_media_frame zv_media_frame;         /* one decoded picture */

/* *reader receives a new reader over input's video (the reader keeps its own reference on
 * input); close with carvo_frame_reader_close. params (may be null): "align_fps" (1; 0
 * hands the decoder's frames on as they come), "frame-rate" (0: the input's rate, at most
 * 60; else 1..240), "pixel-format" (-1, kept only). On failure *reader is null.
 * EINVAL (null argument, "frame-rate" out of range), ENOMEM, EMISSING (no frame rate or
 * time base), EKIND (codec not supported), EDECODER (no decoder: HEVC and AV1 here), or
 * the input's own code. */
CARVO_API int carvo_frame_reader_open(carvo_frame_reader** reader, carvo_input* input,
                                      zv_variant* params);
/* A new dictionary (free with carvo_param_free) of unsigned values "frame-rate", "width",
 * "height", "timebase-num", "timebase-den" (a key is missing when the input cannot give
 * it); null for a null reader or without memory. */
CARVO_API zv_variant* carvo_frame_reader_get_info(carvo_frame_reader* reader);
/* OK with *frame a new frame of the caller's own (release with carvo_frame_release):
 * timestamp in the input's time base, never changed by later reads. EEND at the end (and
 * on every later call, after the repeats up to a synchronisation maximum), EINVAL (null
 * argument), EFAIL (read error of the input), ECODEC (decoding failed); *frame is null
 * unless OK. */
CARVO_API int carvo_frame_reader_read(carvo_frame_reader* reader, zv_media_frame** frame);
/* Frees the reader and sets *reader to null; frames already read stay valid. */
CARVO_API void carvo_frame_reader_close(carvo_frame_reader** reader);

/* A mapped picture: planes of the frame's pixel format (I420: Y, U, V) for reading. */
typedef struct carvo_frame_view {
  uint32_t width;
  uint32_t height;
  uint32_t format;    /* base: 6 I420, 7 I422, 8 I444, 23 I400 (Y only), 2 R,G,B,A bytes */
  int64_t timestamp;  /* in the reader's "timebase-num"/"timebase-den" */
  uint32_t planes;
  const uint8_t* data[4];
  uint32_t linesize[4]; /* bytes from one row to the next */
  uint32_t rows[4];
} carvo_frame_view;

/* Maps frame for reading into *view until carvo_frame_unmap. EINVAL (null argument, or a
 * frame that is no picture), EFAIL (the picture cannot be mapped). */
CARVO_API int carvo_frame_map(zv_media_frame* frame, carvo_frame_view* view);
CARVO_API void carvo_frame_unmap(zv_media_frame* frame);
/* Drops the caller's reference and sets *frame to null; null does nothing. */
CARVO_API void carvo_frame_release(zv_media_frame** frame);

/* ---- Transcoder input ----------------------------------------------------------------
 * Wraps a source input: its video is decoded, brought to one size and re-encoded to H.264
 * at a constant frame rate. Set up on the host's thread before the session opens it. */

/* *input receives a new transcoder input holding a reference on source; params (may be
 * null) as the README lists them. Sets the base log to level 4 and routes it to the default
 * logger, process-wide. EINVAL (missing argument, "frame-rate" outside 1..240), ENODATA
 * (no memory for the record), ENOMEM. */
CARVO_API int carvo_transcoder_input_open(carvo_input** input, carvo_input* source, zv_variant* params);
/* A still picture (PNG, JPEG, ...) shown before the first frame; a later one replaces it,
 * a failure keeps it. EINVAL, EKIND (not a transcoder input), ENOMEM, EMISSING, EFAIL. */
CARVO_API int carvo_add_cover_image_data(carvo_input* input, const uint8_t* bytes, int32_t count);
/* The same from a plain file (UTF-8 path). */
CARVO_API int carvo_add_cover_image_file(carvo_input* input, const char* path);

/* ---- Files -------------------------------------------------------------------------- */

/* Appends the second file's video and audio to the first's into output_path, replacing
 * it safely. EINVAL (missing argument or file), ENOMEM, EFAIL, ENOSPC. */
CARVO_API int carvo_merge(const char* first, const char* second, const char* output_path);
/* *info receives a new dictionary ("video", "audio", "duration", "bit-rate"), freed with
 * carvo_param_free; null on failure. EINVAL, ENOMEM, EFAIL. */
CARVO_API int carvo_media_info(const char* path, zv_variant** info);
/* Static strings, never freed. */
CARVO_API const char* carvo_version(void);
CARVO_API const char* carvo_errmsg(void);

/* ---- Parameter dictionaries --------------------------------------------------------
 * Getters take a default for a missing key; returned strings belong to the dictionary. */

/* A new empty dictionary, freed with carvo_param_free; null without memory. */
CARVO_API zv_variant* carvo_param_alloc(void);
/* Drops one reference; null does nothing. */
CARVO_API void carvo_param_free(zv_variant* v);
/* A new reference to the value (free with carvo_param_free), or null. */
CARVO_API zv_variant* carvo_param_dict_get(const zv_variant* dict, const char* key);
CARVO_API int32_t carvo_param_get_int32(const zv_variant* dict, const char* key, int32_t def);
CARVO_API float carvo_param_get_float(const zv_variant* dict, const char* key, float def);
CARVO_API const char* carvo_param_get_str(const zv_variant* dict, const char* key, const char* def);
CARVO_API void carvo_param_set_int32(zv_variant* dict, const char* key, int32_t value);
/* The dictionary keeps a copy of value. */
CARVO_API void carvo_param_set_str(zv_variant* dict, const char* key, const char* value);
/* The text of a string value, owned by it; null for another type. */
CARVO_API const char* carvo_param_str_value(const zv_variant* v);
/* A new dictionary read from a JSON file (free with carvo_param_free), or null. */
CARVO_API zv_variant* carvo_param_from_file(const char* path);
/* OK, or EFAIL when the file cannot be written. */
CARVO_API int carvo_param_to_file(const zv_variant* v, const char* path);
/* A new string value holding v's JSON (free with carvo_param_free), or null. */
CARVO_API zv_variant* carvo_param_to_json(const zv_variant* v, int minify);

/* ---- Process-wide logger ------------------------------------------------------------
 * Levels: 1 C, 2 E, 3 W, 4 I, 5 D, 6 V, 7 T; a line is written when its level is at
 * most the logger's (4 by default). Until opened, every line is dropped. */

/* text ends with a newline and is valid only during the call; length counts the newline.
 * Runs on the logger's thread "logger" when opened async, else on the writing thread. */
#ifndef ZV_LOGGER_CALLBACK_DECLARED
#define ZV_LOGGER_CALLBACK_DECLARED
typedef void (*zv_logger_callback)(void* user, uint32_t level, const char* file, uint32_t line,
                                   const char* text, uint32_t length);
#endif
/* Writes to a memory-mapped file. OK, -7 (file cannot be opened), ENOMEM. */
CARVO_API int carvo_default_logger_open_with_file(const char* path, int flag);
/* Hands lines to cb (user passed back), closing an earlier output first. OK, or ENOMEM
 * when the logger's thread cannot be made. */
CARVO_API int carvo_default_logger_open_with_callback(zv_logger_callback cb, void* user, int async);
/* Writes every queued line, then releases the outputs; level and flags stay. */
CARVO_API void carvo_default_logger_close(void);
CARVO_API uint32_t carvo_default_logger_get_level(void);
CARVO_API void carvo_default_logger_set_level(uint32_t level);
CARVO_API void carvo_default_logger_write(const char* file, uint32_t line, uint32_t level,
                                          uint32_t console, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
CARVO_API void carvo_default_logger_write_varg(const char* file, uint32_t line, uint32_t level,
                                               uint32_t console, const char* fmt, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* LIBCARVO_H */
