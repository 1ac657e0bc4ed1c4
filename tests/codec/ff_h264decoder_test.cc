// The FFmpeg decoder entries through codec contexts: streams made with ffmpeg are split
// into packets, decoded, and every picture checked against ffmpeg's own decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "base/zv_log.h"
#include "codec/ff_h264decoder.h"
#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"

namespace {

using carvo_test::fixture;
using carvo_test::run_cmd;
using carvo_test::shell_quote;

// Owns a copy of the data, so it stays valid after the AVPacket it came from is released.
struct Packet {
  std::string bytes;
  int64_t pts;  // ms
};

// The container's packets in decode order, as Annex B, with presentation times in ms.
std::vector<Packet> read_packets(const std::string& path) {
  // Stays empty when the file cannot be opened; callers notice through their checks on the number
  // of packets or outputs.
  std::vector<Packet> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVStream* st = fmt->streams[index];
  // Stays null for codecs other than H.264, whose packets are then kept as the container stores
  // them.
  AVBSFContext* bsf = nullptr;
  if (st->codecpar->codec_id == AV_CODEC_ID_H264) {
    av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
    avcodec_parameters_copy(bsf->par_in, st->codecpar);
    // The filter reads its input parameters and time base during init, so both must be set before
    // it. It replaces the MP4 length prefixes with start codes and puts the parameter sets in
    // front of key frames.
    bsf->time_base_in = st->time_base;
    av_bsf_init(bsf);
  }
  AVPacket* pkt = av_packet_alloc();
  auto keep = [&](AVPacket* p) {
    // A packet without a timestamp gets its index instead, counted in the stream's time base.
    int64_t pts = p->pts == AV_NOPTS_VALUE ? static_cast<int64_t>(out.size()) : p->pts;
    // Rounds to the nearest millisecond: with a time base of 1/15360, a pts of 512 is 33.3 ms and
    // becomes 33.
    out.push_back(Packet{std::string(reinterpret_cast<char*>(p->data), static_cast<size_t>(p->size)),
                         av_rescale_q(pts, st->time_base, AVRational{1, 1000})});
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      if (bsf) {
        // A successful send moves the data out of pkt and leaves it blank, so the same packet can
        // receive the filter's output.
        av_bsf_send_packet(bsf, pkt);
        while (av_bsf_receive_packet(bsf, pkt) == 0) {
          keep(pkt);
          av_packet_unref(pkt);
        }
      } else {
        keep(pkt);
      }
    }
    // Also runs for packets of other streams and for a packet already emptied by the filter;
    // releasing a blank one does nothing.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  avformat_close_input(&fmt);
  return out;
}

// ffmpeg's MD5 of each decoded picture, in output order.
std::vector<std::string> framemd5(const std::string& path, const std::string& pix_fmt = "") {
  // With no pix_fmt given, ffmpeg hashes the pictures in the format it decodes them to.
  std::string cmd = "ffmpeg -v error -i " + shell_quote(path) +
                    (pix_fmt.empty() ? "" : " -pix_fmt " + pix_fmt) + " -f framemd5 -";
  carvo_test::CmdResult r = run_cmd(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Lines starting with # are headers. In the others the hash is the last comma-separated field,
    // so it follows the last space.
    out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// The packets of a followed by those of b, b's a second later, as one stream.
std::vector<Packet> joined_packets(const std::string& a, const std::string& b) {
  std::vector<Packet> packets = read_packets(a);
  for (Packet p : read_packets(b)) {
    // Keeps the times rising across the join, since the clips used here are shorter than a second:
    // 8 frames at 30 fps take about 267 ms.
    p.pts += 1000;
    packets.push_back(p);
  }
  return packets;
}

// ffmpeg's picture MD5s of a, then of b.
std::vector<std::string> joined_framemd5(const std::string& a, const std::string& b) {
  std::vector<std::string> md5s = framemd5(a);
  for (const std::string& m : framemd5(b)) md5s.push_back(m);
  return md5s;
}

// MD5 of the visible bytes of every plane, rows packed without padding.
std::string frame_md5(zv_media_frame* frame) {
  zv_frame_buffer buf{};
  // This text can equal no real hash, so a failed map shows up as a mismatch in the caller's
  // comparison.
  if (zv_media_frame_map(frame, &buf, ZV_FRAME_MAP_READ) != 0) return "unmappable";
  const zv_video_frame_desc& d = frame->desc.video;
  const zv_pixel_format_desc* pd = zv_pixel_format_get_desc(d.format);
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (uint32_t i = 0; i < buf.planes; i++) {
    // Only planes after the first are subsampled, and an odd width rounds up: with a shift of 1,
    // width 5 gives (5 + 1) >> 1 = 3 samples. The bytes per sample then give the row length.
    uint32_t xs = i ? pd->x_shift : 0;
    uint32_t row = ((d.width + (1u << xs) - 1) >> xs) * pd->bytes[i];
    // Steps by linesize but hashes only the row's visible bytes, because ffmpeg's own hash covers
    // pictures packed without padding.
    for (uint32_t y = 0; y < buf.rows[i]; y++) av_md5_update(md5, buf.data[i] + y * buf.linesize[i], row);
  }
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
  char hex[33];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator lands in hex[32].
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// The frame type is copied out of the attached data, so that data can be released as soon as the
// frame is stored.
struct Output {
  zv_media_frame* frame;  // owned
  uint32_t frame_type;
};

// Runs one codec context per test. A test calls open first, then feeds packets through send or one
// of the decode helpers; after each packet, the frames that are ready move into outs_, which holds
// a reference to each until release_frames or TearDown.
class FfDecoder : public ::testing::Test {
 protected:
  void TearDown() override {
    release_frames();
    if (ctx_) media_codec_context_free(ctx_);
  }
  // Clearing the list as well keeps TearDown from releasing the same frames twice.
  void release_frames() {
    for (Output& o : outs_) zv_media_frame_unref(o.frame);
    outs_.clear();
  }
  // A failed ASSERT leaves only this function, not the calling test. Entries stay registered
  // between tests, so an existing registration is accepted.
  void open(const media_codec_entry& entry) {
    int rc = media_codec_register(&entry);
    ASSERT_TRUE(rc == 0 || rc == MEDIA_CODEC_EEXIST) << rc;
    ctx_ = media_codec_context_alloc("dec", &entry, false);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
  }
  // Receives until the context returns a nonzero code and keeps that code, which lets decode_all
  // tell the end of the stream from a mere wait for more input.
  void drain_ring() {
    for (;;) {
      zv_media_frame* f = nullptr;
      media_codec_attach_data* a = nullptr;
      int rc = media_codec_receive_frame(ctx_, &f, &a);
      if (rc != 0) {
        last_receive_ = rc;
        return;
      }
      // A frame that comes without attached data is recorded as type 0.
      outs_.push_back(Output{f, a ? a->video.frame_type : 0});
      media_codec_attach_data_unref(a);
    }
  }
  int send(const Packet& p) {
    zv_media_packet* pkt = zv_media_packet_alloc(static_cast<uint32_t>(p.bytes.size()));
    std::memcpy(zv_media_packet_data(pkt), p.bytes.data(), p.bytes.size());
    pkt->timestamp = p.pts;
    int rc = media_codec_send_packet(ctx_, pkt, nullptr);
    // Drops the test's own reference before receiving, so decoding cannot depend on the caller
    // keeping the packet.
    zv_media_packet_unref(pkt);
    drain_ring();
    return rc;
  }
  // Sends every packet, then ends the input and receives until the end of stream.
  void decode_all(const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
      int rc = send(p);
      // MEDIA_CODEC_EAGAIN is no failure here: the packet was taken but gave no picture yet, as
      // happens while pictures are reordered.
      ASSERT_TRUE(rc == 0 || rc == MEDIA_CODEC_EAGAIN) << rc;
    }
    media_codec_set_eof(ctx_);
    drain_ring();
    EXPECT_EQ(last_receive_, MEDIA_CODEC_EOS);
  }
  // The pipeline starts the decoder on the first parameter sets; the rest goes straight to
  // the entry, since the pipeline's restart on new parameter sets would hide a change
  // inside one FFmpeg decoding context.
  void decode_in_one_context(const std::vector<Packet>& packets) {
    // Opens the context itself and needs at least one packet. The first one must yield no picture
    // yet.
    open(ff_h264decoder_entry);
    ASSERT_EQ(send(packets[0]), MEDIA_CODEC_EAGAIN);
    for (size_t i = 1; i < packets.size(); i++) {
      zv_media_packet* pkt = zv_media_packet_alloc(static_cast<uint32_t>(packets[i].bytes.size()));
      std::memcpy(zv_media_packet_data(pkt), packets[i].bytes.data(), packets[i].bytes.size());
      pkt->timestamp = packets[i].pts;
      // Bypasses media_codec_send_packet, while the frames are still fetched through the context
      // by drain_ring.
      int rc = ff_h264decoder_entry.send_packet(ctx_, pkt, nullptr);
      zv_media_packet_unref(pkt);
      EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EAGAIN) << i << " " << rc;
      drain_ring();
    }
    // The input is ended at the entry too, so the pictures still held for reordering come out in
    // the final drain.
    ff_h264decoder_entry.flush(ctx_);
    drain_ring();
  }

  // The first `first` outputs are 1280x720, the rest 1920x1080, each with ffmpeg's MD5.
  void expect_720p_then_1080p(size_t first, const std::vector<std::string>& md5s) {
    // Has to stop here on a mismatch, because the loop indexes md5s by output number.
    ASSERT_EQ(outs_.size(), md5s.size());
    for (size_t i = 0; i < outs_.size(); i++) {
      const zv_video_frame_desc& d = outs_[i].frame->desc.video;
      EXPECT_EQ(d.width, i < first ? 1280u : 1920u) << i;
      EXPECT_EQ(d.height, i < first ? 720u : 1080u) << i;
      EXPECT_EQ(frame_md5(outs_[i].frame), md5s[i]) << i;
    }
  }

  // A test that frees the context itself must set this back to null, or TearDown frees it again.
  media_codec_context* ctx_ = nullptr;
  std::vector<Output> outs_;
  // The code that ended the latest drain_ring loop.
  int last_receive_ = 0;
};

// Up to two B-frames in a row make decode order differ from output order, and a key frame at least
// every 12 pictures gives 50 frames several restart points.
std::string h264_bframes_mp4() {
  return fixture("dec_bf50.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 50 -c:v libx264 -preset veryfast "
                 "-threads 1 -g 12 -bf 2 -pix_fmt yuv420p");
}

std::vector<uint32_t> ffprobe_frame_types(const std::string& path) {
  carvo_test::CmdResult r = run_cmd("ffprobe -v error -select_streams v:0 -show_entries "
                                    "frame=key_frame,pict_type -of csv=p=0 " + shell_quote(path));
  std::vector<uint32_t> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3) continue;
    // A line looks like "1,I": the key flag is character 0 and the type character 2, so "0,B"
    // gives 4.
    bool key = line[0] == '1';
    char t = line[2];
    out.push_back(t == 'I' ? (key ? 1u : 2u) : t == 'P' ? 3u : t == 'B' ? 4u : 0u);
  }
  return out;
}

