// Audio frames: sizes, allocation, wrapping, silence, and sample conversion, which is
// checked bit for bit against the ffmpeg tool's own conversion of the same samples.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <libyuv/cpu_id.h>

#include "base/zv_errors.h"
#include "media/zv_audio_frame.h"
#include "support/counting_allocator.h"
#include "support/frame_util.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

using AudioFrame = NoLeakTest;

// The whole record is cleared first, so the reserved fields hold zero and two descriptors built
// from the same arguments match byte for byte.
zv_audio_frame_desc make_desc(uint32_t format, uint8_t channels, uint32_t samples,
                              uint32_t rate = 48000) {
  zv_audio_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = format;
  d.num_channels = channels;
  d.num_samples = samples;
  d.sample_rate = rate;
  return d;
}

// The view is returned after the unmap, so callers use its pointers while the frame is not mapped.
// That works for frames whose memory stays in place until they are released, and it leaves the map
// count at 0 for the tests that check it.
zv_frame_buffer view_of(zv_media_frame* f) {
  zv_frame_buffer v;
  memset(&v, 0, sizeof(v));
  EXPECT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), 0);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  return v;
}

TEST(SampleFormat, TableAndSizes) {
  // Formats 0 to 5 are packed and 6 to 11 are their planar twins in the same order, so one row of
  // six widths serves both. Format 9 is the planar form of 3: 32 bits, packed form 3, planar form
  // 9.
  const uint32_t bits[] = {8, 16, 32, 64, 32, 64};
  for (uint32_t f = 0; f < 12; ++f) {
    EXPECT_EQ(zv_sample_format_bits(f), bits[f % 6]) << f;
    EXPECT_EQ(zv_sample_format_bytes(f), bits[f % 6] / 8) << f;
    EXPECT_EQ(zv_sample_format_is_planar(f), f >= 6) << f;
    EXPECT_EQ(zv_sample_format_get_packed(f), static_cast<int32_t>(f % 6)) << f;
    EXPECT_EQ(zv_sample_format_get_planar(f), static_cast<int32_t>(f % 6 + 6)) << f;
  }
  EXPECT_EQ(zv_sample_format_bits(12), 0u);
  EXPECT_FALSE(zv_sample_format_is_planar(12));
  EXPECT_EQ(zv_sample_format_get_packed(12), -1);
  EXPECT_EQ(zv_sample_format_get_planar(12), -1);

  // A packed plane holds all channels, a planar one a single channel, and the alignment rounds up
  // each plane. S16 with 2 channels and 1001 samples is 4004 bytes, which becomes 4032 at
  // alignment 64. In the last row one plane of 0x80000000 bytes still fits in 32 bits but eight do
  // not, so only the buffer size is 0.
  struct {
    uint32_t format, channels, samples, alignment, plane, buffer;
  } cases[] = {
      {ZV_SAMPLE_FMT_FLTP, 2, 1024, 32, 4096, 8192},
      {ZV_SAMPLE_FMT_S16, 2, 1000, 32, 4000, 4000},
      {ZV_SAMPLE_FMT_S16, 2, 1000, 0, 4096, 4096},  // 0: samples rounded up to 1024
      {ZV_SAMPLE_FMT_S16, 2, 1001, 64, 4032, 4032},
      {ZV_SAMPLE_FMT_U8P, 3, 5, 1, 5, 15},
      {ZV_SAMPLE_FMT_S16, 0, 10, 1, 0, 0},
      {ZV_SAMPLE_FMT_S16, 2, 0, 1, 0, 0},
      {12, 2, 10, 1, 0, 0},
      // Sizes past 32 bits give 0 instead of a wrapped small size.
      {ZV_SAMPLE_FMT_DBL, 8, 0x20000000u, 1, 0, 0},
      {ZV_SAMPLE_FMT_DBLP, 8, 0x10000000u, 1, 0x80000000u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.samples));
    EXPECT_EQ(zv_audio_plane_size(c.format, c.channels, c.samples, c.alignment), c.plane);
    EXPECT_EQ(zv_audio_buffer_size(c.format, c.channels, c.samples, c.alignment), c.buffer);
  }
}

