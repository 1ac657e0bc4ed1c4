// File input: opening codes, index mode over hand-made indexes and real content,
// container mode over raw streams and MP4 files, growing inputs, and the input head.
#include "modules/libcarvo/libcarvo_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "modules/libcarvo/common.h"
#include "support/counting_allocator.h"
#include "support/raw_recording.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using carvo_test::PacketSpan;
using carvo_test::make_counted_input;
using carvo_test::TempDir;
using carvo_test::raw_block_bytes;
using carvo_test::raw_header_bytes;
using carvo_test::read_file;
using carvo_test::write_file;

// These serve both as the type asked for and as the answer of get_media_type. The record types in
// an index are a separate numbering: 2 for video, 1 for audio.
constexpr int kVideo = 0;
constexpr int kAudio = 1;

// Ends the input before giving up the reference. Both helpers accept null, so this also works
// after a refused open. Declare it after the TempDir or Recording it reads from: destruction runs
// in reverse, so the input is closed before the folder goes.
struct Input {
  carvo_input* in = nullptr;
  ~Input() {
    carvo_input_end(in);
    carvo_input_close(&in);
  }
};

// Zeroed at the start, so that releasing a packet whose read failed finds no owner to free.
struct Packet {
  carvo_packet p{};
  ~Packet() { carvo_packet_release(&p); }
};

// Reads every packet of one type; returns the final code (-9 at a normal end).
int read_all(carvo_input* in, int type, std::vector<carvo_packet>* meta,
             std::string* payload = nullptr) {
  // The packet lives for one turn of the loop and frees its payload at the end of it, so the bytes
  // are copied out before that. Any code other than 0 ends the loop, a failure as well as the -9,
  // and callers must compare the result.
  for (;;) {
    Packet pkt;
    int64_t pts = -1;
    int r = in->read_packet(in, type, &pkt.p, &pts);
    if (r != 0) return r;
    EXPECT_EQ(pts, pkt.p.pts);
    if (payload) payload->append(reinterpret_cast<char*>(pkt.p.data), pkt.p.size);
    carvo_packet m = pkt.p;
    // The kept copy loses its pointers: the payload is about to be freed, and a second packet
    // naming the same owner could free it twice.
    m.data = nullptr;
    m.owner = nullptr;
    m.free_fn = nullptr;
    meta->push_back(m);
  }
}

// ---- the input head ------------------------------------------------------------------

TEST(CarvoInputHead, LastReleaseDestroysOnce) {
  // Three references to one object, counted down 3, 2, 1, 0. The destroyed counter may move only
  // at the last step, whichever holder takes it.
  std::atomic<int> destroyed{0};
  carvo_input* host = make_counted_input(&destroyed);
  carvo_input* session = carvo_input_ref(host);
  carvo_input* track = carvo_input_ref(host);
  EXPECT_EQ(session, host);
  carvo_input_close(&host);
  EXPECT_EQ(host, nullptr);
  carvo_input_close(&host);  // already null: nothing
  carvo_input_close(&session);
  EXPECT_EQ(destroyed.load(), 0);
  carvo_input_close(&track);
  EXPECT_EQ(destroyed.load(), 1);
  carvo_input_close(nullptr);
  EXPECT_EQ(carvo_input_ref(nullptr), nullptr);
}

TEST(CarvoInputHead, HelpersAreNullSafe) {
  // Lives on the stack and is not closed here, since a close would drop the only reference. The
  // kind is set before the init to show that the init keeps it.
  carvo_input bare;
  bare.kind = 7;
  carvo_input_init(&bare);
  EXPECT_EQ(bare.kind, 7u);
  EXPECT_EQ(bare.refcount, 1u);
  // An input with no operations filled in answers like a null one: -4 for open, 0 for growing, and
  // end and cancel do nothing.
  EXPECT_EQ(carvo_input_open(&bare), -4);
  EXPECT_EQ(carvo_input_open(nullptr), -4);
  EXPECT_EQ(carvo_input_is_growing(&bare), 0);
  EXPECT_EQ(carvo_input_is_growing(nullptr), 0);
  carvo_input_end(&bare);
  carvo_input_cancel(&bare);
  carvo_input_end(nullptr);
  carvo_input_cancel(nullptr);
  EXPECT_EQ(carvo_packet_data(nullptr), nullptr);
  EXPECT_EQ(carvo_packet_size(nullptr), 0u);
  carvo_packet_release(nullptr);
  EXPECT_EQ(carvo_stream_input_open(nullptr, nullptr), 0);
  EXPECT_EQ(carvo_stream_input_write(nullptr, nullptr, 0, 0), 0);
}

