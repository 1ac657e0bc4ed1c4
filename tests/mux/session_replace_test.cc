// The end of a run: the near-end rule, the read-back check of the temporary file and the
// replacement of the output that never loses an existing file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_file.h"
#include "base/zv_string.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

std::function<int(const char*, const char*)> g_rename;

int rename_hook(const char* from, const char* to) { return g_rename(from, to); }

// Installs a rename that fails (with err) whenever pick says so, else renames for real.
struct RenameSeam {
  explicit RenameSeam(std::function<int(const char*, const char*)> fn) {
    g_rename = std::move(fn);
    carvo_fs_set_hooks(rename_hook, nullptr);
  }
  ~RenameSeam() {
    carvo_fs_set_hooks(nullptr, nullptr);
    g_rename = nullptr;
  }
};

int fail_with(int err) {
  errno = err;
  return err;
}

// A session record with only its paths, for the end-of-run routines.
struct PathSession {
  carvo_session s;
  explicit PathSession(const std::string& out) {
    s.output_path = zv_string_new(out.c_str());
    s.temp_path = zv_string_new_format("%s.tmp", out.c_str());
  }
  ~PathSession() {
    zv_string_free(s.output_path);
    zv_string_free(s.temp_path);
  }
};

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ReplaceCase {
  const char* name;
  bool out_exists;
  bool same_bytes;      // the existing output already holds the new bytes
  const char* fail_on;  // rename that fails: "none", "out" (moving aside), "tmp", "any"
  int err;
  bool backup_taken;    // a file already sits at the backup name
  int want;
  const char* out_holds;  // "new", "old", "none"
  bool tmp_kept;
};

class SessionReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(SessionReplace, KeepsEveryFile) {
  const ReplaceCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  const std::string tmp = out + ".tmp";
  write_file(tmp, "new bytes");
  if (c.out_exists) write_file(out, c.same_bytes ? "new bytes" : "old bytes");
  std::string backup;
  const std::string fail_on = c.fail_on;
  RenameSeam seam([&](const char* from, const char* to) {
    const std::string f = from;
    if (f == out) backup = to;
    if (f == out && c.backup_taken) write_file(to, "someone else's file");
    const bool fail = fail_on == "any" || (fail_on == "out" && f == out) || (fail_on == "tmp" && f == tmp);
    if (fail) return fail_with(c.err);
    return zv_rename(from, to);
  });
  PathSession ps(out);
  EXPECT_EQ(carvo_finalize_output(&ps.s), c.want);
  const std::string holds = c.out_holds;
  if (holds == "none") {
    EXPECT_FALSE(file_exists(out));
  } else {
    EXPECT_EQ(read_file(out), holds == "new" ? "new bytes" : "old bytes");
  }
  EXPECT_EQ(file_exists(tmp), c.tmp_kept);
  if (c.backup_taken) {
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(read_file(backup), "someone else's file");
  } else {
    // Whatever happened, no backup copy is left behind next to the output.
    for (const auto& n : entries(dir)) EXPECT_TRUE(n == "out.mp4" || n == "out.mp4.tmp") << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReplace,
    ::testing::Values(
        ReplaceCase{"OutputAbsent", false, false, "none", 0, false, 0, "new", false},
        ReplaceCase{"OutputAbsentAccessDenied", false, false, "any", EACCES, false, -17, "none", true},
        ReplaceCase{"OutputAbsentOtherFailure", false, false, "any", EIO, false, -2, "none", true},
        ReplaceCase{"OutputReplaced", true, false, "none", 0, false, 0, "new", false},
        ReplaceCase{"OutputCannotBeMovedAside", true, false, "out", EBUSY, false, -2, "old", true},
        ReplaceCase{"OutputCannotBeMovedAsideButIsTheSame", true, true, "out", EBUSY, false, 0, "new", false},
        ReplaceCase{"SecondRenameDeniedPutsTheOldOutputBack", true, false, "tmp", EACCES, false, -17, "old", true},
        ReplaceCase{"SecondRenameFailsPutsTheOldOutputBack", true, false, "tmp", EIO, false, -2, "old", true},
        ReplaceCase{"TakenBackupNameSurvives", true, false, "none", 0, true, -2, "old", true}),
    [](const ::testing::TestParamInfo<ReplaceCase>& i) { return std::string(i.param.name); });

TEST(SessionReplaceRun, FailedReplacementKeepsTheTemporaryFileAndSkipsProgress100) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  write_file(out, "an older recording");
  RenameSeam seam([&](const char* from, const char* to) {
    if (std::string(from) == out) return fail_with(EBUSY);
    return zv_rename(from, to);
  });
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  carvo_add_input(s, in);
  carvo_input_close(&in);
  EventLog log;
  EXPECT_EQ(carvo_start(s, EventLog::cb, &log), -2);
  carvo_close(&s);
  EXPECT_TRUE(IsFailedRunSequence(log.events(), -2, {3, 2}));
  EXPECT_EQ(read_file(out), "an older recording");
  // The finished recording is still there, checked and complete.
  ASSERT_TRUE(file_exists(out + ".tmp"));
  EXPECT_EQ(decode_errors(out + ".tmp"), "");
}