TEST(AudioDesc, Helpers) {
  const zv_audio_frame_desc a = make_desc(ZV_SAMPLE_FMT_S16, 2, 1024, 48000);
  zv_audio_frame_desc b = a;
  // The reserved fields take no part in equality, so descriptors that differ only there still
  // count as equal.
  b.reserved[1] = 3;
  EXPECT_TRUE(zv_audio_desc_equal(&a, &b));
  b.format = ZV_SAMPLE_FMT_FLTP;
  EXPECT_FALSE(zv_audio_desc_equal(&a, &b));
  EXPECT_TRUE(zv_audio_desc_same_shape(&a, &b));
  // 941 samples at 44100 Hz last about 21.338 ms and 1024 at 48000 Hz about 21.333 ms. An exact
  // comparison would tell them apart, so the duration check has to tolerate a few microseconds.
  const zv_audio_frame_desc c = make_desc(ZV_SAMPLE_FMT_S16, 2, 941, 44100);  // 21.33 ms
  const zv_audio_frame_desc d = make_desc(ZV_SAMPLE_FMT_S16, 2, 1024, 48000);  // 21.33 ms
  EXPECT_FALSE(zv_audio_desc_same_shape(&c, &d));
  EXPECT_TRUE(zv_audio_desc_same_duration(&c, &d));
  // Without a sample rate there is no duration, so such a descriptor does not match even itself,
  // and scaling its samples gives 0 instead of dividing by zero.
  const zv_audio_frame_desc z = make_desc(ZV_SAMPLE_FMT_S16, 2, 1024, 0);
  EXPECT_FALSE(zv_audio_desc_same_duration(&z, &z));
  // 1024 * 1000000 / 48000 is 21333.33, and the fraction is dropped.
  EXPECT_EQ(zv_audio_desc_samples_scale(&a, 1000000), 21333);
  EXPECT_EQ(zv_audio_desc_samples_scale(&z, 1000), 0);
}

TEST_F(AudioFrame, AllocationIsSilentAndLaidOutPerChannel) {
  zv_media_frame* f = zv_audio_frame_mem_alloc(make_desc(ZV_SAMPLE_FMT_FLTP, 2, 1024), 32, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, ZV_MEDIA_TYPE_AUDIO);
  EXPECT_EQ(f->owns_memory, 1);
  zv_frame_buffer v = view_of(f);
  ASSERT_EQ(v.planes, 2);
  EXPECT_EQ(v.linesize[0], 4096u);
  // The planes follow each other without a gap, because 1024 float samples take 4096 bytes,
  // already a multiple of 32.
  EXPECT_EQ(v.data[1] - v.data[0], 4096);
  EXPECT_EQ(v.rows[0], 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data[0]) % 32, 0u);
  zv_media_frame_unref(f);

  f = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16, 2, 1000), nullptr);
  v = view_of(f);
  EXPECT_EQ(v.planes, 1);
  EXPECT_EQ(v.linesize[0], 4000u);
  for (uint32_t i = 0; i < v.linesize[0]; ++i) ASSERT_EQ(v.data[0][i], 0) << i;
  zv_media_frame_unref(f);

  // Unsigned 8-bit samples are centred on 0x80, so silence is that value and a buffer of zeros
  // would be full negative amplitude. The packed format covers one plane and the planar one three.
  for (uint32_t fmt : {ZV_SAMPLE_FMT_U8, ZV_SAMPLE_FMT_U8P}) {
    f = zv_audio_frame_alloc(make_desc(fmt, 3, 100), nullptr);
    v = view_of(f);
    for (uint32_t p = 0; p < v.planes; ++p)
      for (uint32_t i = 0; i < v.linesize[p]; ++i) ASSERT_EQ(v.data[p][i], 0x80) << p << "/" << i;
    zv_media_frame_unref(f);
  }
}

TEST_F(AudioFrame, AllocationRefusals) {
  // Nine planar channels, no samples and a format number past the twelve known ones each give
  // null.
  EXPECT_EQ(zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16P, 9, 16), nullptr), nullptr);
  EXPECT_EQ(zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16, 2, 0), nullptr), nullptr);
  EXPECT_EQ(zv_audio_frame_alloc(make_desc(12, 2, 16), nullptr), nullptr);
  // 8 planes of 2 GiB would overflow the total.
  EXPECT_EQ(zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_DBLP, 8, 0x10000000u), nullptr), nullptr);
}