TEST_F(FfDecoder, BFramesDecodeWithTheirPtsTypesAndPictures) {
  std::string path = h264_bframes_mp4();
  std::vector<Packet> packets = read_packets(path);
  ASSERT_EQ(packets.size(), 50u);
  open(ff_h264decoder_entry);
  // Reordering holds the first picture back: no output yet, and nothing recorded.
  EXPECT_EQ(send(packets[0]), MEDIA_CODEC_EAGAIN);
  EXPECT_EQ(media_codec_get_error(ctx_), 0);
  // The first packet has been sent above, so only the other 49 follow.
  decode_all(std::vector<Packet>(packets.begin() + 1, packets.end()));
  ASSERT_EQ(outs_.size(), 50u);
  // Repeated drain sends after the end are not errors.
  EXPECT_EQ(media_codec_get_error(ctx_), 0) << media_codec_get_error_msg(ctx_);

  // Packets come in decode order and pictures in display order, so times such as 0, 100, 33, 67
  // are sorted to 0, 33, 67, 100 before comparing.
  std::vector<int64_t> want_pts;
  for (const Packet& p : packets) want_pts.push_back(p.pts);
  std::sort(want_pts.begin(), want_pts.end());
  std::vector<uint32_t> types = ffprobe_frame_types(path);
  std::vector<std::string> md5s = framemd5(path);
  ASSERT_EQ(types.size(), 50u);
  ASSERT_EQ(md5s.size(), 50u);
  // Proves that the stream really holds B-frames; without them the reordering would go untested.
  bool saw_b = false;
  for (size_t i = 0; i < outs_.size(); i++) {
    zv_media_frame* f = outs_[i].frame;
    EXPECT_EQ(f->timestamp, want_pts[i]) << i;
    EXPECT_EQ(outs_[i].frame_type, types[i]) << i;
    saw_b = saw_b || types[i] == 4;
    EXPECT_EQ(f->memory_type, static_cast<uint32_t>(ZV_MEMORY_CUSTOM));
    EXPECT_EQ(zv_pixel_format_get_base(f->desc.video.format), static_cast<uint32_t>(ZV_PIX_FMT_I420));
    EXPECT_EQ(f->desc.video.width, 320u);
    EXPECT_EQ(f->desc.video.height, 240u);
    EXPECT_EQ(frame_md5(f), md5s[i]) << i;
  }
  EXPECT_TRUE(saw_b);
  EXPECT_EQ(media_codec_video_get_width(ctx_), 320);
  EXPECT_EQ(media_codec_video_get_height(ctx_), 240);
}