// Does two jobs: it counts the calls, and its address is the owner handed to the packet, so
// count_free can tell that it got the right pointer back.
int g_frees = 0;
void count_free(void* owner) {
  EXPECT_EQ(owner, &g_frees);
  g_frees++;
}

// The bytes are on the stack and only the owner goes to free_fn, so the release must not try to
// free the payload pointer itself.
TEST(CarvoPacket, ReleaseFreesTheOwnerAndEmptiesThePacket) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  carvo_packet p{};
  p.pts = p.dts = 90;
  p.flags = CARVO_PACKET_FLAG_KEY;
  EXPECT_EQ(carvo_packet_set(&p, bytes, 4, &g_frees, count_free), 0);
  EXPECT_EQ(carvo_packet_data(&p), bytes);
  EXPECT_EQ(carvo_packet_size(&p), 4u);
  EXPECT_EQ(p.pts, 90);  // set touches only payload and owner
  carvo_packet_release(&p);
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(carvo_packet_data(&p), nullptr);
  EXPECT_EQ(p.pts, 0);
  EXPECT_EQ(p.flags, 0u);
  carvo_packet_release(&p);  // empty: free_fn is gone
  EXPECT_EQ(g_frees, 1);
}

// ---- opening ---------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  const char* content;  // "missing", "empty", "video", nullptr, ""
  // 1 says that the file is whole, 0 that it may still grow.
  int complete;
  // Any result other than 0 must also leave the handle null.
  int result;
};

class FileInputOpenCodes : public ::testing::TestWithParam<OpenCase> {};

// An open that fails must leave nothing allocated, and one that succeeds must give it all back on
// close.
TEST_P(FileInputOpenCodes, GivesTheCode) {
  const OpenCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("empty"), "");
  std::string path;
  const char* arg = c.content;
  // Null and the empty path go through as they are. Other words become paths: "video" is the
  // fixture, "empty" the file made above, and "missing" a name in the folder that nothing creates.
  if (c.content && *c.content) {
    path = std::string(c.content) == "video" ? carvo_test::h264_annexb() : dir.file(c.content);
    arg = path.c_str();
  }
  carvo_test::CountingAllocator counter;
  {
    // The inner block destroys the input before the live count is read; without it a successful
    // open would still hold its memory.
    Input in;
    EXPECT_EQ(carvo_file_input_open(&in.in, arg, nullptr, c.complete), c.result);
    EXPECT_EQ(in.in == nullptr, c.result != 0);
  }
  EXPECT_EQ(counter.live(), 0);
}

// The two cases over the same empty file differ only in the complete flag: a finished file without
// bytes is refused with -15, while a growing one may still get some and opens.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileInputOpenCodes,
    ::testing::Values(OpenCase{"NullPath", nullptr, 1, -6}, OpenCase{"EmptyPath", "", 1, -6},
                      OpenCase{"Missing", "missing", 1, -6},
                      OpenCase{"EmptyComplete", "empty", 1, -15},
                      OpenCase{"EmptyGrowing", "empty", 0, 0},
                      OpenCase{"NoIndex", "video", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileInputOpen, NullHandlePointer) {
  // The path is good here, so the -6 comes from the missing place for the handle.
  EXPECT_EQ(carvo_file_input_open(nullptr, carvo_test::h264_annexb().c_str(), nullptr, 1), -6);
}

// carvo_file_input_open only makes the handle; the streams are known after carvo_input_open. Until
// then the queries give -14, the media type is -1 and a read gives -2, but the size of a complete
// file is already there.
TEST(FileInputOpen, OperationsBeforeOpenReportNotOpen) {
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::h264_annexb().c_str(), nullptr, 1), 0);
  EXPECT_EQ(in.in->kind, 1u);
  AVRational r;
  AVCodecParameters* par = nullptr;
  EXPECT_EQ(in.in->get_time_base(in.in, kVideo, &r), -14);
  EXPECT_EQ(in.in->get_frame_rate(in.in, &r), -14);
  EXPECT_EQ(in.in->get_codec_parameters(in.in, kVideo, &par), -14);
  EXPECT_EQ(in.in->get_media_type(in.in), -1);
  Packet pkt;
  EXPECT_EQ(in.in->read_packet(in.in, kVideo, &pkt.p, nullptr), -2);
  // A file input leaves these operations null, so a caller has to test them before calling.
  EXPECT_EQ(in.in->get_extradata, nullptr);
  EXPECT_EQ(in.in->set_sync_pts_min, nullptr);
  EXPECT_EQ(in.in->set_sync_pts_max, nullptr);
  EXPECT_EQ(in.in->get_size(in.in), static_cast<int64_t>(read_file(carvo_test::h264_annexb()).size()));
}