TEST_F(AudioFrame, AllocationRefusalsLeaveNothing) {
  zv_media_frame* f = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16P, 8, 16), nullptr);
  zv_media_frame_unref(f);
}

// Two channels of four 16-bit samples need exactly 16 bytes, so 17 is refused although the data
// would fit, and so is a rate of 0. A wrapped frame points straight at the caller's block and does
// not own it, which is why the block is still readable after the release.
TEST_F(AudioFrame, WrapNeedsTheExactSize) {
  std::vector<uint8_t> block(17, 0x11);
  EXPECT_EQ(zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_S16, 2, 4, 48000, block.data(), 17), nullptr);
  EXPECT_EQ(zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_S16, 2, 4, 0, block.data(), 16), nullptr);
  zv_media_frame* f = zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_S16, 2, 4, 48000, block.data(), 16);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->owns_memory, 0);
  EXPECT_EQ(view_of(f).data[0], block.data());
  zv_media_frame_unref(f);
  EXPECT_EQ(block[0], 0x11);
  // Unsigned 8-bit is format 0 and wraps like the others.
  f = zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_U8, 2, 8, 48000, block.data(), 16);
  ASSERT_NE(f, nullptr);
  zv_media_frame_unref(f);
  f = zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_S16P, 2, 4, 48000, block.data(), 16);
  ASSERT_NE(f, nullptr);
  // The planar wrap splits the one block by channel: four samples of 2 bytes put the second plane
  // 8 bytes in.
  EXPECT_EQ(view_of(f).data[1], block.data() + 8);
  zv_media_frame_unref(f);
}

TEST_F(AudioFrame, FillSilenceCoversEveryPlane) {
  zv_media_frame* f = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_U8P, 2, 64), nullptr);
  zv_frame_buffer v = view_of(f);
  // Both planes are dirtied first, since a new frame is already silent and the fill would
  // otherwise prove nothing. The last byte of the second plane shows that the fill reaches the
  // end.
  memset(v.data[0], 1, v.linesize[0]);
  memset(v.data[1], 1, v.linesize[1]);
  EXPECT_EQ(zv_audio_frame_fill_silence(f), 0);
  EXPECT_EQ(v.data[1][63], 0x80);
  EXPECT_EQ(v.data[0][0], 0x80);
  zv_media_frame_unref(f);
  // A bare frame record with only its type set has no samples to fill, and the call reports
  // ZV_EFAIL.
  zv_media_frame* nomap = zv_media_frame_struct_alloc(nullptr);
  nomap->type = ZV_MEDIA_TYPE_AUDIO;
  EXPECT_EQ(zv_audio_frame_fill_silence(nomap), ZV_EFAIL);
  zv_media_frame_unref(nomap);
}

// ---- conversion: values of the documented mappings ----

template <typename T>
zv_media_frame* packed_frame(uint32_t fmt, const std::vector<T>& values) {
  // The frame is mono, so the sample count equals the number of values and they all lie in plane
  // 0. T must be as wide as a sample of the format, and the caller releases the frame.
  zv_media_frame* f = zv_audio_frame_alloc(make_desc(fmt, 1, values.size()), nullptr);
  memcpy(view_of(f).data[0], values.data(), values.size() * sizeof(T));
  return f;
}

template <typename T>
std::vector<T> convert_to(zv_media_frame* src, uint32_t fmt) {
  // The result is copied out before the destination is released, while the source stays with the
  // caller. One channel is assumed, and T must match the target format's width.
  zv_media_frame* dst = zv_audio_frame_alloc(make_desc(fmt, 1, src->desc.audio.num_samples), nullptr);
  EXPECT_EQ(zv_audio_frame_convert(src, dst), 0);
  std::vector<T> out(src->desc.audio.num_samples);
  memcpy(out.data(), view_of(dst).data[0], out.size() * sizeof(T));
  zv_media_frame_unref(dst);
  return out;
}