// Each frame keeps the decoder alive, so its release is put off until the last of the 50 frames
// goes, well after the context.
TEST_F(FfDecoder, FramesOutliveTheContextAndTheLastReleaseFreesTheDecoder) {
  std::string path = h264_bframes_mp4();
  std::vector<Packet> packets = read_packets(path);
  std::vector<std::string> md5s = framemd5(path);
  open(ff_h264decoder_entry);
  decode_all(packets);
  ASSERT_EQ(outs_.size(), 50u);
  uint32_t level = zv_log_get_level();
  // The "codec ref free:" line that marks the decoder's release is looked for at debug level; the
  // old level is put back at the end.
  zv_log_set_level(ZV_LOG_DEBUG);
  carvo_test::BaseLogCapture log;
  media_codec_close(ctx_);
  media_codec_context_free(ctx_);
  // Tells TearDown that the context is already gone.
  ctx_ = nullptr;
  EXPECT_FALSE(log.contains("codec ref free:"));
  // Reading the pictures now shows that their memory survives the context.
  for (size_t i = 0; i < outs_.size(); i++) EXPECT_EQ(frame_md5(outs_[i].frame), md5s[i]) << i;
  // Leaves out the last frame, so the decoder must still be alive after 49 releases.
  for (size_t i = 0; i + 1 < outs_.size(); i++) zv_media_frame_unref(outs_[i].frame);
  EXPECT_FALSE(log.contains("codec ref free:"));
  zv_media_frame_unref(outs_.back().frame);
  // The references are already dropped, so the list is emptied without another unref.
  outs_.clear();
  EXPECT_TRUE(log.contains("codec ref free:"));
  zv_log_set_level(level);
}