// ---- container mode ----------------------------------------------------------------------

TEST(FileInputContainer, RawH264GetsMadeUpTimestampsAndKeyFrames) {
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::h264_annexb().c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  EXPECT_EQ(carvo_input_open(in.in), 0);  // a second open is a no-op
  EXPECT_EQ(in.in->get_media_type(in.in), kVideo);
  AVRational fps{0, 0}, tb{0, 0};
  ASSERT_EQ(in.in->get_frame_rate(in.in, &fps), 0);
  EXPECT_EQ(av_q2d(fps), 30.0);
  ASSERT_EQ(in.in->get_time_base(in.in, kVideo, &tb), 0);
  // Asking for the type the file does not provide fails with a different code in each query: -4
  // for the time base, -2 for the parameters.
  EXPECT_EQ(in.in->get_time_base(in.in, kAudio, &tb), -4);
  AVCodecParameters* par = nullptr;
  EXPECT_EQ(in.in->get_codec_parameters(in.in, kAudio, &par), -2);
  std::vector<carvo_packet> pkts;
  EXPECT_EQ(read_all(in.in, kVideo, &pkts), -9);
  ASSERT_EQ(pkts.size(), 60u);
  for (size_t i = 0; i < pkts.size(); i++) {
    // The stream carries no times, so packet i gets i frames of 1/30 s, cut to whole microseconds
    // and then rescaled to the time base. Packet 1 is at 33333.33, cut to 33333 us. Doing the
    // steps in another order could round differently.
    int64_t us = static_cast<int64_t>(static_cast<double>(i) * (1000000.0 / 30.0));
    EXPECT_EQ(pkts[i].pts, av_rescale_q(us, AVRational{1, 1000000}, tb)) << i;
    EXPECT_EQ(pkts[i].dts, pkts[i].pts);
    // The fixture has a key frame every 30 frames, so packets 0 and 30 of the 60 carry the flag.
    EXPECT_EQ((pkts[i].flags & CARVO_PACKET_FLAG_KEY) != 0, i % 30 == 0) << i;
  }
  // The whole content has been consumed.
  EXPECT_EQ(in.in->get_position(in.in), in.in->get_size(in.in));
}

// The rewind comes after the first pass has hit the end, so it must clear the end state as well as
// go back. The bytes are compared too, because equal packet counts alone would not show a shifted
// start.
TEST(FileInputContainer, RewindStartsAgain) {
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::aac_adts().c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  std::vector<carvo_packet> first, second;
  std::string a, b;
  EXPECT_EQ(read_all(in.in, kAudio, &first, &a), -9);
  ASSERT_EQ(in.in->rewind(in.in), 0);
  EXPECT_EQ(read_all(in.in, kAudio, &second, &b), -9);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_TRUE(a == b) << a.size() << " and " << b.size() << " bytes";
}

