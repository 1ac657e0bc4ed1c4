// Every path the library hands FFmpeg is a plain file: a colon in it, even in the first
// segment of a path relative to the working directory, must not select a protocol.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "modules/libcarvo/libcarvo.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// Runs the test inside its temporary folder, so that relative paths land there.
class InFolder {
 public:
  // Remembers the current directory so that the destructor can go back. An empty old_ marks that
  // it could not be read, and then no return is tried. The directory belongs to the whole process,
  // so it must not stay changed for later tests.
  explicit InFolder(const std::string& dir) {
    if (!getcwd(old_, sizeof old_)) old_[0] = '\0';
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InFolder() {
    if (old_[0]) {
      EXPECT_EQ(chdir(old_), 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  char old_[PATH_MAX];
  bool ok_ = false;
};

// The library calls that take a path, each run with a relative and an absolute one.
enum class Op { Session, FileInput, Merge, MediaInfo };

struct ColonCase {
  const char* name;
  Op op;
  bool relative;
};

// name as the library sees it: relative to the folder, or absolute inside it.
std::string as_given(const TempDir& dir, const ColonCase& c, const std::string& name) {
  // The relative form begins with "zz:", which looks like a protocol prefix to FFmpeg. In the
  // absolute form the colon comes after a slash.
  return c.relative ? name : dir.file(name);
}

class ColonPathTest : public ::testing::TestWithParam<ColonCase> {};

TEST_P(ColonPathTest, IsAPlainFile) {
  const ColonCase& c = GetParam();
  TempDir dir;
  // Declared after dir and therefore destroyed first: the process leaves the folder before TempDir
  // goes away.
  InFolder here(dir.path());
  ASSERT_TRUE(here.ok());
  const std::string out = as_given(dir, c, "zz:out.mp4");
  switch (c.op) {
    case Op::Session:
    case Op::FileInput: {
      carvo_input* in = nullptr;
      if (c.op == Op::FileInput) {
        const std::string video = as_given(dir, c, "zz:video.h264");
        // Test files are placed and checked through their absolute path, whichever form the
        // library gets, so a name resolved in another way shows up as a missing file.
        write_file(dir.file("zz:video.h264"), read_file(h264_annexb()));
        ASSERT_EQ(carvo_file_input_open(&in, video.c_str(), nullptr, 1), 0);
      } else {
        in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
      }
      carvo_session* s = nullptr;
      ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
      ASSERT_EQ(carvo_add_input(s, in), 0);
      // The test gives up its handle before the start, so the session has to run on what
      // carvo_add_input took.
      carvo_input_close(&in);
      EXPECT_EQ(carvo_start(s, nullptr, nullptr), 0);
      carvo_close(&s);
      break;
    }
    case Op::Merge: {
      write_file(dir.file("zz:a.mp4"), read_file(mp4_h264_bframes_aac()));
      const std::string a = as_given(dir, c, "zz:a.mp4");
      // The same file serves as both inputs, so one colon name covers both of the input arguments.
      EXPECT_EQ(carvo_merge(a.c_str(), a.c_str(), out.c_str()), 0);
      break;
    }
    case Op::MediaInfo: {
      // This operation only reads. Its input is stored under the output name so that the common
      // checks after the switch hold for it too.
      write_file(dir.file("zz:out.mp4"), read_file(mp4_h264_bframes_aac()));
      zv_variant* info = nullptr;
      EXPECT_EQ(carvo_media_info(out.c_str(), &info), 0);
      ASSERT_NE(info, nullptr);
      // The default of 0 makes a missing "duration" fail this check as well.
      EXPECT_GT(carvo_param_get_int32(info, "duration", 0), 1000);
      carvo_param_free(info);
      break;
    }
  }
  const std::string written = dir.file("zz:out.mp4");
  ASSERT_TRUE(file_exists(written));
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(file_exists(written + ".tmp"));
  EXPECT_EQ(decode_errors(written), "");
  EXPECT_FALSE(probe_streams(written).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ColonPathTest,
    ::testing::Values(ColonCase{"SessionRelative", Op::Session, true},
                      ColonCase{"SessionAbsolute", Op::Session, false},
                      ColonCase{"FileInputRelative", Op::FileInput, true},
                      ColonCase{"FileInputAbsolute", Op::FileInput, false},
                      ColonCase{"MergeRelative", Op::Merge, true},
                      ColonCase{"MergeAbsolute", Op::Merge, false},
                      ColonCase{"MediaInfoRelative", Op::MediaInfo, true},
                      ColonCase{"MediaInfoAbsolute", Op::MediaInfo, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