// While the context is open it holds the decoder as well, so releasing every frame must not free
// it.
TEST_F(FfDecoder, ReleasingFramesBeforeStopKeepsTheDecoder) {
  std::vector<Packet> packets = read_packets(h264_bframes_mp4());
  open(ff_h264decoder_entry);
  uint32_t level = zv_log_get_level();
  zv_log_set_level(ZV_LOG_DEBUG);
  carvo_test::BaseLogCapture log;
  for (size_t i = 0; i < 20; i++) send(packets[i]);
  // Without at least one received picture the release below would test nothing.
  ASSERT_FALSE(outs_.empty());
  // The first key frame's parameter sets restart the decoder once; that handle is gone.
  log.clear();
  release_frames();
  // The next send frees the released pictures on the decoding thread and goes on.
  EXPECT_EQ(send(packets[20]), 0);
  EXPECT_FALSE(log.contains("codec ref free:"));
  // Closing ends the context's hold, so the frames received from the last send become the only
  // ones left and their release frees the decoder.
  media_codec_close(ctx_);
  release_frames();
  EXPECT_TRUE(log.contains("codec ref free:"));
  zv_log_set_level(level);
}

// Both clips go through the context, so the change of size passes through its restart on new
// parameter sets. All 5 + 5 pictures must still arrive, in order.
TEST_F(FfDecoder, SizeChangeDeliversEveryFrameWithItsOwnSize) {
  std::string a = fixture("dec_720.mp4",
                          "-f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 5 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 0 -pix_fmt yuv420p");
  std::string b = fixture("dec_1080.mp4",
                          "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 5 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 0 -pix_fmt yuv420p");
  std::vector<Packet> packets = joined_packets(a, b);
  std::vector<std::string> md5s = joined_framemd5(a, b);
  open(ff_h264decoder_entry);
  decode_all(packets);
  ASSERT_EQ(outs_.size(), 10u);
  expect_720p_then_1080p(5, md5s);
  // The context reports the size of the latest pictures, not of the first ones.
  EXPECT_EQ(media_codec_video_get_width(ctx_), 1920);
  EXPECT_EQ(media_codec_video_get_height(ctx_), 1080);
}

