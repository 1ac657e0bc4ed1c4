// The base log once set up: keys, line format, the log file, rotation and the callback.
#include "base/zv_log_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/zv_log.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "base/zv_variant.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"

namespace {

using carvo_test::TempDir;

// Builds a parameter dictionary; released with the object.
struct Params {
  zv_variant* d = zv_variant_new_dict();
  ~Params() { zv_variant_unref(d); }
  // Takes over the caller's reference to v, so pass a freshly made variant and do not use it
  // afterwards. Returning the object lets calls be chained.
  Params& set(const char* key, zv_variant* v) {
    zv_variant_dict_set(d, key, v);
    zv_variant_unref(v);
    return *this;
  }
  Params& flag(const char* key) { return set(key, zv_variant_new_bool(true)); }
  Params& path(const std::string& p) { return set("log-path", zv_variant_new_string(p.c_str())); }
};

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline is dropped and a final one adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// "HH:MM:SS.mmm" followed by rest, with a plausible time of day.
bool has_time_then(const std::string& line, const std::string& rest) {
  unsigned h = 99, m = 99, sec = 99, ms = 9999;
  char dot = 0;
  // The prefix is 12 characters long; a shorter line must be turned away before the fixed
  // positions below are read.
  if (line.size() < 12 || sscanf(line.c_str(), "%2u:%2u:%2u%c%3u", &h, &m, &sec, &dot, &ms) != 5) return false;
  // sscanf skips blanks before a number, so " 9:05:07.123" would get past it. Checking each
  // position insists on zero-padded fields.
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
    if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
  // Second 60 is allowed for a leap second.
  return line[2] == ':' && line[5] == ':' && dot == '.' && h < 24 && m < 60 && sec < 61 &&
         line.compare(12, std::string::npos, rest) == 0;
}

// Gives the id of the calling thread, so it matches only lines logged from the thread that runs
// the test.
std::string hex_tid() {
  char buf[16];
  snprintf(buf, sizeof buf, "%X", zv_thread_current_id());
  return buf;
}

class BaseLogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hook left installed would take the lines before the set-up log sees them.
    zv_log_set_hook(nullptr);
    zv_log_set_level(ZV_LOG_INFO);
    // Tests that give no usable path fall back to the default directory, and this keeps their
    // files in the temporary one.
    zv_log_set_default_dir_for_test(dir.path().c_str());
  }
  void TearDown() override {
    // Runs even when an ASSERT has ended the test early, so the next test can set up again. It
    // comes before dir is destroyed with the fixture, while the log file's directory still exists.
    zv_log_cleanup();
    zv_log_set_default_dir_for_test(nullptr);
    zv_log_set_level(ZV_LOG_INFO);
  }
  TempDir dir;
};

void line_cb(uint32_t, const char*, int) {}