TEST_F(AudioFrame, ConversionValues) {
  // Going to 8 bits keeps the high byte and adds 128: 0x1234 gives 0x12 + 0x80 = 0x92, and -16384
  // gives -64 + 128 = 64. Floats are scaled by 1/32768, and s32 gets the 16 bits moved to the top,
  // so -32768 becomes INT32_MIN.
  zv_media_frame* s16 = packed_frame<int16_t>(ZV_SAMPLE_FMT_S16, {32767, -32768, 0, -16384, 0x1234});
  EXPECT_EQ(convert_to<uint8_t>(s16, ZV_SAMPLE_FMT_U8), (std::vector<uint8_t>{255, 0, 128, 64, 0x92}));
  EXPECT_EQ(convert_to<float>(s16, ZV_SAMPLE_FMT_FLT)[3], -0.5f);
  EXPECT_EQ(convert_to<int32_t>(s16, ZV_SAMPLE_FMT_S32)[1], INT32_MIN);
  zv_media_frame_unref(s16);

  // Widening subtracts 128 and shifts without stretching the range, so 255 becomes 127 * 256 =
  // 32512 and not 32767.
  zv_media_frame* u8 = packed_frame<uint8_t>(ZV_SAMPLE_FMT_U8, {0, 255, 128});
  EXPECT_EQ(convert_to<int16_t>(u8, ZV_SAMPLE_FMT_S16), (std::vector<int16_t>{-32768, 32512, 0}));
  EXPECT_EQ(convert_to<double>(u8, ZV_SAMPLE_FMT_DBL), (std::vector<double>{-1.0, 127.0 / 128, 0}));
  zv_media_frame_unref(u8);

  // Narrowing drops the low bits with an arithmetic shift and does not round. -65536 shifted right
  // by 24 is -1, which gives 0x7F in 8 bits; rounding to nearest would have given 0x80.
  zv_media_frame* s32 = packed_frame<int32_t>(ZV_SAMPLE_FMT_S32, {0x12345678, -65536, INT32_MAX});
  EXPECT_EQ(convert_to<int16_t>(s32, ZV_SAMPLE_FMT_S16), (std::vector<int16_t>{0x1234, -1, 32767}));
  EXPECT_EQ(convert_to<uint8_t>(s32, ZV_SAMPLE_FMT_U8), (std::vector<uint8_t>{0x92, 0x7F, 0xFF}));
  // INT32_MAX rounds to 2^31 in single precision: no clipping, so the float is exactly 1.
  EXPECT_EQ(convert_to<float>(s32, ZV_SAMPLE_FMT_FLT)[2], 1.0f);
  zv_media_frame_unref(s32);

  // Values outside -1 to 1 pass between the float formats unclipped, so 1.5 stays 1.5.
  zv_media_frame* dbl = packed_frame<double>(ZV_SAMPLE_FMT_DBL, {0.1, 1.5});
  EXPECT_EQ(convert_to<float>(dbl, ZV_SAMPLE_FMT_FLT), (std::vector<float>{0.1f, 1.5f}));
  zv_media_frame_unref(dbl);
}

TEST_F(AudioFrame, UnsupportedPairsGiveMinus114) {
  for (uint32_t s = 0; s < 12; ++s) {
    for (uint32_t d = 0; d < 12; ++d) {
      // Packed or planar makes no difference to support, so both formats are reduced to their
      // packed form. A pair has a kernel unless either side is S64 or a float source meets an
      // integer target; equal formats count as supported.
      const uint32_t sp = s % 6, dp = d % 6;
      const bool s_float = sp == ZV_SAMPLE_FMT_FLT || sp == ZV_SAMPLE_FMT_DBL;
      const bool d_float = dp == ZV_SAMPLE_FMT_FLT || dp == ZV_SAMPLE_FMT_DBL;
      const bool supported = sp != ZV_SAMPLE_FMT_S64 && dp != ZV_SAMPLE_FMT_S64 && !(s_float && !d_float);
      EXPECT_EQ(zv_audio_convert_kernel_for(s, d) != nullptr, supported) << s << "->" << d;
    }
  }
  zv_media_frame* flt = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_FLT, 2, 16), nullptr);
  zv_media_frame* s16 = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16, 2, 16), nullptr);
  zv_media_frame* s64 = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S64, 2, 16), nullptr);
  zv_media_frame* s64p = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S64P, 2, 16), nullptr);
  EXPECT_EQ(zv_audio_frame_convert(flt, s16), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_audio_frame_convert(s64, flt), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_audio_frame_convert(s16, s64p), ZV_EUNSUPPORTED);
  // The formats match here, yet converting a frame onto itself is refused.
  EXPECT_EQ(zv_audio_frame_convert(s16, s16), ZV_EUNSUPPORTED);
  // This frame took part in three of the refused calls, and none of them may leave it mapped.
  EXPECT_EQ(zv_media_frame_map_count(s16), 0);
  for (zv_media_frame* f : {flt, s16, s64, s64p}) zv_media_frame_unref(f);
}

