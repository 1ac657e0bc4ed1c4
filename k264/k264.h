/* libk264: the H.264 encoder library the k264 codec entry imports. Records are plain,
 * little-endian, with fixed offsets; the parameter record is allocated by the library
 * and may carry private state past the fields below. */
#ifndef K264_H
#define K264_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define K264_API __attribute__((visibility("default")))
#else
#define K264_API
#endif

/* Result of k264_param_parse. */
#define K264_PARAM_OK 0
#define K264_PARAM_BAD_NAME (-1)
#define K264_PARAM_BAD_VALUE (-2)

/* Rate-control modes (k264_param.rc_mode). Mode 2 is the bitrate mode without VBV. */
#define K264_RC_CQP 0
#define K264_RC_ABR 1
#define K264_RC_ABR_NOVBV 2
#define K264_RC_CRF 3

/* Chroma formats (k264_param.csp). */
#define K264_CSP_I400 0
#define K264_CSP_I420 1
#define K264_CSP_I444 3

/* Presets (k264_param.preset). */
#define K264_PRESET_RIPPING (-1)
#define K264_PRESET_PLACEBO 0
#define K264_PRESET_ULTRAFAST 10

/* Library log levels, as handed to the log callback. */
#define K264_LOG_ERROR 0
#define K264_LOG_WARNING 1
#define K264_LOG_INFO 2
#define K264_LOG_DEBUG 3

#define K264_MAX_NAL 34

typedef void (*k264_log_fn)(void* user, int level, const char* fmt, va_list args);

typedef struct k264_param {
  int32_t width;             /* 0 */
  int32_t height;            /* 4 */
  int32_t csp;               /* 8 */
  int32_t fps_num;           /* 12 */
  int32_t fps_den;           /* 16 */
  int32_t timebase_num;      /* 20 */
  int32_t timebase_den;      /* 24 */
  int32_t preset;            /* 28 */
  int32_t keyint_max;        /* 32 */
  int32_t keyint_min;        /* 36 */
  int32_t qp_constant;       /* 40 */
  int32_t qp_min;            /* 44, -1 = default */
  int32_t qp_max;            /* 48, -1 = default */
  int32_t iframe_qp_min;     /* 52, -1 = none */
  int32_t iframe_qp_max;     /* 56, -1 = none */
  int32_t reserved0[4];      /* 60 */
  int32_t rc_mode;           /* 76 */
  int32_t bitrate;           /* 80, kbit/s */
  int32_t vbv_max_bitrate;   /* 84, kbit/s */
  int32_t vbv_buffer_size;   /* 88, kbit */
  float crf;                 /* 92 */
  int32_t reserved1;         /* 96 */
  float crf_max;             /* 100 */
  float rate_tolerance;      /* 104 */
  int32_t aq_mode;           /* 108 */
  float aq_strength;         /* 112 */
  int32_t reserved2;         /* 116 */
  double vbv_init;           /* 120, fraction of the buffer */
  float ip_factor;           /* 128 */
  int32_t vfr;               /* 132 */
  int32_t reserved3;         /* 136 */
  int32_t repeat_headers;    /* 140 */
  int32_t reserved4;         /* 144 */
  int32_t crop_left;         /* 148 */
  int32_t crop_top;          /* 152 */
  int32_t crop_right;        /* 156 */
  int32_t crop_bottom;       /* 160 */
  int32_t color_description; /* 164 */
  int32_t full_range;        /* 168 */
  int32_t color_primaries;   /* 172 */
  int32_t color_transfer;    /* 176 */
  int32_t color_matrix;      /* 180 */
  int32_t log_level;         /* 184 */
  int32_t reserved5;         /* 188 */
  k264_log_fn log;           /* 192 */
  void* log_user;            /* 200 */
  int32_t reserved6[7];      /* 208 */
  int32_t temporal_layers;   /* 236, layers - 1 */
  int32_t reserved7[2];      /* 240 */
  int32_t threads;           /* 248, 0 = automatic */
  int32_t reserved8;         /* 252 */
  int32_t memory_preference; /* 256 */
  int32_t reserved9;         /* 260 */
} k264_param;

typedef struct k264_picture_in {
  int32_t type;        /* 0: the encoder decides */
  int32_t reserved0;
  int64_t pts;         /* 8 */
  int32_t stride[3];   /* 16 */
  int32_t reserved1;
  uint8_t* plane[3];   /* 32 */
  uint8_t reserved2[40];
} k264_picture_in;

typedef struct k264_nal {
  int32_t reserved0;
  int32_t type;        /* 4: nal_unit_type */
  int32_t size;        /* 8 */
  int32_t reserved1;
  uint8_t* payload;    /* 16: a complete unit with its start code */
} k264_nal;

typedef struct k264_picture_out {
  int64_t reserved0;
  int64_t pts;                 /* 8 */
  int64_t dts;                 /* 16 */
  int32_t nal_count;           /* 24 */
  int32_t reserved1;
  k264_nal nal[K264_MAX_NAL];  /* 32 */
  int32_t qp;                  /* 848 */
  int32_t rc_qp;               /* 852 */
  int32_t temporal_id;         /* 856 */
  uint8_t reserved2[12];
} k264_picture_out;

typedef struct k264_encoder k264_encoder;

K264_API int k264_version(void);
K264_API k264_param* k264_param_alloc(void);
K264_API void k264_param_free(k264_param* param);
K264_API void k264_param_default(k264_param* param);
/* 0, K264_PARAM_BAD_NAME for unknown or refused keys, K264_PARAM_BAD_VALUE. */
K264_API int k264_param_parse(k264_param* param, const char* name, const char* value);
/* Checks the preset number stored in the record: 0, or -1 when it is out of range. */
K264_API int k264_param_config_preset(k264_param* param);
K264_API k264_encoder* k264_encoder_open(k264_param* param);
/* The stream headers; the records stay valid until the next call on the encoder. */
K264_API int k264_encoder_header(k264_encoder* enc, k264_nal** nal, int* count);
/* > 0 with a picture in out, 0 when none is ready, < 0 on failure; a null in flushes. */
K264_API int k264_encoder_encode(k264_encoder* enc, const k264_picture_in* in, k264_picture_out* out);
K264_API int k264_encoder_reconfig(k264_encoder* enc, const k264_param* param);
K264_API void k264_encoder_close(k264_encoder* enc);

#ifdef __cplusplus
}
#endif

#endif