TEST_F(BaseLogSetup, EachKeyPresentMissingAndBad) {
  int not_a_fn = 0;
  // Each row is one set-up with at most one key. The variant is built by a function so that every
  // round gets a fresh one for Params::set to take over.
  const struct Row {
    const char* name;
    const char* key;
    zv_variant* (*make)(void*);
    int result;
    uint32_t level_after;  // the level set before is 3
    const char* logged;
  } rows[] = {
      {"no keys", nullptr, nullptr, 0, 3, nullptr},
      {"level", "log-level", [](void*) { return zv_variant_new_int32(5); }, 0, 5, nullptr},
      {"level, old spelling", "log_level", [](void*) { return zv_variant_new_int32(2); }, 0, 2, nullptr},
      {"level 0", "log-level", [](void*) { return zv_variant_new_int32(0); }, -104, 3, "invalid log_level"},
      {"level 7", "log-level", [](void*) { return zv_variant_new_int32(7); }, -104, 3, "invalid log_level"},
      {"level as text", "log-level", [](void*) { return zv_variant_new_string("4"); }, -104, 3,
       "invalid log_level"},
      {"callback", "log-callback", [](void*) { return zv_variant_new_ptr(reinterpret_cast<void*>(line_cb)); },
       0, 3, nullptr},
      {"callback, old spelling", "log_callback",
       [](void*) { return zv_variant_new_ptr(reinterpret_cast<void*>(line_cb)); }, 0, 3, nullptr},
      {"callback not a pointer", "log-callback", [](void* p) { return zv_variant_new_int32(*(int*)p); }, -104,
       3, "invalid log_callback"},
      {"size max", "log-size-max", [](void*) { return zv_variant_new_int32(1000); }, 0, 3, nullptr},
      {"console", "log-console", [](void*) { return zv_variant_new_bool(true); }, 0, 3, nullptr},
      // A bad path is ignored: the default directory serves.
      {"path not a string", "log-path", [](void*) { return zv_variant_new_int32(1); }, 0, 3, nullptr},
      {"path, old spelling", "log_path", [](void*) { return zv_variant_new_string("x.log"); }, 0, 3, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An accepted level from an earlier row would carry over, and a refused one must leave exactly
    // this value in place.
    zv_log_set_level(ZV_LOG_WARNING);
    Params p;
    if (r.key) p.set(r.key, r.make(&not_a_fn));
    // Has to exist before the set-up call, because the refusal message is logged during it.
    carvo_test::BaseLogCapture log;
    EXPECT_EQ(zv_log_setup(p.d), r.result);
    EXPECT_EQ(zv_log_get_level(), r.level_after);
    EXPECT_EQ(zv_log_not_ready(), r.result != 0);
    if (r.logged) {
      EXPECT_TRUE(log.contains(r.logged));
    }
    // Needed in every round, since a set-up on top of a live one is ignored. It returns 0 after a
    // refused set-up as well.
    EXPECT_EQ(zv_log_cleanup(), 0);
    EXPECT_TRUE(zv_log_not_ready());
  }
}

TEST_F(BaseLogSetup, SecondSetupChangesNothing) {
  Params a;
  a.set("log-level", zv_variant_new_int32(5));
  ASSERT_EQ(zv_log_setup(a.d), 0);
  Params b;
  // A first set-up refuses level 7, so a result of 0 for 9 shows that the second dictionary's
  // level is not even checked.
  b.set("log-level", zv_variant_new_int32(9));
  EXPECT_EQ(zv_log_setup(b.d), 0);
  EXPECT_EQ(zv_log_get_level(), 5u);
}

TEST_F(BaseLogSetup, ConsoleLinesCarryTimeLetterPlaceAndThread) {
  Params p;
  p.flag("log-console").path(dir.path());
  ASSERT_EQ(zv_log_setup(p.d), 0);
  testing::internal::CaptureStdout();
  // Must stay directly above the ZV_LOGW call: the expected line number is counted from here.
  const uint32_t line = __LINE__ + 1;
  ZV_LOGW("disk %d%% full", 93);
  // The message's own newline must not be doubled, as that would add an empty line to out, and the
  // path is cut to its last component.
  zv_log_write("/a/b/c/deep.cc", 12, "f", ZV_LOG_ERROR, 0, "ends with newline\n");
  zv_log_write("x.cc", 1, "f", ZV_LOG_VERBOSE, 0, "dropped above the level");
  zv_log_write("x.cc", 2, "f", ZV_LOG_CRITICAL, 0, "critical");
  fflush(stdout);
  const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
  // Four calls but three lines, because the verbose one is above the INFO level chosen in SetUp.
  ASSERT_EQ(out.size(), 3u);
  const std::string tid = hex_tid();
  EXPECT_TRUE(has_time_then(out[0], "|W|zv_log_setup_test.cc:" + std::to_string(line) + "|" + tid +
                                         "|disk 93% full"))
      << out[0];
  EXPECT_EQ(out[1].substr(12), "|E|deep.cc:12|" + tid + "|ends with newline");
  EXPECT_EQ(out[2].substr(12), "|U|x.cc:2|" + tid + "|critical");
}

TEST_F(BaseLogSetup, HookStillTakesPrecedenceOverTheSetup) {
  Params p;
  p.flag("log-console");
  ASSERT_EQ(zv_log_setup(p.d), 0);
  carvo_test::BaseLogCapture log;
  testing::internal::CaptureStdout();
  ZV_LOGI("to the hook");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The hook gets the bare message, without the time, place and thread that console lines carry.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"to the hook"});
}

// The three file modes write the same file.
class BaseLogFile : public BaseLogSetup, public ::testing::WithParamInterface<const char*> {};