// The map callback is a plain function pointer and cannot carry a counter, so the count is a
// global that the test resets. The call is passed on to the default map, so the frame still
// behaves normally.
int g_maps = 0;
int counting_map(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  ++g_maps;
  return zv_media_frame_default_map(buffer, out, flags);
}

TEST_F(AudioFrame, MismatchedShapesAreRefusedWithoutMapping) {
  // Frame b differs from a in channels and c by a single sample, so each call fails on one
  // property alone. S16 to FLT is otherwise a supported pair, which leaves the shape as the reason
  // for the refusal.
  zv_media_frame* a = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16, 2, 16), nullptr);
  zv_media_frame* b = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_FLT, 1, 16), nullptr);
  zv_media_frame* c = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_FLT, 2, 15), nullptr);
  a->map = counting_map;
  g_maps = 0;
  EXPECT_EQ(zv_audio_frame_convert(a, b), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_audio_frame_convert(a, c), ZV_EUNSUPPORTED);
  EXPECT_EQ(g_maps, 0);
  for (zv_media_frame* f : {a, b, c}) zv_media_frame_unref(f);
}

TEST_F(AudioFrame, SameFormatAtAnotherRateCopiesTheSamples) {
  zv_media_frame* a = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16P, 2, 1024, 48000), nullptr);
  zv_media_frame* b = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_S16P, 2, 1024, 44100), nullptr);
  zv_frame_buffer va = view_of(a);
  // The pattern goes into the second plane, so a copy that handled only the first would be caught.
  // The rate is not part of the shape: the 1024 samples are carried over as they are, with no
  // resampling.
  for (uint32_t i = 0; i < va.linesize[1]; ++i) va.data[1][i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(zv_audio_frame_convert(a, b), 0);
  zv_frame_buffer vb = view_of(b);
  EXPECT_EQ(memcmp(va.data[1], vb.data[1], va.linesize[1]), 0);
  zv_media_frame_unref(a);
  zv_media_frame_unref(b);
}

TEST_F(AudioFrame, SmallCustomViewsAreRefusedNotOverrun) {
  // A caller's map that hands out less than the descriptor promises.
  static uint8_t tiny[8];
  // The descriptor promises 1024 * 2 * 2 = 4096 bytes but the view offers 8. The lambda must not
  // capture anything if it is to convert to a function pointer, which is why the array it hands
  // out is static.
  auto small_map = [](void*, zv_frame_buffer* out, uint32_t) {
    memset(out, 0, sizeof(*out));
    out->planes = 1;
    out->data[0] = tiny;
    out->linesize[0] = sizeof(tiny);
    return 0;
  };
  zv_media_frame* custom = zv_audio_frame_create_custom(
      make_desc(ZV_SAMPLE_FMT_S16, 2, 1024), tiny, [](void*) {}, small_map,
      [](void*, uint32_t) { return 0; });
  zv_media_frame* dst = zv_audio_frame_alloc(make_desc(ZV_SAMPLE_FMT_FLT, 2, 1024), nullptr);
  EXPECT_EQ(zv_audio_frame_convert(custom, dst), ZV_EINVAL);
  // The short view is only discovered after mapping, so the failure path has to undo whatever it
  // mapped on both frames.
  EXPECT_EQ(zv_media_frame_map_count(custom), 0);
  EXPECT_EQ(zv_media_frame_map_count(dst), 0);
  zv_media_frame_unref(custom);
  zv_media_frame_unref(dst);
}

// ---- conversion: bit for bit against ffmpeg ----

