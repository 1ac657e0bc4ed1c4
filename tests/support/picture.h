// Picture helpers for the conversion and scaling tests: raw pictures made with the ffmpeg
// tool, PSNR, frames over caller bytes and a guard that forces libyuv's plain C rows.
#ifndef CARVO_TEST_PICTURE_H
#define CARVO_TEST_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "media/zv_media_frame.h"

namespace carvo_test {

std::vector<uint8_t> read_bytes(const std::string& path);

// One testsrc2 frame of the size as raw bytes of an ffmpeg pixel format, cached per build.
std::vector<uint8_t> testsrc_raw(int width, int height, const std::string& pix_fmt);
// Raw bytes of `ffmpeg -f rawvideo -pix_fmt in_fmt -s WxH -i <in> -vf vf -pix_fmt out_fmt`.
std::vector<uint8_t> ffmpeg_convert(const std::vector<uint8_t>& in, int width, int height,
                                    const std::string& in_fmt, const std::string& vf,
                                    const std::string& out_fmt);

// 8-bit PSNR over n bytes (99 for identical data); 16-bit samples with a peak.
double psnr8(const uint8_t* a, const uint8_t* b, size_t n);
double psnr16(const uint16_t* a, const uint16_t* b, size_t n, int peak);

// A frame over bytes laid out with alignment 1 (how ffmpeg writes raw video).
zv_media_frame* wrap_raw(zv_pixel_format format, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& bytes);
// The layout size of a picture with alignment 1.
size_t raw_size(zv_pixel_format format, uint32_t width, uint32_t height);

// Forces libyuv's C rows (and this library's, which follow libyuv's flags) while alive.
class PlainRows {
 public:
  PlainRows();
  ~PlainRows();
  PlainRows(const PlainRows&) = delete;
  PlainRows& operator=(const PlainRows&) = delete;
};

}  // namespace carvo_test

#endif
