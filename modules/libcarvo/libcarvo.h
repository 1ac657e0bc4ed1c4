/*
 * carvo: recordings and media files to verified MP4 files.
 *
 * The only public header of libcarvo. Plain C99, usable from C++. Every handle is
 * opaque and owned by the host from its open call until its matching close.
 * Results are 0 on success or a negative code:
 *   -1 no handle pointer, or a start after a stop    -2 general failure
 *   -3 second video or audio track                   -4 no input, output, stream info,
 *   -5 out of memory                                     frame rate or time base
 *   -6 invalid argument or missing content file      -7 bad raw index header
 *   -8 wrong kind of input / unsupported codec       -9 end of data
 *  -11 stopped without keeping the output           -12 raw index block without data
 *  -13 index record type does not match the content -14 input not open
 *  -15 empty complete content file                  -16 disk full
 *  -17 access denied                                -20 output check failed
 *  -21 finished, but an input failed near its end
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

/* Called on the worker's thread (the caller's thread for a synchronous session). */
typedef void (*carvo_event_cb)(void* user, int event, int value);

/* Multiplexing. */
CARVO_API int carvo_open(carvo_session** session, const char* output_path, int async);
CARVO_API int carvo_open_ex(carvo_session** session, const char* output_path, zv_variant* params);
CARVO_API int carvo_add_input(carvo_session* session, carvo_input* input);
CARVO_API int carvo_start(carvo_session* session, carvo_event_cb cb, void* user);
/* keep: negative leaves it unchanged, 0 discards the output (-11), positive finishes the file. */
CARVO_API void carvo_stop(carvo_session* session, int keep);
CARVO_API void carvo_close(carvo_session** session);
CARVO_API uint32_t carvo_session_duration(carvo_session* session);

/* Pacing: mode 0..10 (0 automatic by CPU load), threshold in percent (mode 0 only). */
CARVO_API int carvo_rate_set(carvo_session* session, uint32_t mode, uint32_t cpu_threshold);
/* Fixed wait after each video packet, -1..1000 ms; -1 waits for the next pacing change. */
CARVO_API int carvo_rate_factor_set(carvo_session* session, int ms);

/* Inputs. */
CARVO_API int carvo_file_input_open(carvo_input** input, const char* content_path,
                                    const char* index_path, int complete);
CARVO_API int carvo_file_input_complete(carvo_input* input, int64_t content_size, int64_t index_size);
CARVO_API void carvo_input_close(carvo_input** input);
CARVO_API int carvo_stream_input_open(carvo_input** input, zv_variant* params);
CARVO_API int carvo_stream_input_write(carvo_input* input, const uint8_t* data, uint32_t size,
                                       int64_t pts);

/* Files. */
CARVO_API int carvo_merge(const char* first, const char* second, const char* output_path);
CARVO_API int carvo_media_info(const char* path, zv_variant** info);
CARVO_API const char* carvo_version(void);
CARVO_API const char* carvo_errmsg(void);

/* Parameter dictionaries. */
CARVO_API zv_variant* carvo_param_alloc(void);
CARVO_API void carvo_param_free(zv_variant* v);
CARVO_API zv_variant* carvo_param_dict_get(zv_variant* dict, const char* key);
CARVO_API int32_t carvo_param_get_int32(zv_variant* dict, const char* key, int32_t def);
CARVO_API float carvo_param_get_float(zv_variant* dict, const char* key, float def);
CARVO_API const char* carvo_param_get_str(zv_variant* dict, const char* key, const char* def);
CARVO_API void carvo_param_set_int32(zv_variant* dict, const char* key, int32_t value);
CARVO_API void carvo_param_set_str(zv_variant* dict, const char* key, const char* value);
CARVO_API const char* carvo_param_str_value(zv_variant* v);
CARVO_API zv_variant* carvo_param_from_file(const char* path);
CARVO_API int carvo_param_to_file(zv_variant* v, const char* path);
CARVO_API zv_variant* carvo_param_to_json(zv_variant* v, int minify);

/* Process-wide logger. Levels: 1 C, 2 E, 3 W, 4 I, 5 D, 6 V, 7 T. */
typedef void (*zv_logger_callback)(void* user, uint32_t level, const char* file, uint32_t line,
                                   const char* text, uint32_t length);
CARVO_API int carvo_default_logger_open_with_file(const char* path, int flag);
CARVO_API int carvo_default_logger_open_with_callback(zv_logger_callback cb, void* user, int async);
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