// An MP4 stores its video units behind length prefixes, with the parameter sets in a record of
// their own form. The test checks that both reach the caller with start codes.
TEST(FileInputContainer, Mp4ProvidesItsFirstTrackWithAnnexBParameters) {
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::mp4_h264_bframes_aac().c_str(), nullptr, 1),
            0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  EXPECT_EQ(in.in->get_media_type(in.in), kVideo);
  AVCodecParameters* par = nullptr;
  ASSERT_EQ(in.in->get_codec_parameters(in.in, kVideo, &par), 0);
  ASSERT_GE(par->extradata_size, 4);
  // The packets are turned into start-code form, so must the parameters be.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(par->extradata), 4), std::string("\0\0\0\1", 4));
  Packet pkt;
  int64_t pts = -1;
  ASSERT_EQ(in.in->read_packet(in.in, kVideo, &pkt.p, &pts), 0);
  ASSERT_GE(pkt.p.size, 4u);
  // The length is given because a literal that begins with a zero byte would otherwise make an
  // empty string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt.p.data), 3), std::string("\0\0\0", 3));
  EXPECT_TRUE(pkt.p.flags & CARVO_PACKET_FLAG_KEY);
  // B-frames keep their presentation offsets.
  std::vector<carvo_packet> rest;
  EXPECT_EQ(read_all(in.in, kVideo, &rest), -9);
  // One packet whose two times differ is enough: if the input copied dts into pts, none would.
  bool reordered = false;
  for (auto& p : rest) reordered |= p.pts != p.dts;
  EXPECT_TRUE(reordered);
}

// The HEVC parameter record has another layout than the H.264 one, so its conversion needs a check
// of its own.
TEST(FileInputContainer, HevcMp4GetsAnnexBParameters) {
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::mp4_hevc().c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  AVCodecParameters* par = nullptr;
  ASSERT_EQ(in.in->get_codec_parameters(in.in, kVideo, &par), 0);
  ASSERT_GE(par->extradata_size, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(par->extradata), 4), std::string("\0\0\0\1", 4));
}

// ---- index mode ------------------------------------------------------------------------

struct Recording {
  // Declared first and so destroyed last; the folder and its files last as long as the paths
  // below.
  TempDir dir;
  std::string content, index;
};

// Video content copied from the fixture with an index made from its packets.
void make_video_recording(Recording& r, uint16_t record_type = 2, const std::string& fixture = "") {
  // An empty name stands for the H.264 fixture.
  std::string src = fixture.empty() ? carvo_test::h264_annexb() : fixture;
  r.content = r.dir.file("video.content");
  r.index = r.dir.file("video.index");
  write_file(r.content, read_file(src));
  // The payload positions and sizes in the index come from the same source as the copied content,
  // so the two files agree byte for byte. Blocks are 1000/30 ms apart.
  write_file(r.index, carvo_test::raw_index_for(carvo_test::packet_spans(src), record_type, 1000.0 / 30));
}

TEST(FileInputIndex, VideoBlocksAreStampedAndMarked) {
  Recording r;
  make_video_recording(r);
  std::vector<PacketSpan> spans = carvo_test::packet_spans(carvo_test::h264_annexb());
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, r.content.c_str(), r.index.c_str(), 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  AVRational tb;
  ASSERT_EQ(in.in->get_time_base(in.in, kVideo, &tb), 0);
  EXPECT_EQ(tb.num, 1);
  // 30000 units a second is 30 for each millisecond of the index.
  EXPECT_EQ(tb.den, 30000);
  std::vector<carvo_packet> pkts;
  std::string payload;
  EXPECT_EQ(read_all(in.in, kVideo, &pkts, &payload), -9);
  ASSERT_EQ(pkts.size(), spans.size());
  EXPECT_TRUE(payload == read_file(r.content)) << payload.size() << " bytes";
  for (size_t i = 0; i < pkts.size(); i++) {
    // The index holds whole milliseconds, so the fraction is cut before scaling. Frame 1 is at 33
    // ms and gets 33 * 30 = 990, not 1000; frame 2 is at 66 ms and gets 1980. The duration does
    // not come from these gaps and stays 1000.
    uint32_t ms = static_cast<uint32_t>(static_cast<double>(i) * (1000.0 / 30));
    EXPECT_EQ(pkts[i].pts, static_cast<int64_t>(ms) * 30) << i;
    EXPECT_EQ(pkts[i].duration, 1000) << i;  // one frame at 30 fps in 1/30000
    EXPECT_EQ((pkts[i].flags & CARVO_PACKET_FLAG_KEY) != 0, spans[i].key) << i;
  }
}