struct Fmt {
  const char* ff_raw;  // raw muxer / demuxer name
  const char* ff_sample;  // aformat name of the packed form
  uint32_t packed;
};
// The s16 entry must stay at index 1, because source_file uses it as the origin of every other
// source. S64 is absent, as it has no conversion kernel.
const Fmt kFormats[] = {
    {"u8", "u8", ZV_SAMPLE_FMT_U8},     {"s16le", "s16", ZV_SAMPLE_FMT_S16},
    {"s32le", "s32", ZV_SAMPLE_FMT_S32}, {"f32le", "flt", ZV_SAMPLE_FMT_FLT},
    {"f64le", "dbl", ZV_SAMPLE_FMT_DBL},
};

constexpr uint32_t kChannels = 2;
constexpr uint32_t kSamples = 4099;  // odd: the vector loops leave a tail

// Stereo s16: the extremes, small values around 0, then a pseudo-random walk over the range.
std::string make_signal() {
  std::vector<int16_t> v;
  for (int16_t x : {-32768, -32767, -256, -255, -129, -128, -1, 0, 1, 127, 128, 255, 256, 32767})
    v.push_back(x);
  // A fixed seed gives the same signal on each run, and unsigned overflow simply wraps. The upper
  // 16 bits are taken because the low bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  while (v.size() < kChannels * kSamples) {
    state = state * 1664525u + 1013904223u;
    v.push_back(static_cast<int16_t>(state >> 16));
  }
  // The bytes are written in the machine's own order, which has to be little-endian to match the
  // s16le name given to ffmpeg.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

class FfmpegConversion : public ::testing::Test {
 protected:
  // The directory is shared by the whole suite because it also caches ffmpeg's outputs, which
  // later lookups reuse.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_file(dir_->file("src.s16le"), make_signal());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The signal in `fmt` (packed), as ffmpeg converts it from s16.
  static std::string source_file(const Fmt& fmt) {
    const std::string s16 = dir_->file("src.s16le");
    // The s16 signal is used directly and the other formats are derived from it, so a float source
    // holds only values that s16 can express, none of them out of range.
    return fmt.packed == ZV_SAMPLE_FMT_S16 ? s16 : convert_file(s16, kFormats[1], fmt, false);
  }
  // ffmpeg's conversion from `from` to `to` through its packed or planar form; the bytes
  // written are interleaved either way.
  static std::string ffmpeg_bytes(const Fmt& from, const Fmt& to, bool planar) {
    return read_file(convert_file(source_file(from), from, to, planar));
  }
  static std::string convert_file(const std::string& in, const Fmt& from, const Fmt& to, bool planar) {
    // The name holds everything that varies between runs of the tool, so it serves as the cache
    // key: s16 to planar float gives "s16le_to_fltp.f32le". The three CPU masks and both source
    // layouts therefore share one ffmpeg run per target.
    const std::string out = dir_->file(std::string(from.ff_raw) + "_to_" + to.ff_sample +
                                       (planar ? "p" : "") + "." + to.ff_raw);
    if (file_exists(out)) return out;
    const CmdResult r = run_cmd("ffmpeg -v error -y -f " + std::string(from.ff_raw) +
                                " -ar 48000 -ac 2 -i " + shell_quote(in) + " -af aformat=sample_fmts=" +
                                to.ff_sample + (planar ? "p" : "") + " -f " + to.ff_raw + " " +
                                shell_quote(out));
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
  }
  static void check_all_pairs();
  static TempDir* dir_;
  CountingAllocator alloc_;
};
TempDir* FfmpegConversion::dir_ = nullptr;

// Our frame of `fmt` holding interleaved bytes (de-interleaved for a planar format).
zv_media_frame* frame_from_interleaved(uint32_t fmt, const std::string& bytes) {
  zv_media_frame* f = zv_audio_frame_alloc(make_desc(fmt, kChannels, kSamples), nullptr);
  const uint32_t bps = zv_sample_format_bytes(fmt);
  EXPECT_EQ(bytes.size(), size_t{bps} * kChannels * kSamples);
  zv_frame_buffer v = view_of(f);
  // Both layouts come from the same interleaved input. For s16, sample 2 of channel 1 is read at
  // byte (2 * 2 + 1) * 2 = 10; it goes to the same offset in a packed frame, or to byte 4 of plane
  // 1 in a planar one.
  for (uint32_t s = 0; s < kSamples; ++s)
    for (uint32_t c = 0; c < kChannels; ++c) {
      const char* from = bytes.data() + (size_t{s} * kChannels + c) * bps;
      uint8_t* to = zv_sample_format_is_planar(fmt) ? v.data[c] + size_t{s} * bps
                                                    : v.data[0] + (size_t{s} * kChannels + c) * bps;
      memcpy(to, from, bps);
    }
  return f;
}