TEST(SessionNearEnd, Rule) {
  struct Case {
    int64_t size, pos, seconds;
    bool want;
  };
  const Case cases[] = {
      {6000000, 5800000, 60, true},    // 200000 unread of 500000 allowed
      {6000000, 5400000, 60, false},   // 600000 unread
      {6000000, 5800000, 9, false},    // under ten seconds never counts
      {6000000, 6000000, 10, true},
      {-1, 100, 60, false},            // growing: size unknown
      {0, 0, 60, false},
      {6000000, 0, 60, false},
      {6000000, 7000000, 60, false},   // position beyond the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.pos << " " << c.seconds);
    struct Fake {
      carvo_input head;
      int64_t size, pos;
    } fake{};
    carvo_input_init(&fake.head);
    fake.size = c.size;
    fake.pos = c.pos;
    fake.head.get_size = [](carvo_input* in) { return reinterpret_cast<Fake*>(in)->size; };
    fake.head.get_position = [](carvo_input* in) { return reinterpret_cast<Fake*>(in)->pos; };
    EXPECT_EQ(carvo_check_nearly_end(&fake.head, c.seconds), c.want);
  }
}

TEST(SessionCheck, CountsMustMatchWhatWasWritten) {
  const std::string mp4 = mp4_h264_bframes_aac();
  auto streams = probe_streams(mp4);
  ASSERT_EQ(streams.size(), 2u);
  uint64_t vframes = 0, aframes = 0;
  for (const auto& st : streams)
    (st.at("codec_type") == "video" ? vframes : aframes) = std::stoull(st.at("nb_frames"));
  PathSession ps(mp4);
  ps.s.video_written = vframes;
  ps.s.audio_written = aframes;
  EXPECT_EQ(carvo_check_output(&ps.s, mp4.c_str()), 0);
  EXPECT_NEAR(static_cast<double>(ps.s.out_duration_ms), 2000.0, 100.0);

  LogCapture logs;
  ps.s.audio_written = aframes + 1;
  EXPECT_EQ(carvo_check_output(&ps.s, mp4.c_str()), -20);
  EXPECT_TRUE(logs.contains("file is broken"));
}

TEST(SessionCheck, TracksFarApartInTimeFail) {
  // The audio starts 31 s after the video.
  const std::string mp4 = fixture("av_31s_apart.mp4",
                                  "-f lavfi -i testsrc2=size=64x64:rate=10 -itsoffset 31 -f lavfi -i "
                                  "sine=sample_rate=48000 -t 1 -c:v libx264 -preset ultrafast "
                                  "-pix_fmt yuv420p -c:a aac");
  PathSession ps(mp4);
  for (const auto& st : probe_streams(mp4))
    (st.at("codec_type") == "video" ? ps.s.video_written : ps.s.audio_written) = std::stoull(st.at("nb_frames"));
  LogCapture logs;
  EXPECT_EQ(carvo_check_output(&ps.s, mp4.c_str()), -20);
  EXPECT_TRUE(logs.contains("av not sync"));
}

TEST(SessionCheck, UnreadableFiles) {
  TempDir dir;
  PathSession ps(dir.file("x.mp4"));
  {
    LogCapture logs;
    EXPECT_EQ(carvo_check_output(&ps.s, dir.file("missing.mp4").c_str()), -20);
    EXPECT_TRUE(logs.contains("file open failed"));
  }
  {
    write_file(dir.file("junk.mp4"), std::string("\x01\x02\xab", 3));
    LogCapture logs;
    EXPECT_EQ(carvo_check_output(&ps.s, dir.file("junk.mp4").c_str()), -20);
    EXPECT_TRUE(logs.contains("content:0102ab") || logs.contains("content:0102AB"));
  }
}

TEST(SessionCheck, VideoStepsAboveTheLimitAreLogged) {
  for (int64_t step : {4000, 6000}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    TestInputScript v = script_from_file(h264_annexb(), 0, AVRational{1, 30000});
    v.packets.resize(10);
    for (size_t i = 0; i < v.packets.size(); ++i) {
      v.packets[i].pts = v.packets[i].dts = static_cast<int64_t>(i) * step;
      v.packets[i].duration = step;
    }
    carvo_session* s = nullptr;
    ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
    carvo_input* in = make_test_input(std::move(v));
    carvo_add_input(s, in);
    carvo_input_close(&in);
    LogCapture logs;
    EXPECT_EQ(carvo_start(s, nullptr, nullptr), 0);
    carvo_close(&s);
    EXPECT_EQ(logs.contains("video pts invalid"), step > 5000);
    EXPECT_EQ(decode_errors(out), "");
  }
}

}  // namespace