// The index blocks are made as for H.264, so the input has to see from the content that it is HEVC
// to set the key flags. They are compared with the flags found in the fixture itself.
TEST(FileInputIndex, HevcKeyFramesAreTheIrapPictures) {
  Recording r;
  make_video_recording(r, 2, carvo_test::hevc_annexb());
  std::vector<PacketSpan> spans = carvo_test::packet_spans(carvo_test::hevc_annexb());
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, r.content.c_str(), r.index.c_str(), 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  std::vector<carvo_packet> pkts;
  EXPECT_EQ(read_all(in.in, kVideo, &pkts), -9);
  ASSERT_EQ(pkts.size(), spans.size());
  int keys = 0;
  for (size_t i = 0; i < pkts.size(); i++) {
    bool key = (pkts[i].flags & CARVO_PACKET_FLAG_KEY) != 0;
    EXPECT_EQ(key, spans[i].key) << i;
    keys += key;
  }
  // Keeps the test from passing on a stream where only the first picture is a key frame.
  EXPECT_GE(keys, 2);
}

TEST(FileInputIndex, AudioBlocksGetOneFrameOfDuration) {
  TempDir dir;
  std::string src = carvo_test::aac_adts();
  std::string content = dir.file("audio.content"), index = dir.file("audio.index");
  write_file(content, read_file(src));
  std::vector<PacketSpan> spans = carvo_test::packet_spans(src);
  // Record type 1 is audio. An AAC frame of 1024 samples at 48 kHz lasts 21.33 ms, which is the
  // step between blocks.
  write_file(index, carvo_test::raw_index_for(spans, 1, 1024 * 1000.0 / 48000));
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, content.c_str(), index.c_str(), 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  EXPECT_EQ(in.in->get_media_type(in.in), kAudio);
  AVRational tb;
  ASSERT_EQ(in.in->get_time_base(in.in, kAudio, &tb), 0);
  std::vector<carvo_packet> pkts;
  std::string payload;
  EXPECT_EQ(read_all(in.in, kAudio, &pkts, &payload), -9);
  ASSERT_EQ(pkts.size(), spans.size());
  EXPECT_TRUE(payload == read_file(content)) << payload.size() << " bytes";
  // The duration comes from the 1024 samples and not from the index, whose whole milliseconds
  // would give 21 or 22. These two lines need a fixture of at least 11 frames.
  EXPECT_EQ(pkts[1].duration, av_rescale_q(1024, AVRational{1, 48000}, tb));
  EXPECT_EQ(pkts[10].pts, av_rescale_q(213, AVRational{1, 1000}, tb));  // 10 frames = 213 ms
  // Rewinding reads the same blocks again.
  ASSERT_EQ(in.in->rewind(in.in), 0);
  std::vector<carvo_packet> again;
  EXPECT_EQ(read_all(in.in, kAudio, &again), -9);
  EXPECT_EQ(again.size(), pkts.size());
}

// Tiny recordings: a few blocks over the real video content, with one thing changed.
struct IndexCase {
  const char* name;
  // Builds the index from the spans of the fixture, so the cases hold no fixed offsets. A plain
  // function pointer is enough, as the lambdas capture nothing.
  std::string (*index)(const std::vector<PacketSpan>& spans);
  int open_result;
  // Not looked at when open_result is a failure; the 0 there only fills the place.
  int first_read;  // result of the first read when the open succeeds
};

// Index blocks for the first n spans, or for all of them if there are fewer, stamped 33 ms apart:
// 0, 33, 66. A block_size above 18 makes each block longer than its known fields.
std::string blocks(const std::vector<PacketSpan>& spans, size_t n, uint16_t block_size = 18) {
  std::string out;
  for (size_t i = 0; i < n && i < spans.size(); i++)
    out += raw_block_bytes(static_cast<uint32_t>(spans[i].size),
                           static_cast<uint64_t>(spans[i].pos), static_cast<uint32_t>(i * 33),
                           block_size);
  return out;
}

