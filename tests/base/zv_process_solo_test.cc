/*
 * These tests cover what the process layer reports about its environment: executable and data
 * paths, loaded libraries, system version, open handles, displays and a few small helpers.
 * Expected values come from the system itself where possible, such as /proc/self/exe, uname and
 * environment variables set for a scope. Path rules that depend on where the program lies are
 * checked by copying the test binary elsewhere and running it as a child that prints key=value
 * lines for the parent to parse. Failures that leave only a log entry are checked through a log
 * capture.
 */
#include "base/zv_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "platform/proc/zv_proc_platform.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"

using carvo_test::run_cmd;
using carvo_test::shell_quote;
using carvo_test::TempDir;

namespace {

// Base-log lines of the module while it lives, as "file|level|text".
struct LogCapture : carvo_test::BaseLogCapture {
  // Looks for the text anywhere in a line, so a test can give just the stable part and leave out
  // details such as the loader's own error text.
  bool has(const std::string& s) const {
    for (const std::string& l : tagged_lines()) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

std::string real_exe() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. A failure
  // gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Cuts before the last slash: "/opt/a/b" gives "/opt/a". A path without a slash comes back whole,
// because rfind then returns npos.
std::string dirname_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Sets (or with null unsets) an environment variable for the scope.
struct EnvGuard {
  std::string name;
  // Kept apart from old, because a variable that was set but empty must be restored as empty and
  // not removed.
  bool had;
  std::string old;
  EnvGuard(const char* n, const char* v) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    // The value is copied before the change below, as setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (had) old = o;
    if (v) {
      setenv(n, v, 1);
    } else {
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// Asks the loader where libz really lies, so a test can copy the file. The path is copied into a
// string before the library is unloaded, and is empty if the lookup fails.
std::string libz_path() {
  void* m = zv_load_library("libz.so.1");
  char buf[PATH_MAX];
  std::string p = zv_pproc_dl_path(m, buf, sizeof buf) > 0 ? buf : "";
  zv_unload_library(m);
  return p;
}

}  // namespace

TEST(ProcessPaths, DescribeThisExecutable) {
  const std::string exe = real_exe();
  ASSERT_FALSE(exe.empty());
  // One side is a std::string, so EXPECT_EQ compares the text and not the pointers.
  EXPECT_EQ(zv_app_path(), exe);
  ASSERT_NE(zv_app_dir(), nullptr);
  EXPECT_EQ(zv_app_dir(), dirname_of(exe));
  EXPECT_STREQ(zv_app_name(), "zv_process_test");
  EXPECT_EQ(zv_log_dir(), dirname_of(exe));
  EXPECT_STREQ(zv_get_log_dir_text(), zv_log_dir());
  // The test links the library statically: its module is the program itself.
  EXPECT_EQ(zv_sdk_module_dir(), dirname_of(exe));
}

TEST(ProcessPaths, AppDirTestSeam) {
  // Copied into a string, so the comparison at the end does not depend on a buffer that the
  // override may change.
  const std::string real = zv_app_dir();
  zv_set_app_dir_for_test("/tmp/fixture-folder");
  EXPECT_STREQ(zv_app_dir(), "/tmp/fixture-folder");
  EXPECT_EQ(zv_app_path(), real_exe());  // only the directory answer moves
  // A null argument takes the override away and brings the real directory back.
  zv_set_app_dir_for_test(nullptr);
  EXPECT_EQ(zv_app_dir(), real);
}

// What a copy of this program placed elsewhere reports; runs only as that copy.
TEST(ProcessChild, Report) {
  // In an ordinary run the variable is absent and the test is skipped; the parent test sets it for
  // the copy that it starts.
  if (!getenv("CARVO_PROCESS_CHILD")) GTEST_SKIP() << "runs as a child of ProcessCopies";
  printf("path=%s\ndir=%s\nname=%s\nlog=%s\nsdk=%s\n", zv_app_path(), zv_app_dir(), zv_app_name(),
         zv_log_dir(), zv_sdk_module_dir());
  // The bare name carries neither a folder nor ".so"; the loader has to add the suffix and look
  // next to the executable.
  void* beside = zv_load_library("zbeside");
  // Finding zlibVersion as well shows that the library loaded is the copied zlib and not just any
  // module.
  printf("beside=%d\n", beside && zv_load_symbol(beside, "zlibVersion") ? 1 : 0);
  void* cwd = zv_load_library("zcwd");
  printf("cwd=%d\n", cwd ? 1 : 0);
  zv_unload_library(beside);
  zv_unload_library(cwd);
}

TEST(ProcessCopies, PathsAndLibrariesFollowTheExecutable) {
  TempDir dir;
  const std::string app = dir.file("apps");
  const std::string work = dir.file("work");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Two dots in the name show where the program name is cut: "host.v2.exe" has to give "host", not
  // "host.v2".
  const std::string copy = app + "/host.v2.exe";
  const std::string z = libz_path();
  ASSERT_FALSE(z.empty());
  auto cp = [](const std::string& from, const std::string& to) {
    return run_cmd("cp " + shell_quote(from) + " " + shell_quote(to)).status;
  };
  ASSERT_EQ(cp(real_exe(), copy), 0);
  ASSERT_EQ(cp(z, app + "/zbeside.so"), 0);
  // A library in the current directory must never be picked up.
  ASSERT_EQ(cp(z, work + "/zcwd.so"), 0);

  // The child starts in the work folder while its binary lies in the apps folder, so answers based
  // on the current directory would differ from those based on the executable.
  carvo_test::CmdResult r = run_cmd("cd " + shell_quote(work) + " && CARVO_PROCESS_CHILD=1 " +
                                    shell_quote(copy) + " --gtest_filter=ProcessChild.Report");
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> got;
  size_t pos = 0;
  // Splits the output into lines and each line at its first '='. Lines of the test runner without
  // one are skipped, and those with one only add keys that nobody looks up.
  while (pos < r.output.size()) {
    size_t nl = r.output.find('\n', pos);
    std::string line = r.output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  EXPECT_EQ(got["path"], copy);
  EXPECT_EQ(got["dir"], app);
  EXPECT_EQ(got["name"], "host");
  EXPECT_EQ(got["log"], app);
  // The library is linked into the program, so its module folder moves along with the copy.
  EXPECT_EQ(got["sdk"], app);
  EXPECT_EQ(got["beside"], "1");
  EXPECT_EQ(got["cwd"], "0");
}

// An absolute XDG_DATA_HOME wins. A relative, empty or unset one falls back to .local/share under
// HOME, and a slash at the end of HOME is not doubled.
TEST(ProcessPaths, DataHomeFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u/", "/home/u/.local/share"},
      {"", "/home/v", "/home/v/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The guards live for one round of the loop, so each case starts from the original
    // environment.
    EnvGuard x("XDG_DATA_HOME", c.xdg);
    EnvGuard h("HOME", c.home);
    char buf[PATH_MAX];
    ASSERT_GT(zv_pproc_data_home(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.want);
  }
  // Without HOME the password database still knows a home.
  EnvGuard x("XDG_DATA_HOME", nullptr);
  EnvGuard h("HOME", nullptr);
  char buf[PATH_MAX];
  // The account running the test may have no usable entry in the password database, so a failure
  // is accepted and only a result that was given is checked.
  if (zv_pproc_data_home(buf, sizeof buf) > 0) {
    EXPECT_EQ(buf[0], '/');
    EXPECT_NE(strstr(buf, "/.local/share"), nullptr);
  }
}

TEST(ProcessPaths, AppDataFolderIsMadeOnceAndCanBeOverridden) {
  TempDir dir;
  // A file where the folder should go: the creation fails, is logged, and is not cached.
  carvo_test::write_file(dir.file("blocked"), "x");
  {
    // The data home is a regular file here, so making a folder below it fails with ENOTDIR, the 20
    // in the expected message. The good location set afterwards must still work in the same
    // process.
    EnvGuard x("XDG_DATA_HOME", dir.file("blocked").c_str());
    LogCapture log;
    EXPECT_EQ(zv_appdata_dir(), nullptr);
    EXPECT_TRUE(
        log.has("zv_util|2|create dir in appdata folder failed(20) errmsg(Not a directory)"))
        << (log.tagged_lines().empty() ? "" : log.tagged_lines()[0]);
  }
  EnvGuard x("XDG_DATA_HOME", dir.file("share").c_str());
  const std::string want = dir.file("share") + "/Orvanta/Zelvik";
  ASSERT_NE(zv_appdata_dir(), nullptr);
  EXPECT_EQ(zv_appdata_dir(), want);
  // A result of 0 means that the path is a folder, so this checks that it was really created.
  EXPECT_EQ(zv_pproc_is_dir(want.c_str()), 0);
  EXPECT_EQ(zv_app_data_dir(), want);

  zv_set_app_data_dir("");  // ignored
  EXPECT_EQ(zv_app_data_dir(), want);
  // 5000 characters is more than Linux's PATH_MAX of 4096; such a value must leave the earlier
  // answer in place instead of being cut short.
  zv_set_app_data_dir(std::string(5000, 'x').c_str());  // too long: ignored
  EXPECT_EQ(zv_app_data_dir(), want);
  zv_set_app_data_dir("/srv/app-data");
  EXPECT_STREQ(zv_app_data_dir(), "/srv/app-data");
  EXPECT_EQ(zv_appdata_dir(), want);  // the system folder itself is unchanged
}

TEST(ProcessModules, LoadSymbolsAndPaths) {
  void* z = zv_load_library("libz.so.1");
  ASSERT_NE(z, nullptr);
  using version_fn = const char* (*)();
  version_fn v = (version_fn)zv_load_symbol(z, "zlibVersion");
  ASSERT_NE(v, nullptr);
  // Calling through the pointer shows that the symbol is usable, not merely non-null.
  EXPECT_STRNE(v(), "");
  {
    LogCapture log;
    // A symbol that is not there gives null and a log line, while the null arguments further down
    // have to be answered without a crash.
    EXPECT_EQ(zv_load_symbol(z, "no_such_symbol_here"), nullptr);
    EXPECT_TRUE(log.has("zv_util|3|load symbole no_such_symbol_here failed with error("));
  }
  EXPECT_EQ(zv_load_symbol(nullptr, "x"), nullptr);
  EXPECT_EQ(zv_load_symbol(z, nullptr), nullptr);
  zv_unload_library(z);
  zv_unload_library(nullptr);

  // The returned string is owned by the caller and released with zv_string_free. Its data is
  // null-terminated, as the access call needs.
  zv_string* p = zv_library_path("libz.so.1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data[0], '/');
  EXPECT_EQ(access(p->data, R_OK), 0);
  zv_string_free(p);
  EXPECT_EQ(zv_library_path("no-such-library"), nullptr);
  EXPECT_EQ(zv_module_version(nullptr), 0u);
}

// A missing suffix or ".dll" becomes ".so", and backslashes become slashes, so "sub\dir\x.dll" is
// tried as "sub/dir/x.so". None of the names exist here, so each attempt leaves one log line that
// can be counted.
TEST(ProcessModules, WindowsNamesMapToSharedObjectsAndFailHere) {
  struct Case {
    const char* name;
    const char* first_try;
    size_t tries;  // a name with a directory is tried once
  } cases[] = {
      {"d3d11", "load library 'd3d11.so' failed", 3},
      {"dxva2.dll", "load library 'dxva2.so' failed", 3},
      {"sub\\dir\\x.dll", "load library 'sub/dir/x.so' failed", 1},
      {"/nonexistent/lib.so", "load library '/nonexistent/lib.so' failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(zv_load_library(c.name), nullptr);
    EXPECT_TRUE(log.has(c.first_try));
    size_t failures = 0;
    for (const std::string& l : log.tagged_lines()) {
      if (l.find("load library") != std::string::npos) failures++;
    }
    // A bare name such as "d3d11" is tried in three places and logs three failures; a name with a
    // folder is used as it stands and logs one.
    EXPECT_EQ(failures, c.tries);
  }
  EXPECT_EQ(zv_load_library(nullptr), nullptr);
  EXPECT_EQ(zv_load_library(""), nullptr);
}

TEST(ProcessModules, FileVersion) {
  // Starts at 99, so the 0 expected below must have been written by the call. An existing file
  // without version data counts as success with version 0.
  uint64_t v = 99;
  EXPECT_EQ(zv_file_version(u"/proc/self/exe", &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(zv_file_version(u"/no/such/file", &v), -1);
  EXPECT_EQ(zv_file_version(nullptr, &v), -1);
  EXPECT_EQ(zv_file_version(u"/proc/self/exe", nullptr), -1);
}

TEST(ProcessOs, WindowsNameTable) {
  struct Case {
    uint32_t major, minor;
    // In this table 1 selects the desktop names, and 2 and 3 select the server names: 6.0 is Vista
    // with 1 and Server 2008 with 2.
    uint8_t product;
    // x64 separates the two XP names, and r2 matters for 5.2 only: Server 2008 R2 and 2012 R2
    // follow from the minor number with r2 false.
    bool x64, r2;
    const char* want;
  } cases[] = {
      {5, 0, 1, false, false, "Windows 2000"},
      {5, 1, 1, false, false, "Windows XP"},
      {5, 2, 1, true, false, "Windows XP Professional x64 Edition"},
      {5, 2, 3, false, false, "Windows Server 2003"},
      {5, 2, 3, false, true, "Windows Server 2003 R2"},
      {6, 0, 1, false, false, "Windows Vista"},
      {6, 0, 2, false, false, "Windows Server 2008"},
      {6, 1, 1, true, false, "Windows 7"},
      {6, 1, 3, true, false, "Windows Server 2008 R2"},
      {6, 2, 1, true, false, "Windows 8"},
      {6, 3, 3, true, false, "Windows Server 2012 R2"},
      {10, 0, 1, true, false, "Windows 10"},
      {10, 0, 3, true, false, "Windows Server 2016"},
      {6, 9, 1, true, false, nullptr},
      {10, 1, 1, true, false, nullptr},
      {11, 0, 1, true, false, "Windows Unknown"},
      {4, 0, 1, false, false, "Windows Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    const char* got = zv_os_name_for(c.major, c.minor, c.product, c.x64, c.r2);
    // A null want marks an unknown minor number within a known major, such as 6.9 or 10.1, where
    // the function returns null. An unknown major, such as 4 or 11, gives "Windows Unknown"
    // instead.
    if (c.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(ProcessOs, KernelVersionAndName) {
  zv_os_version_record r;
  ASSERT_TRUE(zv_os_version_info(&r));
  EXPECT_EQ(r.size, 284u);
  EXPECT_FALSE(zv_os_version_info(nullptr));
  carvo_test::CmdResult u = run_cmd("uname -r");
  ASSERT_EQ(u.status, 0);
  std::string release = u.output.substr(0, u.output.find('\n'));
  unsigned a = 0, b = 0, c = 0;
  // Parsing stops at the first character that does not fit, so a release such as "5.15.90-generic"
  // gives 5, 15 and 90.
  sscanf(release.c_str(), "%u.%u.%u", &a, &b, &c);
  // The major number fills the top byte, the minor the next one and the patch level the low 16
  // bits: 5.15.90 becomes 0x050F005A.
  EXPECT_EQ(zv_os_version(), (a << 24) | (b << 16) | c);
  EXPECT_EQ(std::string(zv_os_name()), "Linux " + release);
  zv_string* s = zv_os_name_string();
  EXPECT_STREQ(s->data, zv_os_name());
  zv_string_free(s);
  // These must hold on Linux whatever the kernel's release number is, so callers that ask for a
  // minimum Windows version take the modern path.
  EXPECT_TRUE(zv_os_is_vista_or_later());
  EXPECT_TRUE(zv_os_is_win10_or_later());
}

TEST(ProcessOs, HandleCountFollowsOpenFiles) {
  const uint32_t before = zv_process_handle_count();
  ASSERT_GT(before, 0u);
  int fds[3];
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY);
  // Only the difference is compared, as the number of files open beforehand depends on the test
  // runner. The count has to drop back once all three are closed.
  EXPECT_EQ(zv_process_handle_count(), before + 3);
  for (int fd : fds) close(fd);
  EXPECT_EQ(zv_process_handle_count(), before);
  EXPECT_EQ(zv_enable_high_resolution_timer(), 0);
  EXPECT_EQ(zv_disable_high_resolution_timer(), 0);
}

TEST(ProcessOs, Displays) {
  EXPECT_EQ(zv_display_rect(0, nullptr), -104);
  zv_rect r;
  EXPECT_EQ(zv_display_rect(1000, &r), -1);
  // The -1 start values show that the call writes both results, even without a display.
  int32_t w = -1, h = -1;
  EXPECT_EQ(zv_screen_size(&w, &h), 0);
  // Display 0 and the screen size must agree. With no display the rectangle call fails, while the
  // size call still succeeds and gives 0 by 0.
  if (zv_display_rect(0, &r) == 0) {
    EXPECT_EQ(r.right - r.left, w);
    EXPECT_EQ(r.bottom - r.top, h);
  } else {
    EXPECT_EQ(w, 0);  // headless
    EXPECT_EQ(h, 0);
  }
  EXPECT_EQ(zv_screen_size(nullptr, nullptr), 0);
}

// Sequence numbers wrap, so the forward distance from b to a decides: from 65535 to 1 is 2 steps,
// which makes 1 newer. Equal values are not newer. At exactly half the range both distances are
// the same, and the larger number wins: 0x8000 is newer than 0, but not the other way round.
TEST(ProcessHelpers, SequenceComparison) {
  struct Case16 {
    uint16_t a, b;
    bool newer;
  } c16[] = {{1, 65535, true}, {65535, 1, false}, {0x8000, 0, true}, {0, 0x8000, false},
             {5, 5, false},    {6, 5, true},      {5, 6, false},     {0x7FFF, 0, true}};
  for (const Case16& c : c16) {
    EXPECT_EQ(zv_seq16_newer(&c.a, &c.b), c.newer) << c.a << " vs " << c.b;
  }
  struct Case32 {
    uint32_t a, b;
    bool newer;
  } c32[] = {{1, 0xFFFFFFFFu, true},
             {0xFFFFFFFFu, 1, false},
             {0x80000000u, 0, true},
             {0, 0x80000000u, false},
             {7, 7, false}};
  for (const Case32& c : c32) {
    EXPECT_EQ(zv_seq32_newer(&c.a, &c.b), c.newer) << c.a << " vs " << c.b;
  }
  // The 64-bit cases repeat the pattern: from the highest value to 1 is again 2 steps, and 1 << 63
  // is the halfway point.
  struct Case64 {
    uint64_t a, b;
    bool newer;
  } c64[] = {{1, ~0ull, true}, {~0ull, 1, false}, {1ull << 63, 0, true}, {0, 1ull << 63, false}};
  for (const Case64& c : c64) {
    EXPECT_EQ(zv_seq64_newer(&c.a, &c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(ProcessHelpers, RandomAndConstants) {
  std::set<int> seen;
  for (int i = 0; i < 100; i++) {
    int r = zv_random();
    EXPECT_GE(r, 0);
    EXPECT_LE(r, RAND_MAX);
    seen.insert(r);
  }
  // The set drops duplicates, so at least 91 of the 100 values must differ. This catches a
  // constant or short-cycle generator and still allows a few chance repeats.
  EXPECT_GT(seen.size(), 90u);
  EXPECT_STREQ(zv_get_unknown_name(), "UNKNOWN");
  EXPECT_EQ(zv_get_zero(), 0);
  EXPECT_EQ(zv_get_five(), 5);
  EXPECT_EQ(zv_get_six(), 6);
}
