// Cover pictures from memory and from files, their refusals, and the memory I/O.
#include "modules/libcarvo/transcode_cover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/picture.h"
#include "support/test_util.h"

namespace {

using carvo_test::TempDir;

// A still picture of one colour made with the ffmpeg tool.
std::string make_picture(const TempDir& dir, const std::string& name, const std::string& color) {
  std::string out = dir.file(name);
  carvo_test::CmdResult r = carvo_test::run_cmd(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=" + color +
      ":s=64x48 -frames:v 1 " + carvo_test::shell_quote(out));
  // EXPECT is used because a fatal ASSERT returns without a value and does not compile in a
  // function that returns a string. After a failed command the path is still returned, so the
  // caller goes on and fails again when it uses the picture.
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

// Stands in for an opened transcoder: the struct is zeroed on the stack and no source is attached,
// which is enough for the cover calls because they work on the head and the cover field. After a
// successful call the frame belongs to the struct, so the destructor frees it.
struct fake_transcoder {
  carvo_transcoder_input t = {};
  // The cover calls look at the kind before anything else; with kind 1 they answer CARVO_EKIND, as
  // the test of other inputs shows.
  fake_transcoder() { t.head.kind = 2; }
  // av_frame_free accepts a pointer to null, so a test that stops before a cover was set still
  // cleans up correctly.
  ~fake_transcoder() { av_frame_free(&t.cover); }
  carvo_input* in() { return &t.head; }
};

// The cover's top-left pixel of a PNG (rgb24), each channel rounded to 0 or 255: the
// lavfi colours pass through YUV and come out a step or two off.
std::vector<int> rgb_at_origin(const AVFrame* f) {
  // The loop below reads three bytes as one pixel, which holds only for packed rgb24. A JPEG
  // decodes to another format, so this helper is used on PNG covers alone.
  EXPECT_EQ(f->format, AV_PIX_FMT_RGB24);
  std::vector<int> v;
  for (int i = 0; i < 3; i++) {
    int c = f->data[0][i];
    // A channel of 254 passes and becomes 255, and 3 becomes 0, but 128 fails here, so rounding
    // cannot hide a really different colour.
    EXPECT_TRUE(c <= 4 || c >= 250) << "channel " << i << " is " << c;
    v.push_back(c >= 128 ? 255 : 0);
  }
  return v;
}

TEST(TranscodeCover, PngFromMemoryBecomesTheCover) {
  TempDir dir;
  std::vector<uint8_t> png = carvo_test::read_bytes(make_picture(dir, "red.png", "red"));
  fake_transcoder ft;
  ASSERT_EQ(carvo_add_cover_image_data(ft.in(), png.data(), (int32_t)png.size()), 0);
  ASSERT_NE(ft.t.cover, nullptr);
  EXPECT_EQ(ft.t.cover->width, 64);
  EXPECT_EQ(ft.t.cover->height, 48);
  EXPECT_EQ(rgb_at_origin(ft.t.cover), (std::vector<int>{255, 0, 0}));
}

TEST(TranscodeCover, LaterPictureReplacesTheEarlierOne) {
  TempDir dir;
  std::string blue = make_picture(dir, "blue.png", "blue");
  std::vector<uint8_t> red = carvo_test::read_bytes(make_picture(dir, "red.png", "red"));
  fake_transcoder ft;
  // The first cover comes from a file and the second from memory, so the replacement is checked
  // across both entry points. The colours differ in two channels, which makes a kept old frame
  // visible.
  ASSERT_EQ(carvo_add_cover_image_file(ft.in(), blue.c_str()), 0);
  EXPECT_EQ(rgb_at_origin(ft.t.cover), (std::vector<int>{0, 0, 255}));
  ASSERT_EQ(carvo_add_cover_image_data(ft.in(), red.data(), (int32_t)red.size()), 0);
  EXPECT_EQ(rgb_at_origin(ft.t.cover), (std::vector<int>{255, 0, 0}));
  // Adding the same bytes again must succeed too: an equal picture is not a special case.
  ASSERT_EQ(carvo_add_cover_image_data(ft.in(), red.data(), (int32_t)red.size()), 0);
}

TEST(TranscodeCover, JpegFileAndFirstPictureOfAVideo) {
  TempDir dir;
  std::string jpg = make_picture(dir, "green.jpg", "green");
  fake_transcoder ft;
  ASSERT_EQ(carvo_add_cover_image_file(ft.in(), jpg.c_str()), 0);
  // The two sources have different widths, 64 and 32, so the width check after the MP4 also proves
  // that the JPEG's cover was replaced.
  EXPECT_EQ(ft.t.cover->width, 64);
  // An MP4 whose first packet is audio: the picture still comes from the video stream.
  std::string mp4 = dir.file("av.mp4");
  // The order of the -map options puts the audio stream at index 0 and the video at index 1. Code
  // that took stream 0, or the first packet read, would find no picture here.
  carvo_test::CmdResult r = carvo_test::run_cmd(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=d=1 -f lavfi -i "
      "color=red:s=32x32:d=1 -map 0:a -map 1:v -c:v mjpeg -c:a aac " +
      carvo_test::shell_quote(mp4));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(carvo_add_cover_image_file(ft.in(), mp4.c_str()), 0);
  EXPECT_EQ(ft.t.cover->width, 32);
}

// A stream with frame reordering holds its first picture back until the decoder is
// drained: the cover must still be that picture, never an empty frame.
TEST(TranscodeCover, DelayedFirstPictureComesAfterTheDrain) {
  TempDir dir;
  std::string es = dir.file("reordered.h264");
  // With -b_strategy 0 the encoder does not decide adaptively about B-frames, so -bf 3 gives
  // reordering even for this flat red picture. Without reordering the decoder could return the
  // picture at once and the drain would not be exercised.
  carvo_test::CmdResult r = carvo_test::run_cmd(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=red:s=64x48:r=30:d=1 "
      "-c:v libx264 -bf 3 -b_strategy 0 -pix_fmt yuv420p -f h264 " +
      carvo_test::shell_quote(es));
  ASSERT_EQ(r.status, 0) << r.output;
  fake_transcoder ft;
  ASSERT_EQ(carvo_add_cover_image_file(ft.in(), es.c_str()), 0);
  ASSERT_NE(ft.t.cover, nullptr);
  EXPECT_EQ(ft.t.cover->width, 64);
  EXPECT_EQ(ft.t.cover->height, 48);
  // The size alone is weak evidence, so the pixel pointer is checked as well: it is what separates
  // a decoded picture from a frame without a buffer.
  ASSERT_NE(ft.t.cover->data[0], nullptr) << "an empty frame became the cover";
}

TEST(TranscodeCover, RefusalsKeepTheEarlierCover) {
  TempDir dir;
  std::string red = make_picture(dir, "red.png", "red");
  std::vector<uint8_t> png = carvo_test::read_bytes(red);
  std::string audio = dir.file("tone.wav");
  ASSERT_EQ(carvo_test::run_cmd("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=0.2 " +
                                carvo_test::shell_quote(audio))
                .status,
            0);
  fake_transcoder ft;
  ASSERT_EQ(carvo_add_cover_image_file(ft.in(), red.c_str()), 0);
  // The pointer is remembered so that the end of the test can tell the same frame from an equal
  // copy.
  AVFrame* kept = ft.t.cover;

  const uint8_t garbage[] = "this is not a picture at all, only some text bytes";
  // A PNG's signature and IHDR chunk take 8 + 25 = 33 bytes, so 60 bytes still announce a valid
  // size while the rest of the file is cut off. The refusal must therefore come from decoding, not
  // from an unknown format.
  std::vector<uint8_t> truncated(png.begin(), png.begin() + 60);
  // The calls sit in the initialisers, so they all run, from top to bottom, while the array is
  // built; the loop below only compares results. Bad arguments give CARVO_EINVAL, while input that
  // was accepted but yields no picture gives CARVO_EFAIL. The concat row names an existing
  // picture, so it is the protocol prefix that is refused and not a missing file.
  struct {
    const char* name;
    int got;
    int want;
  } rows[] = {
      {"null input", carvo_add_cover_image_data(nullptr, png.data(), 10), CARVO_EINVAL},
      {"null bytes", carvo_add_cover_image_data(ft.in(), nullptr, 10), CARVO_EINVAL},
      {"count 0", carvo_add_cover_image_data(ft.in(), png.data(), 0), CARVO_EINVAL},
      {"count -1", carvo_add_cover_image_data(ft.in(), png.data(), -1), CARVO_EINVAL},
      {"garbage", carvo_add_cover_image_data(ft.in(), garbage, sizeof garbage), CARVO_EFAIL},
      {"truncated png", carvo_add_cover_image_data(ft.in(), truncated.data(), 60), CARVO_EFAIL},
      {"null path", carvo_add_cover_image_file(ft.in(), nullptr), CARVO_EINVAL},
      {"empty path", carvo_add_cover_image_file(ft.in(), ""), CARVO_EINVAL},
      {"missing file", carvo_add_cover_image_file(ft.in(), dir.file("none.png").c_str()),
       CARVO_EFAIL},
      {"another protocol", carvo_add_cover_image_file(ft.in(), ("concat:" + red).c_str()),
       CARVO_EFAIL},
      {"no video stream", carvo_add_cover_image_file(ft.in(), audio.c_str()), CARVO_EFAIL},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  // The same pointer shows that the frame was not swapped, and the pixel check after it shows that
  // no refused call wrote into it.
  EXPECT_EQ(ft.t.cover, kept);
  EXPECT_EQ(rgb_at_origin(ft.t.cover), (std::vector<int>{255, 0, 0}));
}

TEST(TranscodeCover, OnlyATranscoderInputTakesACover) {
  TempDir dir;
  std::vector<uint8_t> png = carvo_test::read_bytes(make_picture(dir, "red.png", "red"));
  carvo_transcoder_input other = {};
  other.head.kind = 1;
  EXPECT_EQ(carvo_add_cover_image_data(&other.head, png.data(), (int32_t)png.size()), CARVO_EKIND);
  // There is no need for x.png to exist: CARVO_EKIND instead of CARVO_EFAIL shows that the kind is
  // checked before the file is opened.
  EXPECT_EQ(carvo_add_cover_image_file(&other.head, "x.png"), CARVO_EKIND);
  EXPECT_EQ(other.cover, nullptr);
}

// ---- memory I/O ----

TEST(TranscodeMemio, ReadsThenEndsWithEof) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The initialiser gives the data, the read position and the size, in that order. The reader
  // keeps a pointer to the array, so the array must outlive it.
  carvo_memio m = {bytes, 0, 10};
  uint8_t buf[16];
  EXPECT_EQ(carvo_memio_read(&m, buf, 4), 4);
  EXPECT_EQ(buf[3], 3);
  // Four of ten bytes are consumed, so a request for 16 gets the remaining 6. A short read is a
  // normal result, not an error.
  EXPECT_EQ(carvo_memio_read(&m, buf, 16), 6);
  EXPECT_EQ(buf[0], 4);
  // The end is reported as AVERROR_EOF and not as 0, which is what FFmpeg expects from a read
  // callback.
  EXPECT_EQ(carvo_memio_read(&m, buf, 16), AVERROR_EOF);
  // The position is already at the end here, so these two results also show that a bad count is
  // refused before the end is considered.
  EXPECT_EQ(carvo_memio_read(&m, buf, 0), AVERROR(EINVAL));
  EXPECT_EQ(carvo_memio_read(&m, buf, -5), AVERROR(EINVAL));
}

TEST(TranscodeMemio, SeeksInsideTheDataOnly) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A successful seek returns 0, not the new position, and AVSEEK_SIZE returns the size without
  // moving. From position 3, an offset of 2 with SEEK_CUR lands on 5, while -4 would land on -1
  // and is refused. Position 10, just past the last byte, is allowed and 11 is not. INT64_MAX
  // added to 3 would overflow, so the check must not rely on the plain sum. Every refused seek
  // leaves the position at 3.
  struct {
    int64_t start, offset;
    int whence;
    int64_t result, position;
  } rows[] = {
      {3, 0, AVSEEK_SIZE, 10, 3},
      {3, 7, SEEK_SET, 0, 7},
      {3, 7, SEEK_SET | AVSEEK_FORCE, 0, 7},
      {3, 2, SEEK_CUR, 0, 5},
      {3, 10, SEEK_SET, 0, 10},
      {3, 11, SEEK_SET, AVERROR(EINVAL), 3},
      {3, -1, SEEK_SET, AVERROR(EINVAL), 3},
      {3, -4, SEEK_CUR, AVERROR(EINVAL), 3},
      {3, INT64_MAX, SEEK_CUR, AVERROR(EINVAL), 3},
      {3, 0, SEEK_END, AVERROR(EINVAL), 3},
  };
  for (const auto& r : rows) {
    // Each row gets a fresh reader, so a move made by one row cannot influence the next.
    carvo_memio m = {bytes, r.start, 10};
    EXPECT_EQ(carvo_memio_seek(&m, r.offset, r.whence), r.result)
        << r.offset << " whence " << r.whence;
    EXPECT_EQ(m.position, r.position) << r.offset << " whence " << r.whence;
  }
  carvo_memio m = {bytes, 0, 10};
  uint8_t b;
  // The table checks only the position field; this seek followed by a read shows that reading
  // really starts from there, at the last byte.
  ASSERT_EQ(carvo_memio_seek(&m, 9, SEEK_SET | AVSEEK_FORCE), 0);
  EXPECT_EQ(carvo_memio_read(&m, &b, 1), 1);
  EXPECT_EQ(b, 9);
}

}  // namespace