// The code shows when a fault is found. A bad header (-7) or a record type that does not fit the
// content (-13) stops the open. A bad block lets the open succeed and fails the read that reaches
// it (-12). Another version, longer headers or blocks and an unknown record type are accepted, and
// the first packets must still come out with the right sizes.
const IndexCase kIndexCases[] = {
    {"BadMagic", [](const auto& s) { return raw_header_bytes(2, 18, 1237, "zmrx") + blocks(s, 3); },
     -7, 0},
    {"ShortHeader", [](const auto&) { return raw_header_bytes(2).substr(0, 10); }, -7, 0},
    {"HeaderSizeTooSmall",
     [](const auto& s) {
       std::string h = raw_header_bytes(2);
       // Overwrites one byte inside the header with 10; the blocks after it stay good, so the -7
       // can only come from the header.
       h[4] = 10;
       return h + blocks(s, 3);
     },
     -7, 0},
    {"OtherVersion", [](const auto& s) { return raw_header_bytes(2, 18, 1236) + blocks(s, 3); }, 0,
     0},
    {"LongerHeader", [](const auto& s) { return raw_header_bytes(2, 24) + blocks(s, 3); }, 0, 0},
    {"LongerBlocks", [](const auto& s) { return raw_header_bytes(2) + blocks(s, 3, 26); }, 0, 0},
    {"AudioTypeOverVideo", [](const auto& s) { return raw_header_bytes(1) + blocks(s, 3); }, -13,
     0},
    {"ZeroDataSize",
     [](const auto&) { return raw_header_bytes(2) + raw_block_bytes(0, 0, 0); }, 0, -12},
    {"OversizedBlock",
     [](const auto&) { return raw_header_bytes(2) + raw_block_bytes(0x7FFFFFFF, 0, 0); }, 0, -12},
    {"BlockPastTheContent",
     [](const auto& s) {
       // Points at the end of the last span, where a finished file has no 16 bytes left to read.
       return raw_header_bytes(2) + raw_block_bytes(16, static_cast<uint64_t>(s.back().pos + s.back().size), 0);
     },
     0, -12},
    {"UnknownTypeReadsAsContainer",
     [](const auto& s) { return raw_header_bytes(7) + blocks(s, 3); }, 0, 0},
};

class FileInputIndexCodes : public ::testing::TestWithParam<IndexCase> {};

// Runs each index over the same content. The first call succeeds even for a broken index, because
// the index is judged only by carvo_input_open.
TEST_P(FileInputIndexCodes, GivesTheCode) {
  const IndexCase& c = GetParam();
  TempDir dir;
  std::string src = carvo_test::h264_annexb();
  std::vector<PacketSpan> spans = carvo_test::packet_spans(src);
  std::string content = dir.file("video.content"), index = dir.file("video.index");
  write_file(content, read_file(src));
  write_file(index, c.index(spans));
  carvo_test::CountingAllocator counter;
  {
    Input in;
    ASSERT_EQ(carvo_file_input_open(&in.in, content.c_str(), index.c_str(), 1), 0);
    EXPECT_EQ(carvo_input_open(in.in), c.open_result);
    if (c.open_result == 0) {
      Packet pkt;
      int64_t pts = -1;
      int r = in.in->read_packet(in.in, kVideo, &pkt.p, &pts);
      EXPECT_EQ(r, c.first_read);
      // Holds after a failed read as well: the pts output must agree with the packet, so the -1
      // put in above may remain only if the packet says the same.
      EXPECT_EQ(pts, pkt.p.pts);
      if (r == 0) {
        EXPECT_EQ(pkt.p.size, static_cast<uint32_t>(spans[0].size));
        EXPECT_TRUE(pkt.p.flags & CARVO_PACKET_FLAG_KEY);
        // The second read proves the step from block to block. With blocks of 26 bytes a fixed
        // step of 18 would land inside the first one and give a wrong size. It also passes null
        // for the pts, which is allowed.
        Packet second;
        ASSERT_EQ(in.in->read_packet(in.in, kVideo, &second.p, nullptr), 0);
        EXPECT_EQ(second.p.size, static_cast<uint32_t>(spans[1].size));
      }
    }
  }
  EXPECT_EQ(counter.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileInputIndexCodes, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An index path that names no file is no error: the open goes on as if none had been given.
TEST(FileInputIndex, MissingIndexFileMeansContainerMode) {
  TempDir dir;
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, carvo_test::h264_annexb().c_str(),
                                  dir.file("absent.index").c_str(), 1),
            0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  AVRational tb;
  ASSERT_EQ(in.in->get_time_base(in.in, kVideo, &tb), 0);
  EXPECT_NE(tb.den, 30000);  // the demuxer's own base, not the index one
}

// ---- growing inputs ----------------------------------------------------------------------

TEST(FileInputComplete, RefusedSizesAndOtherKinds) {
  TempDir dir;
  write_file(dir.file("g"), read_file(carvo_test::h264_annexb()));
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, dir.file("g").c_str(), nullptr, 0), 0);
  EXPECT_EQ(carvo_input_is_growing(in.in), 1);
  // While the file grows its size is not known and is reported as -1; completing it fixes the
  // size.
  EXPECT_EQ(in.in->get_size(in.in), -1);
  EXPECT_EQ(carvo_file_input_complete(nullptr, 10, 10), -6);
  // A refused size must change nothing, which is why the input is asked again whether it is still
  // growing.
  EXPECT_EQ(carvo_file_input_complete(in.in, 0, 0), -6);
  EXPECT_EQ(carvo_input_is_growing(in.in), 1);
  carvo_input other;
  carvo_input_init(&other);
  // Only the kind tells the call that this is no file input, and it has to check that before
  // touching any state of its own. The object is on the stack and is not closed.
  other.kind = CARVO_INPUT_KIND_TRANSCODER;
  EXPECT_EQ(carvo_file_input_complete(&other, 10, 10), -8);
  int64_t size = static_cast<int64_t>(read_file(dir.file("g")).size());
  EXPECT_EQ(carvo_file_input_complete(in.in, size, 0), 0);
  EXPECT_EQ(carvo_input_is_growing(in.in), 0);
  EXPECT_EQ(in.in->get_size(in.in), size);
}

