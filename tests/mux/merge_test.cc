#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/zv_file.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_session.h"
#include "support/connect_watch.h"
#include "support/counting_allocator.h"
#include "support/test_util.h"

using namespace carvo_test;
namespace fs = std::filesystem;

namespace {

// Both recordings come from one encoder set-up (B-frames, 30 fps), so the second half
// decodes with the first file's parameter sets; they differ in the video track's
// timescale (15360 against 600, which the muxer raises) and in their audio channels.
const char kVideo[] =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
    "-c:v libx264 -preset ultrafast -bf 2 -g 30 -pix_fmt yuv420p -c:a aac -shortest ";

std::string bframes_stereo() { return fixture("merge_bframes_stereo.mp4", std::string(kVideo) + "-ac 2"); }
std::string ts600_mono() {
  return fixture("merge_ts600_mono.mp4", std::string(kVideo) + "-ac 1 -video_track_timescale 600");
}
// A subtitle track beside video and audio.
std::string with_subtitles() {
  std::string srt = std::string(CARVO_TEST_TMP) + "/fixtures/merge_sub.srt";
  fs::create_directories(fs::path(srt).parent_path());
  if (!file_exists(srt)) {
    // Written aside and renamed, so a test process running beside this one never reads
    // half of it.
    const std::string part = srt + "." + std::to_string(getpid());
    write_file(part, "1\n00:00:00,000 --> 00:00:01,000\nfirst\n\n2\n00:00:01,000 --> 00:00:02,000\nsecond\n");
    fs::rename(part, srt);
  }
  return fixture("merge_sub.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=sample_rate=48000 -i " +
                     shell_quote(srt) +
                     " -t 2 -c:v libx264 -preset ultrafast -bf 2 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 "
                     "-c:s mov_text");
}

int64_t num(const Props& p, const std::string& key) { return std::stoll(p.at(key)); }
double real(const Props& p, const std::string& key) { return std::stod(p.at(key)); }

const Props* stream_of(const std::vector<Props>& streams, const std::string& type) {
  for (const auto& s : streams) {
    if (s.at("codec_type") == type) return &s;
  }
  return nullptr;
}

// Frame duration at 30 fps in a "1/N" time base.
int64_t frame_ticks(const std::string& time_base) {
  return std::stoll(time_base.substr(time_base.find('/') + 1)) / 30;
}

void expect_dts_strictly_increasing(const std::vector<Props>& pkts, const char* what) {
  for (size_t i = 1; i < pkts.size(); i++) {
    ASSERT_GT(num(pkts[i], "dts"), num(pkts[i - 1], "dts")) << what << " packet " << i;
  }
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct MergeCase {
  const char* name;
  std::string (*first)();
  std::string (*second)();
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeOrder : public ::testing::TestWithParam<MergeCase> {};

// Two MP4s become one whose halves follow each other: every frame and every audio packet
// present, decode order strictly increasing, the second half one frame after the first.
TEST_P(MergeOrder, SecondFollowsFirst) {
  const std::string a = GetParam().first(), b = GetParam().second();
  TempDir dir;
  const std::string out = dir.file("merged.mp4");
  ASSERT_EQ(carvo_merge(a.c_str(), b.c_str(), out.c_str()), 0);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"merged.mp4"});

  const auto sa = probe_streams(a), sb = probe_streams(b), so = probe_streams(out);
  ASSERT_EQ(so.size(), 2u);
  const Props *va = stream_of(sa, "video"), *vo = stream_of(so, "video");
  const Props *aa = stream_of(sa, "audio"), *ab = stream_of(sb, "audio"), *ao = stream_of(so, "audio");
  ASSERT_TRUE(va && vo && aa && ab && ao);
  EXPECT_EQ(vo->at("codec_name"), "h264");
  EXPECT_EQ(num(*vo, "nb_read_packets"), num(*va, "nb_read_packets") + num(*stream_of(sb, "video"), "nb_read_packets"));

  const double total = real(probe_format(a), "duration") + real(probe_format(b), "duration");
  EXPECT_NEAR(real(probe_format(out), "duration"), total, 0.1);

  const auto vpk = probe_packets(out, "v:0");
  expect_dts_strictly_increasing(vpk, "video");
  const auto apk = probe_packets(out, "a:0");
  expect_dts_strictly_increasing(apk, "audio");
  // The second file's hidden encoder priming is the only audio left out.
  int64_t priming = 0;
  for (const auto& p : probe_packets(b, "a:0")) priming += p.at("flags").find('D') != std::string::npos;
  EXPECT_EQ(static_cast<int64_t>(apk.size()), num(*aa, "nb_read_packets") + num(*ab, "nb_read_packets") - priming);

  std::vector<int64_t> pts;
  for (const auto& p : vpk) pts.push_back(num(p, "pts"));
  std::sort(pts.begin(), pts.end());
  const size_t n1 = static_cast<size_t>(num(*va, "nb_read_packets"));
  ASSERT_GT(pts.size(), n1);
  EXPECT_EQ(pts[n1] - pts[n1 - 1], frame_ticks(vo->at("time_base")));

  EXPECT_EQ(decode_errors(out), "");
  EXPECT_TRUE(is_faststart(out));
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeOrder,
    ::testing::Values(MergeCase{"BframesThenTimescale600", bframes_stereo, ts600_mono},
                      MergeCase{"Timescale600ThenBframes", ts600_mono, bframes_stereo},
                      MergeCase{"SameFileTwice", bframes_stereo, bframes_stereo}),
    [](const auto& info) { return std::string(info.param.name); });

// The first file's subtitles are kept; the second file's are dropped.
TEST(Merge, SubtitlesOfTheFirstFileOnly) {
  const std::string s = with_subtitles();
  TempDir dir;
  const std::string out = dir.file("merged.mp4");
  ASSERT_EQ(carvo_merge(s.c_str(), s.c_str(), out.c_str()), 0);
  const auto in = probe_streams(s), so = probe_streams(out);
  ASSERT_EQ(so.size(), 3u);
  const Props* sub = stream_of(so, "subtitle");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->at("nb_read_packets"), stream_of(in, "subtitle")->at("nb_read_packets"));
  EXPECT_EQ(num(*stream_of(so, "video"), "nb_read_packets"), 2 * num(*stream_of(in, "video"), "nb_read_packets"));
  EXPECT_EQ(decode_errors(out), "");
}