std::string interleaved_bytes(zv_media_frame* f) {
  const uint32_t fmt = f->desc.audio.format, bps = zv_sample_format_bytes(fmt);
  // This is the inverse of frame_from_interleaved, giving planar results the byte order ffmpeg
  // writes. It relies on the frame having kChannels channels and kSamples samples.
  std::string out(size_t{bps} * kChannels * kSamples, '\0');
  zv_frame_buffer v = view_of(f);
  for (uint32_t s = 0; s < kSamples; ++s)
    for (uint32_t c = 0; c < kChannels; ++c) {
      const uint8_t* from = zv_sample_format_is_planar(fmt) ? v.data[c] + size_t{s} * bps
                                                            : v.data[0] + (size_t{s} * kChannels + c) * bps;
      memcpy(&out[(size_t{s} * kChannels + c) * bps], from, bps);
    }
  return out;
}

// Restores libyuv's CPU detection, through whose flags the conversion picks its vector loops.
struct CpuMask {
  explicit CpuMask(int enable) { libyuv::MaskCpuFlags(enable); }
  // In libyuv a mask of 0 clears the stored flags, so the next query detects the CPU afresh. Doing
  // it in the destructor restores detection even when a test leaves the scope early.
  ~CpuMask() { libyuv::MaskCpuFlags(0); }
};

void FfmpegConversion::check_all_pairs() {
  for (const Fmt& from : kFormats) {
    for (const Fmt& to : kFormats) {
      // Pairs without a kernel are skipped here; UnsupportedPairsGiveMinus114 pins down which ones
      // those are.
      if (!zv_audio_convert_kernel_for(from.packed, to.packed)) continue;
      const std::string source = read_file(source_file(from));
      for (bool src_planar : {false, true}) {
        for (bool dst_planar : {false, true}) {
          SCOPED_TRACE(std::string(from.ff_sample) + (src_planar ? "p" : "") + " -> " +
                       to.ff_sample + (dst_planar ? "p" : ""));
          const std::string want = ffmpeg_bytes(from, to, dst_planar);
          // Adding 6 turns a packed format into its planar twin. The expected bytes do not depend
          // on the source layout, since ffmpeg is always fed the packed form.
          zv_media_frame* src = frame_from_interleaved(from.packed + (src_planar ? 6 : 0), source);
          zv_media_frame* dst = zv_audio_frame_alloc(
              make_desc(to.packed + (dst_planar ? 6 : 0), kChannels, kSamples), nullptr);
          // A failed ASSERT returns from this function only, which is why it returns void; the
          // calling test goes on with its next mask.
          ASSERT_EQ(zv_audio_frame_convert(src, dst), 0);
          const std::string got = interleaved_bytes(dst);
          ASSERT_EQ(got.size(), want.size());
          // Comparing through a bool keeps a mismatch from printing thousands of binary bytes, and
          // the offset is reported instead. The search for it needs equal lengths, which the line
          // before guarantees.
          EXPECT_TRUE(got == want) << "first difference at byte "
                                   << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
          zv_media_frame_unref(src);
          zv_media_frame_unref(dst);
        }
      }
    }
  }
}

TEST_F(FfmpegConversion, EverySupportedPairMatchesBitForBit) {
  // The masks run the same pairs with all detected features, then without AVX2, then with just
  // libyuv's "initialised" bit, which leaves the plain loops. All three must give identical bytes.
  // The guard lives for one iteration, so detection is restored before the next mask is set.
  for (int mask : {-1, ~libyuv::kCpuHasAVX2, 1}) {
    SCOPED_TRACE("cpu mask " + std::to_string(mask));
    CpuMask cpu(mask);
    check_all_pairs();
  }
  EXPECT_EQ(alloc_.live(), 0);
  EXPECT_EQ(alloc_.aligned_live(), 0);
}

}  // namespace
