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

// Exercises the routines that end a run in two ways: directly, on hand-built session records and
// inputs, and through whole runs started with carvo_start. Renames pass through two global
// function objects, which a scoped guard installs behind plain function hooks, so a test can
// record a call or make it fail while real files sit in a temporary folder. The hand-built records
// carry paths and written-frame counts for the check and the replacement to work on. Results are
// judged by return code, files left on disk and log text, because different failures share one
// code.
std::function<int(const char*, const char*)> g_rename;
std::function<int(const char*, const char*)> g_replace;

// A capturing lambda cannot become a plain function pointer, so these two functions forward to the
// globals. Calling one while its global is empty would throw std::bad_function_call.
int rename_hook(const char* from, const char* to) { return g_rename(from, to); }
int replace_hook(const char* from, const char* to) { return g_replace(from, to); }

// Installs a rename (never replacing) and a replacing rename that fail (with err)
// whenever the functions say so, else do the real thing.
struct RenameSeam {
  // The functions are stored before the hooks go in, so a hook never meets an empty target. This
  // state is global: with two guards alive at once, the first to end would unhook the other.
  explicit RenameSeam(std::function<int(const char*, const char*)> fn,
                      std::function<int(const char*, const char*)> replace = zv_rename_replace) {
    g_rename = std::move(fn);
    g_replace = std::move(replace);
    carvo_fs_set_hooks(rename_hook, nullptr);
    carvo_fs_set_replace_hook(replace_hook);
  }
  // Unhooks first and then drops the functions, which may hold references to the test's locals and
  // so must not outlive them.
  ~RenameSeam() {
    carvo_fs_set_hooks(nullptr, nullptr);
    carvo_fs_set_replace_hook(nullptr);
    g_rename = nullptr;
    g_replace = nullptr;
  }
};

// Reports the error both through errno and as the return value, so the caller sees the same code
// whichever it reads.
int fail_with(int err) {
  errno = err;
  return err;
}

// A session record with only its paths, for the end-of-run routines.
struct PathSession {
  // Built in place instead of by carvo_open, and not passed to carvo_close. The two path strings
  // belong to this struct, which frees them itself.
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
  // directory_iterator gives no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The hook named by fail_on fails with err, and the other does the real rename. The last three
// fields give the result of carvo_finalize_output and the state of the disk after it.
struct ReplaceCase {
  const char* name;
  bool out_exists;
  bool same_bytes;      // the existing output already holds the new bytes
  const char* fail_on;  // "none", "rename" (the output is absent), "replace" (it exists)
  int err;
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
  // A file with a backup-like name that is not ours: the replacement never touches it.
  write_file(out + ".12345", "someone else's file");
  write_file(tmp, "new bytes");
  if (c.out_exists) write_file(out, c.same_bytes ? "new bytes" : "old bytes");
  const std::string fail_on = c.fail_on;
  std::vector<std::string> calls;
  // Both lambdas capture by reference, so calls, fail_on and c are declared before the guard and
  // outlive it.
  RenameSeam seam(
      [&](const char* from, const char* to) {
        calls.push_back(std::string("rename ") + from + " " + to);
        if (fail_on == "rename") return fail_with(c.err);
        return zv_rename(from, to);
      },
      [&](const char* from, const char* to) {
        calls.push_back(std::string("replace ") + from + " " + to);
        if (fail_on == "replace") return fail_with(c.err);
        return zv_rename_replace(from, to);
      });
  PathSession ps(out);
  EXPECT_EQ(carvo_finalize_output(&ps.s), c.want);
  // One step from the temporary file to the output, and no other name is ever used.
  ASSERT_EQ(calls.size(), 1u);
  // Without an existing output the non-replacing rename is expected, so a file that appears in the
  // meantime yields EEXIST instead of being overwritten.
  EXPECT_EQ(calls[0], std::string(c.out_exists ? "replace " : "rename ") + tmp + " " + out);
  const std::string holds = c.out_holds;
  if (holds == "none") {
    EXPECT_FALSE(file_exists(out));
  } else {
    EXPECT_EQ(read_file(out), holds == "new" ? "new bytes" : "old bytes");
  }
  EXPECT_EQ(file_exists(tmp), c.tmp_kept);
  EXPECT_EQ(read_file(out + ".12345"), "someone else's file");
  for (const auto& n : entries(dir))
    EXPECT_TRUE(n == "out.mp4" || n == "out.mp4.tmp" || n == "out.mp4.12345") << n;
}

// In both branches EACCES gives -17 and the other errors give -2, with the temporary file kept.
// The exception is a failed replace over identical bytes: EBUSY then gives 0 and the temporary
// file goes, since the output already holds the recording.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReplace,
    ::testing::Values(
        ReplaceCase{"OutputAbsent", false, false, "none", 0, 0, "new", false},
        ReplaceCase{"OutputAbsentAccessDenied", false, false, "rename", EACCES, -17, "none", true},
        ReplaceCase{"OutputAbsentOtherFailure", false, false, "rename", EIO, -2, "none", true},
        ReplaceCase{"OutputAppearedMeanwhileIsKept", false, false, "rename", EEXIST, -2, "none", true},
        ReplaceCase{"OutputReplaced", true, false, "none", 0, 0, "new", false},
        ReplaceCase{"ReplaceFailsKeepsTheOldOutput", true, false, "replace", EBUSY, -2, "old", true},
        ReplaceCase{"ReplaceFailsButTheOutputIsTheSame", true, true, "replace", EBUSY, 0, "new", false},
        ReplaceCase{"ReplaceDeniedKeepsTheOldOutput", true, false, "replace", EACCES, -17, "old", true}),
    [](const ::testing::TestParamInfo<ReplaceCase>& i) { return std::string(i.param.name); });