TEST_P(BaseLogFile, LinesGoToTheNamedFileAfterTheNewProcessMark) {
  // Neither sub nor sub/dir exists yet, so the set-up has to create both.
  const std::string file = dir.file("sub/dir/app.log");
  Params p;
  p.path(file);
  // The empty parameter stands for the plain stream mode, which has no key to set.
  if (GetParam()[0]) p.flag(GetParam());
  ASSERT_EQ(zv_log_setup(p.d), 0);
  // Keep this directly above the next log call, whose line number it predicts.
  const uint32_t first_line = __LINE__ + 1;
  ZV_LOGI("first %s", "line");
  zv_log_write("y.cc", 3, "f", ZV_LOG_WARNING, 0, "console only");
  ZV_LOGE("second");
  zv_log_write_string(ZV_LOG_INFO, zv_string_new("\x04" "raw pending line\n"));
  // The first byte is the level and is not written out. The literal is split because "ab" are hex
  // digits and would otherwise be read as part of the \x05 escape.
  zv_log_write_string(ZV_LOG_DEBUG, zv_string_new("\x05" "above the level\n"));
  zv_log_flush();
  // Cleaning up before reading makes sure that queued lines have reached the file.
  ASSERT_EQ(zv_log_cleanup(), 0);
  const std::vector<std::string> l = lines_of(read_file(file));
  // The mark, the two macro lines and the raw line; the "console only" and debug lines must be
  // absent.
  ASSERT_EQ(l.size(), 4u) << read_file(file);
  EXPECT_EQ(l[0], "[zelvik new process]");
  const std::string place = "|I|zv_log_setup_test.cc:" + std::to_string(first_line) + "|" + hex_tid();
  EXPECT_TRUE(has_time_then(l[1], place + "|first line")) << l[1];
  EXPECT_NE(l[2].find("|E|"), std::string::npos);
  EXPECT_EQ(l[3], "raw pending line");
  // After clean-up lines go to standard output again, plain.
  testing::internal::CaptureStdout();
  ZV_LOGW("plain again");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain again\n");
}

