// A whole multiplexing run on a disk that fills up: whenever the writes of the output
// fail, the run ends with -16 (or -2), leaves no temporary or backup file, and the output
// that was already there keeps its bytes.
//
// The disk is a small tmpfs mounted for the test (root only; the test skips elsewhere),
// filled so that one page more of room is left at each step: the kernel's own ENOSPC,
// short writes included, lands on every write of the run in turn.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_util.h"
#include "support/test_util.h"

namespace {

using carvo_test::list_dir;
using carvo_test::read_file;
using carvo_test::Recording;
using carvo_test::TempDir;
using carvo_test::write_file;

constexpr const char* kOldOutput = "an output of an earlier run that nothing may touch\n";

std::string realpath_of(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// What a failed run must leave: the old output with its bytes, nothing else of ours.
void expect_untouched(const std::string& dir, const std::vector<std::string>& others,
                      const std::string& what) {
  EXPECT_EQ(read_file(dir + "/out.mp4"), kOldOutput) << what;
  std::vector<std::string> want = others;
  want.push_back("out.mp4");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(dir), want) << what << ": a temporary or backup file was left";
}

void expect_good_output(const std::string& path, const std::string& what) {
  auto streams = carvo_test::probe_streams(path);
  ASSERT_EQ(streams.size(), 2u) << what;
  EXPECT_EQ(carvo_test::decode_errors(path), "") << what;
}

// A tmpfs mounted for the test and unmounted (lazily, should anything be open) after it.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, size_t bytes) : path_(path) {
    mkdir(path.c_str(), 0755);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    error_ = errno;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  int64_t free_bytes() const {
    struct statvfs sv;
    if (statvfs(path_.c_str(), &sv) != 0) return -1;
    return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(FaultEnospc, FullTmpfsAtEveryFillLevel) {
  TempDir dir;
  Recording rec = carvo_test::make_recording(dir.path());
  // The size of a finished output tells how far to sweep.
  std::string probe = dir.file("probe.mp4");
  ASSERT_EQ(carvo_test::mux_recording(rec, probe), 0);
  int64_t needed = static_cast<int64_t>(read_file(probe).size());
  ASSERT_GT(needed, 0);

  std::string mnt = realpath_of(dir.path()) + "/mnt";
  Tmpfs fs(mnt, static_cast<size_t>(needed) * 3 + (1 << 20));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (errno " << fs.error() << ")";

  std::string out = mnt + "/out.mp4";
  std::string filler = mnt + "/filler";
  const int64_t page = 4096;
  // One page at a time, unless the output is so large that the sweep would drag on.
  int64_t step = std::max<int64_t>(page, (needed / 200 + page - 1) / page * page);
  int failures = 0;
  std::map<int, int> codes;
  bool succeeded = false;
  for (int64_t room = 0; room <= needed + 4 * step && !succeeded; room += step) {
    std::string what = std::to_string(room) + " bytes free for a " + std::to_string(needed) +
                       "-byte output";
    write_file(out, kOldOutput);
    unlink(filler.c_str());
    int64_t fill = fs.free_bytes() - room;
    if (fill > 0) {
      int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, fill), 0) << what;
      close(fd);
    }
    int r = carvo_test::mux_recording(rec, out);
    if (r == 0) {
      // Enough room at last: the new output is complete and in place.
      expect_good_output(out, what);
      EXPECT_EQ(list_dir(mnt), (std::vector<std::string>{"filler", "out.mp4"})) << what;
      succeeded = true;
      continue;
    }
    failures++;
    codes[r]++;
    if (r != -16) printf("%s: result %d\n", what.c_str(), r);
    EXPECT_TRUE(r == -16 || r == -2) << what << ": result " << r;
    expect_untouched(mnt, fill > 0 ? std::vector<std::string>{"filler"} : std::vector<std::string>{},
                     what);
  }
  unlink(filler.c_str());
  EXPECT_TRUE(succeeded) << "no fill level left room for the output";
  EXPECT_GT(failures, 10);
  for (auto [code, count] : codes) printf("result %d: %d runs\n", code, count);
}

}  // namespace