// Without a restart one decoding context sees the size change itself: FFmpeg keeps the
// pictures held for reordering and hands them out after its own size became the new one,
// so each picture must be described by its own size or its planes are read past.
TEST_F(FfDecoder, PicturesHeldAcrossASizeChangeKeepTheirOwnSize) {
  std::string a = fixture("dec_720_bf.mp4",
                          "-f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 8 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 2 -g 30 -pix_fmt yuv420p");
  std::string b = fixture("dec_1080.mp4",
                          "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 5 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 0 -pix_fmt yuv420p");
  std::vector<Packet> packets = joined_packets(a, b);
  std::vector<std::string> md5s = joined_framemd5(a, b);
  ASSERT_EQ(md5s.size(), 13u);
  // The first clip's B-frames are what leave pictures waiting when the second clip's size arrives;
  // the 8 + 5 outputs prove that none is lost.
  decode_in_one_context(packets);
  ASSERT_EQ(outs_.size(), 13u);
  expect_720p_then_1080p(8, md5s);
}

// Likewise for the colour description: pictures held when the stream's colour changes keep
// the one they were coded with.
TEST_F(FfDecoder, PicturesHeldAcrossAColourChangeKeepTheirOwnColour) {
  std::string a = fixture("dec_709_bf.mp4",
                          "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 8 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 2 -g 30 -pix_fmt yuv420p "
                          "-colorspace bt709 -color_range tv");
  std::string b = fixture("dec_170m_pc.mp4",
                          "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 5 -c:v libx264 "
                          "-preset ultrafast -threads 1 -bf 0 -pix_fmt yuv420p "
                          "-colorspace smpte170m -color_range pc");
  std::vector<Packet> packets = joined_packets(a, b);
  decode_in_one_context(packets);
  ASSERT_EQ(outs_.size(), 13u);
  for (size_t i = 0; i < outs_.size(); i++) {
    zv_pixel_format f = outs_[i].frame->desc.video.format;
    // Outputs 0 to 7 come from the first clip with limited range (1) and BT.709 (1); 8 to 12 from
    // the second with full range (2) and SMPTE 170M (6).
    EXPECT_EQ(zv_pixel_format_get_color_range(f), i < 8 ? 1u : 2u) << i;
    EXPECT_EQ(zv_pixel_format_get_color_matrix(f), i < 8 ? 1u : 6u) << i;
  }
}

TEST_F(FfDecoder, GrayH264IsLumaOnly) {
  std::string path = fixture("dec_gray.mp4",
                             "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 6 -c:v libx264 "
                             "-preset veryfast -threads 1 -pix_fmt gray");
  // Asking ffmpeg for gray limits its hash to the luma plane, which is all that frame_md5 sees in
  // a luma-only frame.
  std::vector<std::string> md5s = framemd5(path, "gray");
  open(ff_h264decoder_entry);
  decode_all(read_packets(path));
  ASSERT_EQ(outs_.size(), 6u);
  for (size_t i = 0; i < outs_.size(); i++) {
    zv_media_frame* f = outs_[i].frame;
    EXPECT_EQ(zv_pixel_format_get_base(f->desc.video.format), static_cast<uint32_t>(ZV_PIX_FMT_I400));
    EXPECT_EQ(frame_md5(f), md5s[i]) << i;
  }
}