// Opens and closes the file for each piece, since the close flushes the buffered bytes to where
// the reader can see them. A failed ASSERT here leaves only this function, not the calling test.
void append(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// A growing raw stream written in pieces: FFmpeg must see every byte in order, also
// where a demuxer asks for the size (which a growing file cannot give).
struct GrowingCase {
  const char* name;
  // A function and not a path, so the fixture is asked for when the test runs and not when the
  // cases are registered.
  std::string (*source)();
  int type;
};

class FileInputGrowingContainer : public ::testing::TestWithParam<GrowingCase> {};

TEST_P(FileInputGrowingContainer, ReadsEveryPacketOfAGrowingStream) {
  const GrowingCase& c = GetParam();
  TempDir dir;
  std::string src = c.source();
  std::string data = read_file(src);
  std::string path = dir.file("growing");
  // Pieces larger than FFmpeg's 64 KiB reads, so that it opens the stream while it grows.
  const size_t piece = data.size() / 4 + 1;
  write_file(path, data.substr(0, piece));
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, path.c_str(), nullptr, 0), 0);
  std::thread writer([&] {
    for (size_t off = piece; off < data.size(); off += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      append(path, data.substr(off, piece));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must follow the last append, because it fixes the final size. Until then the reader at the
    // end of the file waits for more instead of ending.
    EXPECT_EQ(carvo_file_input_complete(in.in, static_cast<int64_t>(data.size()), 0), 0);
  });
  int open = carvo_input_open(in.in);
  std::vector<carvo_packet> pkts;
  std::string payload;
  // A failed open puts its own code into end and skips the read, so that the writer is still
  // joined below before anything is judged.
  int end = open == 0 ? read_all(in.in, c.type, &pkts, &payload) : open;
  // The writer uses the input and the local strings, so it has to finish before they go out of
  // scope; destroying a thread that was not joined would end the program.
  writer.join();
  EXPECT_EQ(open, 0);
  EXPECT_EQ(end, -9);
  // The pauses must not split or join packets: the count is the one found in the finished fixture.
  EXPECT_EQ(pkts.size(), carvo_test::packet_spans(src).size());
  if (c.type == kAudio) {
    // ADTS frames back to back, nothing lost (compared whole: a dump would be unreadable).
    EXPECT_TRUE(payload == data) << payload.size() << " of " << data.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileInputGrowingContainer,
                         ::testing::Values(GrowingCase{"H264", carvo_test::h264_annexb_12s, kVideo},
                                           GrowingCase{"Adts", carvo_test::aac_adts_12s, kAudio}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel while a payload read waits for content ends the track (-9), it is not a failure.
TEST(FileInputGrowing, CancelDuringAPayloadReadIsTheEndOfData) {
  TempDir dir;
  std::string src = carvo_test::h264_annexb();
  std::vector<PacketSpan> spans = carvo_test::packet_spans(src);
  // Enough stream for FFmpeg's probing; the index names two payloads that are there and a
  // third that the recorder has not written yet.
  std::string data = read_file(src) + read_file(src) + read_file(src);
  std::string content = dir.file("video.content"), index = dir.file("video.index");
  // The input is opened as growing below, so a block past the end means waiting here, where a
  // complete file would give -12.
  write_file(content, data);
  write_file(index, raw_header_bytes(2) + blocks(spans, 2) +
                        raw_block_bytes(100, static_cast<uint64_t>(data.size()) + 50, 66));
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, content.c_str(), index.c_str(), 0), 0);
  std::promise<int> result;
  // Set once the open has returned, also when it failed, so the main thread does not wait in vain.
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    int r = carvo_input_open(in.in);
    opened = true;
    if (r != 0) {
      // Failures are moved away from the expected -9: an open that gives -7 reports 93, and a read
      // that ends after three packets reports 203.
      result.set_value(100 + r);
      return;
    }
    std::vector<carvo_packet> pkts;
    r = read_all(in.in, kVideo, &pkts);
    result.set_value(pkts.size() == 2 ? r : 200 + static_cast<int>(pkts.size()));
  });
  // Waits up to 5 s for the open. The half second after it lets the reader take the two payloads
  // and block on the third; a cancel that came earlier would end the track with fewer packets and
  // report 200 or 201.
  for (int i = 0; i < 100 && !opened; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  carvo_input_cancel(in.in);
  // Both ways out of the reader set the promise, so the get below cannot block after the join.
  reader.join();
  EXPECT_EQ(result.get_future().get(), -9);
}