TEST_P(BaseLogFile, PathChangeSendsLaterLinesToTheNewFile) {
  const std::string first = dir.file("one.log");
  const std::string second = dir.file("two/two.log");
  Params p;
  p.path(first);
  if (GetParam()[0]) p.flag(GetParam());
  ASSERT_EQ(zv_log_setup(p.d), 0);
  for (int i = 0; i < 50; i++) ZV_LOGI("old %d", i);
  zv_variant* v = zv_variant_new_string(second.c_str());
  uint8_t changed = 0;
  // Some of the 50 old lines may still be queued at this point, and they must go to the first file
  // all the same.
  ASSERT_EQ(zv_log_set_path(v, &changed), 0);
  zv_variant_unref(v);
  EXPECT_EQ(changed, 1);
  for (int i = 0; i < 50; i++) ZV_LOGI("new %d", i);
  ASSERT_EQ(zv_log_cleanup(), 0);
  const std::vector<std::string> a = lines_of(read_file(first));
  const std::vector<std::string> b = lines_of(read_file(second));
  // The new-process mark plus the 50 old lines.
  ASSERT_EQ(a.size(), 51u);
  ASSERT_EQ(b.size(), 50u);  // not a new process: no mark
  EXPECT_NE(a.back().find("|old 49"), std::string::npos);
  EXPECT_NE(b.front().find("|new 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, BaseLogFile, ::testing::Values("", "log-mmap", "log-mmap-direct"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the empty mode needs a word and the dashes are replaced.
                           std::string n = info.param[0] ? info.param : "stream";
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST_F(BaseLogSetup, DefaultFileNameIsTheDateAndProcessIdInTheDefaultDirectory) {
  Params p;
  ASSERT_EQ(zv_log_setup(p.d), 0);
  ZV_LOGI("where am I");
  ASSERT_EQ(zv_log_cleanup(), 0);
  uint16_t t[8];
  zv_local_time(t);
  char name[64];
  // Year, month and day come from t[0], t[1] and t[3]; t[2] is not part of the name.
  snprintf(name, sizeof name, "%04d%02d%02d-%d.log", t[0], t[1], t[3], static_cast<int>(getpid()));
  const std::string text = read_file(dir.file(name));
  EXPECT_NE(text.find("|where am I\n"), std::string::npos) << name;
}

TEST_F(BaseLogSetup, SetPath) {
  // Starts at a value that is neither 0 nor 1, so the checks below show that the call really wrote
  // it.
  uint8_t changed = 9;
  zv_variant* text = zv_variant_new_string(dir.file("a.log").c_str());
  // Before any set-up even a good path is refused, with a code of its own.
  EXPECT_EQ(zv_log_set_path(text, &changed), -110);
  Params p;
  ASSERT_EQ(zv_log_setup(p.d), 0);
  zv_variant* num = zv_variant_new_int32(1);
  zv_variant* empty = zv_variant_new_string("");
  // Unlike zv_log_setup, which ignores a path that is not a string, this call reports it. An empty
  // string is refused in the same way.
  EXPECT_EQ(zv_log_set_path(num, &changed), -104);
  EXPECT_EQ(zv_log_set_path(empty, &changed), -104);
  EXPECT_EQ(zv_log_set_path(text, &changed), 0);
  EXPECT_EQ(changed, 1);
  // Setting the path already in use succeeds but reports no change.
  EXPECT_EQ(zv_log_set_path(text, &changed), 0);
  EXPECT_EQ(changed, 0);
  // Backslashes are separators; missing parents are made.
  const std::string win = dir.path() + "\\x\\y\\b.log";
  zv_variant* wv = zv_variant_new_string(win.c_str());
  EXPECT_EQ(zv_log_set_path(wv, &changed), 0);
  EXPECT_EQ(changed, 1);
  ZV_LOGI("in b");
  ASSERT_EQ(zv_log_cleanup(), 0);
  EXPECT_NE(read_file(dir.file("x/y/b.log")).find("|in b\n"), std::string::npos);
  // zv_log_set_path leaves the caller's reference alone, so the test still releases all four.
  for (zv_variant* v : {text, num, empty, wv}) zv_variant_unref(v);
}

TEST_F(BaseLogSetup, LongMessagesAreCutWithDots) {
  const std::string file = dir.file("long.log");
  Params p;
  p.path(file);
  ASSERT_EQ(zv_log_setup(p.d), 0);
  const std::string big(20000, 'x');
  ZV_LOGI("%s", big.c_str());
  ASSERT_EQ(zv_log_cleanup(), 0);
  const std::vector<std::string> l = lines_of(read_file(file));
  ASSERT_EQ(l.size(), 2u);
  // 16383 bytes with the level byte, which the file does not get.
  EXPECT_EQ(l[1].size(), 16381u);
  EXPECT_EQ(l[1].substr(l[1].size() - 3), "x..");
}

TEST_F(BaseLogSetup, RotatesAtTheSizeLimitOfAtLeastTenMiB) {
  const std::string file = dir.file("rot.log");
  Params p;
  // A limit of 1000 is raised to the minimum of 10 MiB, which is 0xA00000 or 10485760 bytes.
  p.path(file).set("log-size-max", zv_variant_new_int32(1000));
  ASSERT_EQ(zv_log_setup(p.d), 0);
  const std::string chunk(16000, 'r');
  // Well past 1000 bytes but short of 10 MiB: no rotation yet.
  for (int i = 0; i < 20; i++) ZV_LOGI("%s", chunk.c_str());
  zv_log_flush();
  // 700 lines of about 16000 bytes make some 11.2 MB, enough to pass the limit once, while the
  // remainder is far too small for a second rotation.
  for (int i = 0; i < 700; i++) ZV_LOGI("%d %s", i, chunk.c_str());
  ZV_LOGI("after rotation");
  ASSERT_EQ(zv_log_cleanup(), 0);
  const std::string old = read_file(file + ".1");
  const std::string now = read_file(file);
  EXPECT_GT(old.size(), 0xA00000u);
  // The old file may pass the limit by about one line, and a line here is a little over 16000
  // bytes.
  EXPECT_LT(old.size(), 0xA00000u + 20000);
  EXPECT_EQ(old.rfind("[zelvik new process]\n", 0), 0u);
  EXPECT_EQ(now.rfind("[zelvik new process]\n", 0), 0u);
  EXPECT_NE(now.find("|after rotation\n"), std::string::npos);
  // Nothing lost across the two files.
  EXPECT_EQ(lines_of(old).size() + lines_of(now).size(), 2u + 20 + 700 + 1);
}

// Global because the callback has no user pointer through which to reach a local vector.
std::vector<std::string> g_cb_lines;
void collect(uint32_t level, const char* line, int length) {
  // Copies by length instead of relying on a terminator, and puts the level in front so that one
  // string holds both.
  g_cb_lines.push_back(std::to_string(level) + ":" + std::string(line, length));
}

TEST_F(BaseLogSetup, StoredCallbackGetsTheFileLinesInsteadOfTheFile) {
  g_cb_lines.clear();
  const std::string file = dir.file("cb.log");
  Params p;
  p.path(file).set("log-callback", zv_variant_new_ptr(reinterpret_cast<void*>(collect)));
  ASSERT_EQ(zv_log_setup(p.d), 0);
  ZV_LOGW("one");
  ZV_LOGI("two");
  // Wait for the clean-up before looking at g_cb_lines: it has no lock, and the lines must all
  // have been delivered.
  ASSERT_EQ(zv_log_cleanup(), 0);
  ASSERT_EQ(g_cb_lines.size(), 2u);
  EXPECT_EQ(g_cb_lines[0].rfind("3:", 0), 0u);
  EXPECT_EQ(g_cb_lines[0].substr(g_cb_lines[0].size() - 5), "|one\n");
  EXPECT_EQ(g_cb_lines[1].substr(g_cb_lines[1].size() - 5), "|two\n");
  // Not even the new-process mark is written when a callback takes the lines.
  EXPECT_EQ(read_file(file), "");
}

}  // namespace