// Colour description of the picture and of the context, from the stream's VUI.
struct ColourCase {
  const char* name;
  const char* args;
  // The same two numbers are expected from the picture's format and from the context. A stream
  // with no colour description expects range 1 and matrix 2.
  uint32_t range, matrix;
};

class FfDecoderColour : public FfDecoder, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(FfDecoderColour, FollowsTheStream) {
  const ColourCase& c = GetParam();
  std::string path = fixture(std::string("dec_colour_") + c.name + ".mp4",
                             std::string("-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 2 "
                                         "-c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuv420p ") + c.args);
  open(ff_h264decoder_entry);
  // Read here because the change line can only be counted when the level lets info messages
  // through.
  uint32_t level = zv_log_get_level();
  carvo_test::BaseLogCapture log;
  decode_all(read_packets(path));
  ASSERT_EQ(outs_.size(), 2u);
  zv_pixel_format f = outs_[0].frame->desc.video.format;
  EXPECT_EQ(zv_pixel_format_get_color_range(f), c.range);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(f), c.matrix);
  EXPECT_EQ(media_codec_video_get_color_range(ctx_), static_cast<int32_t>(c.range));
  EXPECT_EQ(media_codec_video_get_color_matrix(ctx_), static_cast<int32_t>(c.matrix));
  // One change line for the first picture; the second matches it.
  size_t changes = 0;
  // Counts the lines holding both texts; a second one would mean that the unchanged second picture
  // was reported as a change.
  for (const std::string& l : log.lines())
    changes += l.find("' width ") != std::string::npos && l.find(" color_transfer ") != std::string::npos;
  if (level >= ZV_LOG_INFO) {
    EXPECT_EQ(changes, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vui, FfDecoderColour,
    ::testing::Values(ColourCase{"unset", "", 1, 2},
                      ColourCase{"bt709_tv", "-colorspace bt709 -color_range tv", 1, 1},
                      ColourCase{"smpte170m_pc", "-colorspace smpte170m -color_range pc", 2, 6},
                      ColourCase{"bt470bg_tv", "-colorspace bt470bg -color_range tv", 1, 5}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// A PNG file is one whole picture, so its complete contents form a single packet at time 0.
Packet png_packet(const std::string& name, const std::string& filter) {
  std::string path = fixture(name, "-f lavfi -i " + shell_quote(filter) + " -frames:v 1 -c:v png -f image2");
  return Packet{carvo_test::read_file(path), 0};
}

TEST_F(FfDecoder, PngWithAlphaKeepsItsChannelOrder) {
  Packet p = png_packet("dec_alpha.png", "color=c=0x11223380:s=16x8,format=rgba");
  open(ff_png_decoder_entry);
  EXPECT_EQ(send(p), 0);
  ASSERT_EQ(outs_.size(), 1u);
  zv_media_frame* f = outs_[0].frame;
  // The base format is named ABGR although the bytes in memory run red, green, blue, alpha, as the
  // pixel loop checks.
  EXPECT_EQ(zv_pixel_format_get_base(f->desc.video.format), static_cast<uint32_t>(ZV_PIX_FMT_ABGR));
  // A PNG picture depends on no other, so it counts as a key frame.
  EXPECT_EQ(outs_[0].frame_type, 1u);
  zv_frame_buffer buf{};
  ASSERT_EQ(zv_media_frame_map(f, &buf, ZV_FRAME_MAP_READ), 0);
  ASSERT_EQ(buf.planes, 1u);
  ASSERT_EQ(buf.rows[0], 8u);
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 16; x++) {
      // Four bytes per pixel, with rows found through linesize since they may be padded.
      const uint8_t* px = buf.data[0] + y * buf.linesize[0] + 4 * x;
      ASSERT_EQ(px[0], 0x11);
      ASSERT_EQ(px[1], 0x22);
      ASSERT_EQ(px[2], 0x33);
      ASSERT_EQ(px[3], 0x80);
    }
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
}

// Three-byte RGB has no matching base format here, so the picture must be refused with an error
// that names the format, and no frame may come out.
TEST_F(FfDecoder, PictureWithoutABaseFormatIsRefused) {
  Packet p = png_packet("dec_rgb24.png", "color=c=0x112233:s=16x8,format=rgb24");
  open(ff_png_decoder_entry);
  carvo_test::BaseLogCapture log;
  EXPECT_EQ(send(p), MEDIA_CODEC_EFORMAT);
  EXPECT_TRUE(outs_.empty());
  EXPECT_EQ(media_codec_get_error(ctx_), MEDIA_CODEC_EFORMAT);
  EXPECT_NE(std::string(media_codec_get_error_msg(ctx_)).find("unsupported pixel format rgb24"),
            std::string::npos)
      << media_codec_get_error_msg(ctx_);
  // The context goes on: a picture it can describe decodes afterwards.
  Packet good = png_packet("dec_alpha.png", "color=c=0x11223380:s=16x8,format=rgba");
  EXPECT_EQ(send(good), 0);
  EXPECT_EQ(outs_.size(), 1u);
}

TEST_F(FfDecoder, CorruptPacketIsRecordedAndDecodingGoesOn) {
  open(ff_png_decoder_entry);
  // The explicit length covers the 8-byte PNG signature and 16 bytes of text: the packet starts
  // like a PNG but holds no valid chunk.
  EXPECT_NE(send(Packet{std::string("\x89PNG\r\n\x1a\nnot a png at all", 24), 0}), 0);
  EXPECT_NE(media_codec_get_error(ctx_), 0);
  Packet good = png_packet("dec_alpha.png", "color=c=0x11223380:s=16x8,format=rgba");
  // The same context must take a good picture after the failure, without being reopened.
  EXPECT_EQ(send(good), 0);
  EXPECT_EQ(outs_.size(), 1u);
}

TEST_F(FfDecoder, EmptyPacketDoesNotEndTheStream) {
  open(ff_png_decoder_entry);
  // FFmpeg's decoders take an empty packet as the end of input and refuse later ones, so a
  // zero-size packet must not reach them as such. The context asks for more input instead, and the
  // next picture decodes normally.
  zv_media_packet* empty = zv_media_packet_alloc(0);
  EXPECT_EQ(media_codec_send_packet(ctx_, empty, nullptr), MEDIA_CODEC_EAGAIN);
  zv_media_packet_unref(empty);
  EXPECT_EQ(send(png_packet("dec_alpha.png", "color=c=0x11223380:s=16x8,format=rgba")), 0);
  EXPECT_EQ(outs_.size(), 1u);
  EXPECT_EQ(media_codec_get_error(ctx_), 0);
}

// Options are read and written by name on an open context. The log switch can be changed, while
// the counter total_mvx refuses a write and keeps its value of 0.
TEST_F(FfDecoder, PrivateOptions) {
  open(ff_h264decoder_entry);
  EXPECT_EQ(media_codec_get_option_int(ctx_, "log_enabled"), 1);
  EXPECT_EQ(media_codec_get_option_int(ctx_, "total_mbs"), 0);
  EXPECT_EQ(media_codec_set_option_int(ctx_, "log_enabled", 0), 0);
  EXPECT_EQ(media_codec_get_option_int(ctx_, "log_enabled"), 0);
  EXPECT_NE(media_codec_set_option_int(ctx_, "total_mvx", 5), 0);
  EXPECT_EQ(media_codec_get_option_int(ctx_, "total_mvx"), 0);
}

TEST(FfDecoderEntries, AreRegisteredUnderTheirStandardAndProvider) {
  for (const media_codec_entry* e : {&ff_h264decoder_entry, &ff_png_decoder_entry}) {
    int rc = media_codec_register(e);
    EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EEXIST);
    // By now the entry is registered, whether by the call above or by an earlier test, so a repeat
    // must report that it exists.
    EXPECT_EQ(media_codec_register(e), MEDIA_CODEC_EEXIST);
  }
  // The lookup takes a number together with the coding standard, and the name shows which entry
  // was found.
  const media_codec_entry* h = media_codec_find_decoder(2, MEDIA_CODEC_STANDARD_H264);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "ffh264decoder");
  const media_codec_entry* p = media_codec_find_decoder(25, MEDIA_CODEC_STANDARD_PNG);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "png-decoder");
  EXPECT_TRUE(media_codec_entry_is_decoder(p));
}

}  // namespace