// ---- shared helpers --------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // True only if an IDR slice comes before any other slice; one that follows another slice does
  // not count.
  bool key;
};

class H264IdrTest : public ::testing::TestWithParam<KeyCase> {};

// The low five bits of the byte after a start code give the unit type: 0x65 is 5, an IDR slice,
// and 0x41 is 1, another slice. Types 7 and 8 (0x67, 0x68) are parameter sets and are passed over.
// Both start code lengths count, and data without one gives false.
TEST_P(H264IdrTest, IdrBeforeAnyOtherSlice) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(carvo_h264_has_idr(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264IdrTest,
    ::testing::Values(
        KeyCase{"SpsPpsIdr", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},
        KeyCase{"NonIdrFirst", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x65, 0x88}, false},
        KeyCase{"OnlyNonIdr", {0, 0, 1, 0x41, 0x9A, 0x10}, false},
        KeyCase{"ThreeByteStartCode", {0, 0, 1, 0x65, 0x88, 0x80}, true},
        KeyCase{"NoStartCode", {0x65, 0x88, 0x80, 0x11}, false},
        KeyCase{"TooShort", {0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrefixCase {
  const char* name;
  std::vector<uint8_t> in, out;
};

class LengthPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(LengthPrefixTest, TurnsWholePrefixesIntoStartCodes) {
  // Taken by value, because the conversion works in place and the parameter itself is const.
  PrefixCase c = GetParam();
  carvo_length_prefix_to_start_code(c.in.data(), static_cast<uint32_t>(c.in.size()));
  EXPECT_EQ(c.in, c.out);
}

// Each prefix is replaced by 0 0 0 1 and its length leads to the next. In BigEndian the 2 at
// offset 0 leads to offset 6. The little-endian 2 0 0 0 would be far too long if read the other
// way. A length of 9 with two bytes left fits neither way, so the data stays as it was. In
// TrailingBytes a length of 1 already looks like a start code, and the two bytes left over are too
// few for a prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, LengthPrefixTest,
    ::testing::Values(
        PrefixCase{"BigEndian",
                   {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41},
                   {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
        PrefixCase{"LittleEndian",
                   {2, 0, 0, 0, 0x65, 0x88, 1, 0, 0, 0, 0x41},
                   {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
        PrefixCase{"PrefixRunsPastTheEnd", {0, 0, 0, 9, 0x65, 0x88}, {0, 0, 0, 9, 0x65, 0x88}},
        PrefixCase{"TrailingBytes",
                   {0, 0, 0, 1, 0x65, 0x88, 0x99},
                   {0, 0, 0, 1, 0x65, 0x88, 0x99}},
        PrefixCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
