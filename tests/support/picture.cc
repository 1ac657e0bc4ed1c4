/*
 * Makes raw pictures with the ffmpeg tool, wraps them as frames and measures how far two pictures
 * differ. Bytes from testsrc_raw or ffmpeg_convert can go through wrap_raw into the code under
 * test, and its output can be compared by PSNR with a reference.
 */
#include "support/picture.h"

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <iterator>

#include <libyuv/cpu_id.h>

#include "media/zv_video_frame.h"
#include "support/test_util.h"

namespace carvo_test {

std::vector<uint8_t> read_bytes(const std::string& path) {
  // A file that cannot be opened reads as an empty vector.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> testsrc_raw(int width, int height, const std::string& pix_fmt) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The name carries size and format, so each combination has its own cached file, such as
  // testsrc2_64x48_yuv420p.raw.
  return read_bytes(fixture("testsrc2_" + size + "_" + pix_fmt + ".raw",
                            "-f lavfi -i testsrc2=s=" + size + " -frames:v 1 -pix_fmt " +
                                pix_fmt + " -f rawvideo"));
}

std::vector<uint8_t> ffmpeg_convert(const std::vector<uint8_t>& in, int width, int height,
                                    const std::string& in_fmt, const std::string& vf,
                                    const std::string& out_fmt) {
  TempDir dir;
  const std::string src = dir.file("in.raw"), dst = dir.file("out.raw");
  write_file(src, std::string(in.begin(), in.end()));
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt " +
                          in_fmt + " -s " + std::to_string(width) + "x" + std::to_string(height) +
                          " -i " + shell_quote(src) + " -vf " + shell_quote(vf) + " -pix_fmt " +
                          out_fmt + " -f rawvideo " + shell_quote(dst);
  const CmdResult r = run_cmd(cmd);
  // A failed conversion is only printed. The caller then gets whatever dst holds, possibly
  // nothing, so it should check the size before comparing.
  if (r.status != 0) fprintf(stderr, "ffmpeg failed: %s\n%s\n", cmd.c_str(), r.output.c_str());
  return read_bytes(dst);
}

double psnr8(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Tested before the division, since a zero error would make the ratio infinite. If every byte is
  // off by 1, the mean square error is 1 and the result about 48.1 dB.
  if (se == 0 || n == 0) return 99;
  return 10 * log10(255.0 * 255.0 / (se / double(n)));
}

double psnr16(const uint16_t* a, const uint16_t* b, size_t n, int peak) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0 || n == 0) return 99;
  // Here n counts samples, not bytes. With a peak of 1023, samples all off by 1 give about 60.2
  // dB. The product is formed in double, so a peak of 65535 cannot overflow int.
  return 10 * log10(double(peak) * peak / (se / double(n)));
}

size_t raw_size(zv_pixel_format format, uint32_t width, uint32_t height) {
  return zv_pixel_format_plane_layout(format, width, height, 1, nullptr, nullptr);
}

zv_media_frame* wrap_raw(zv_pixel_format format, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& bytes) {
  // The frame lies over the vector's own storage, so the vector must not be resized or destroyed
  // while the frame is in use.
  return zv_video_frame_wrap_buffer(format, width, height, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
}

// Mask 1 keeps only libyuv's "initialized" bit, which rules out its SIMD rows for the whole
// process. The destructor's -1 allows all detected features again rather than restoring an earlier
// mask.
PlainRows::PlainRows() { libyuv::MaskCpuFlags(1); }
PlainRows::~PlainRows() { libyuv::MaskCpuFlags(-1); }

}  // namespace carvo_test