struct ArgCase {
  const char* name;
  bool first, second;  // given
  const char* first_path;   // overrides the fixture when set
  const char* second_path;
  const char* output;       // relative to the test folder; null for a null argument
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class MergeArguments : public ::testing::TestWithParam<ArgCase> {};

// Missing or empty arguments and missing files are refused before anything is written.
TEST_P(MergeArguments, RefusedWithoutTouchingTheOutput) {
  const ArgCase& c = GetParam();
  const std::string a = bframes_stereo();
  TempDir dir;
  std::string first = c.first_path ? dir.file(c.first_path) : a;
  std::string second = c.second_path ? dir.file(c.second_path) : a;
  std::string out = c.output ? (c.output[0] ? dir.file(c.output) : std::string()) : std::string();
  EXPECT_EQ(carvo_merge(c.first ? first.c_str() : nullptr, c.second ? second.c_str() : nullptr,
                        c.output ? out.c_str() : nullptr),
            -6);
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeArguments,
    ::testing::Values(ArgCase{"NullFirst", false, true, nullptr, nullptr, "o.mp4"},
                      ArgCase{"NullSecond", true, false, nullptr, nullptr, "o.mp4"},
                      ArgCase{"NullOutput", true, true, nullptr, nullptr, nullptr},
                      ArgCase{"EmptyOutput", true, true, nullptr, nullptr, ""},
                      ArgCase{"MissingFirst", true, true, "none1.mp4", nullptr, "o.mp4"},
                      ArgCase{"MissingSecond", true, true, nullptr, "none2.mp4", "o.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadInputCase {
  const char* name;
  bool bad_first;  // else the second file is the bad one
  std::string (*bad)();
  int code;
};
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class MergeBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Inputs that cannot be merged fail with their code, leave no temporary file and keep
// an existing output as it was.
TEST_P(MergeBadInput, FailsAndKeepsTheOutput) {
  const BadInputCase& c = GetParam();
  TempDir dir;
  const std::string good = bframes_stereo();
  std::string bad = c.bad ? c.bad() : dir.file("notes.txt");
  if (!c.bad) write_file(bad, "not a media file\n");
  const std::string out = dir.file("o.mp4");
  write_file(out, "previous output");
  const std::string first = c.bad_first ? bad : good, second = c.bad_first ? good : bad;
  EXPECT_EQ(carvo_merge(first.c_str(), second.c_str(), out.c_str()), c.code);
  EXPECT_EQ(read_file(out), "previous output");
  EXPECT_FALSE(file_exists(out + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Merge, MergeBadInput,
                         ::testing::Values(BadInputCase{"TextFirst", true, nullptr, -5},
                                           BadInputCase{"TextSecond", false, nullptr, -5},
                                           // The first must be MP4; a raw stream is refused.
                                           BadInputCase{"RawFirst", true, h264_annexb, -5},
                                           // HEVC packets cannot go into the H.264 track.
                                           BadInputCase{"OtherCodecSecond", false, mp4_hevc, -2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second file's format is probed, yet a playlist in its place cannot make the
// merge reach the network.
TEST(Merge, PlaylistAsSecondFileDoesNotReachTheNetwork) {
  ConnectWatch watch;
  ASSERT_GT(watch.port(), 0);
  const std::string a = bframes_stereo();
  TempDir dir;
  const std::string list = dir.file("list.m3u8");
  write_file(list, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:" +
                       std::to_string(watch.port()) + "/seg.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(carvo_merge(a.c_str(), list.c_str(), dir.file("o.mp4").c_str()), -5);
  EXPECT_FALSE(watch.connected());
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"list.m3u8"});
}

TEST(Merge, OutputFolderMissing) {
  const std::string a = bframes_stereo();
  TempDir dir;
  const std::string out = dir.file("no/such/folder/o.mp4");
  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), -2);
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// The replacement's failures are reached through the file-system seam.
struct FsFaults {
  static std::string fail_from;  // a rename from this path fails
  static std::string fail_to;    // a rename to this path fails
  static int rename(const char* from, const char* to) {
    if ((!fail_from.empty() && fail_from == from) || (!fail_to.empty() && fail_to == to)) {
      errno = EBUSY;
      return EBUSY;
    }
    return zv_rename(from, to);
  }
  FsFaults() { carvo_fs_set_hooks(&FsFaults::rename, nullptr); }
  ~FsFaults() {
    carvo_fs_set_hooks(nullptr, nullptr);
    fail_from.clear();
    fail_to.clear();
  }
};
std::string FsFaults::fail_from;
std::string FsFaults::fail_to;

// An existing output is replaced, and neither the temporary file nor the backup stays.
TEST(MergeReplace, ExistingOutputIsReplaced) {
  const std::string a = bframes_stereo(), b = ts600_mono();
  TempDir dir;
  const std::string out = dir.file("o.mp4");
  write_file(out, "previous output");
  ASSERT_EQ(carvo_merge(a.c_str(), b.c_str(), out.c_str()), 0);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"o.mp4"});
  EXPECT_EQ(probe_streams(out).size(), 2u);
  EXPECT_EQ(decode_errors(out), "");
}

// When the new file cannot take the output's name, the old output comes back under it
// and the merged file stays beside it as the temporary file.
TEST(MergeReplace, FailedSecondRenameRestoresTheOutput) {
  const std::string a = bframes_stereo();
  TempDir dir;
  const std::string out = dir.file("o.mp4");
  write_file(out, "previous output");
  FsFaults faults;
  FsFaults::fail_from = out + ".tmp";
  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), -2);
  EXPECT_EQ(read_file(out), "previous output");
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"o.mp4", "o.mp4.tmp"}));
  EXPECT_EQ(probe_streams(out + ".tmp").size(), 2u);
}