TEST(SessionReplace, EarlierBackupIsRestoredOrRemovedAtOpen) {
  // What a crash of the older two-rename replacement left: the old output moved aside to
  // "<out>.<number>", with or without the new output in place.
  const std::string mp4 = read_file(mp4_h264_bframes_aac());
  for (bool out_there : {false, true}) {
    SCOPED_TRACE(out_there);
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    write_file(out + ".1804289383", mp4);
    // Both names end in a number, so the suffix alone cannot decide: this file stays in both
    // rounds, while the real MP4 is moved back or deleted.
    write_file(out + ".77", "not an MP4: someone else's file");
    if (out_there) write_file(out, "the newer output");
    carvo_session* s = nullptr;
    ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
    carvo_close(&s);
    EXPECT_EQ(read_file(out), out_there ? "the newer output" : mp4);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"out.mp4", "out.mp4.77"}));
  }
}

TEST(SessionReplaceRun, FailedReplacementKeepsTheTemporaryFileAndSkipsProgress100) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  write_file(out, "an older recording");
  // The output already exists, so the run takes the replacing path and fails there.
  RenameSeam seam(zv_rename, [&](const char*, const char*) { return fail_with(EBUSY); });
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  carvo_add_input(s, in);
  carvo_input_close(&in);
  EventLog log;
  EXPECT_EQ(carvo_start(s, EventLog::cb, &log), -2);
  carvo_close(&s);
  // Event 2, the duration, is expected even in this failed run, because the check has passed
  // before the replacement is tried.
  EXPECT_TRUE(IsFailedRunSequence(log.events(), -2, {3, 2}));
  EXPECT_EQ(read_file(out), "an older recording");
  // The finished recording is still there, checked and complete.
  ASSERT_TRUE(file_exists(out + ".tmp"));
  EXPECT_EQ(decode_errors(out + ".tmp"), "");
}

// The 60-second cases average 100000 bytes per second, so 200000 unread bytes are two seconds'
// worth and 600000 are six.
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
    // The head must stay the first member: the callbacks receive its address and cast it back to
    // Fake to reach size and pos.
    struct Fake {
      carvo_input head;
      int64_t size, pos;
    } fake{};
    // Runs before the callbacks are assigned, so that initialising the head cannot overwrite them.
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
  // The true counts must pass first; otherwise the later failure could have another cause than the
  // one extra audio frame.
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
  // The counts are filled in correctly below, so the gap between the tracks is what is left to
  // fail the check.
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
    // Three bytes are enough to see the file's content in the log as hex; either letter case is
    // accepted.
    write_file(dir.file("junk.mp4"), std::string("\x01\x02\xab", 3));
    LogCapture logs;
    EXPECT_EQ(carvo_check_output(&ps.s, dir.file("junk.mp4").c_str()), -20);
    EXPECT_TRUE(logs.contains("content:0102ab") || logs.contains("content:0102AB"));
  }
}

// At 1/30000 a step of 4000 ticks is about 133 ms and one of 6000 is 200 ms, on either side of the
// limit. A large step is just logged: the run still returns 0 and the output decodes without
// errors.
TEST(SessionCheck, VideoStepsAboveTheLimitAreLogged) {
  for (int64_t step : {4000, 6000}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    TestInputScript v = script_from_file(h264_annexb(), 0, AVRational{1, 30000});
    v.packets.resize(10);
    for (size_t i = 0; i < v.packets.size(); ++i) {
      // Equal pts and dts with a matching duration make the spacing uniform, so the step is the
      // one thing that differs between the rounds.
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