// The output cannot be moved aside: an identical output counts as done, a different one
// is kept and so is the merged temporary file.
TEST(MergeReplace, OutputThatCannotBeMovedAside) {
  const std::string a = bframes_stereo();
  TempDir dir;
  const std::string out = dir.file("o.mp4");
  ASSERT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), 0);
  ASSERT_EQ(probe_streams(out).size(), 2u);
  const std::string merged = read_file(out);
  FsFaults faults;
  FsFaults::fail_from = out;

  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), 0);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"o.mp4"});
  EXPECT_EQ(read_file(out), merged);

  write_file(out, "different output");
  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), -2);
  EXPECT_EQ(read_file(out), "different output");
  EXPECT_EQ(read_file(out + ".tmp"), merged);
}

// What the host is told about a refused call, through the logger it opened.
std::vector<std::string> g_lines;
void collect(void*, uint32_t level, const char*, uint32_t, const char* text, uint32_t length) {
  if (level <= 2) g_lines.emplace_back(text, length);
}

TEST(Merge, MissingFileIsNamedInTheLog) {
  TempDir dir;
  const std::string missing = dir.file("gone.mp4"), a = bframes_stereo();
  g_lines.clear();
  ASSERT_EQ(carvo_default_logger_open_with_callback(collect, nullptr, 0), 0);
  EXPECT_EQ(carvo_merge(missing.c_str(), a.c_str(), dir.file("o.mp4").c_str()), -6);
  EXPECT_EQ(carvo_merge(a.c_str(), missing.c_str(), dir.file("o.mp4").c_str()), -6);
  carvo_default_logger_close();
  std::vector<std::string> want = {"file1 '" + missing + "' not exists\n", "file2 '" + missing + "' not exists\n"};
  std::vector<std::string> got;
  for (const auto& l : g_lines) {
    if (l.find("not exists") != std::string::npos) got.push_back(l);
  }
  EXPECT_EQ(got, want);
}

// Every block the merge takes from the library allocator is given back, on success and
// on failure.
TEST(Merge, NoLeaks) {
  const std::string a = bframes_stereo();
  TempDir dir;
  CountingAllocator counting;
  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), dir.file("o.mp4").c_str()), 0);
  EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), dir.file("no/o.mp4").c_str()), -2);
  EXPECT_GT(counting.total(), 0);
  EXPECT_EQ(counting.live(), 0);
  EXPECT_EQ(probe_streams(dir.file("o.mp4")).size(), 2u);
}

}  // namespace
