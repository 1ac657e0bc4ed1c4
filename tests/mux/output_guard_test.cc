// Outputs and inputs that must never meet: an output that names an input's content or
// index (by any path: the same name, a hard link, a symbolic link) or a folder is refused
// before anything is written, and inputs that are not regular files are refused at open
// instead of blocking in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/libcarvo/libcarvo.h"
#include "support/fault_util.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using namespace carvo_test;

struct Snapshot {
  std::vector<std::string> names;
  std::string video, video_index, audio, audio_index;
};

Snapshot snapshot(const std::string& dir, const Recording& rec) {
  return {list_dir(dir), read_file(rec.video), read_file(rec.video_index), read_file(rec.audio),
          read_file(rec.audio_index)};
}

// Copies of the shared fixtures, so that a fault could only hurt this test's files.
Recording local_recording(const TempDir& dir) {
  Recording shared = make_recording(dir.path());
  Recording rec = shared;
  rec.video = dir.file("video.h264");
  rec.audio = dir.file("audio.aac");
  write_file(rec.video, read_file(shared.video));
  write_file(rec.audio, read_file(shared.audio));
  return rec;
}

struct GuardCase {
  const char* name;
  // How the output path reaches an input's file: "content", "index", "hardlink-content",
  // "symlink-index".
  const char* how;
};

class OutputGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(OutputGuard, OutputThatIsAnInputIsRefusedAndNothingChanges) {
  const GuardCase& c = GetParam();
  TempDir dir;
  Recording rec = local_recording(dir);
  const std::string how = c.how;
  std::string out;
  if (how == "content") out = rec.video;
  if (how == "index") out = rec.audio_index;
  if (how == "hardlink-content") {
    out = dir.file("linked.mp4");
    ASSERT_EQ(link(rec.audio.c_str(), out.c_str()), 0);
  }
  if (how == "symlink-index") {
    out = dir.file("pointing.mp4");
    ASSERT_EQ(symlink(rec.video_index.c_str(), out.c_str()), 0);
  }
  const Snapshot before = snapshot(dir.path(), rec);
  carvo_input* video = nullptr;
  carvo_input* audio = nullptr;
  ASSERT_EQ(carvo_file_input_open(&video, rec.video.c_str(), rec.video_index.c_str(), 1), 0);
  ASSERT_EQ(carvo_file_input_open(&audio, rec.audio.c_str(), rec.audio_index.c_str(), 1), 0);
  LogCapture logs;
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  carvo_add_input(s, video);
  carvo_add_input(s, audio);
  carvo_input_close(&video);
  carvo_input_close(&audio);
  EventLog events;
  EXPECT_EQ(carvo_start(s, EventLog::cb, &events), -6);
  carvo_close(&s);
  EXPECT_TRUE(logs.contains("is one of the inputs' files"));
  EXPECT_TRUE(events.events().empty());
  const Snapshot after = snapshot(dir.path(), rec);
  EXPECT_EQ(after.names, before.names);
  EXPECT_TRUE(after.video == before.video && after.video_index == before.video_index &&
              after.audio == before.audio && after.audio_index == before.audio_index);
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputGuard,
                         ::testing::Values(GuardCase{"Content", "content"}, GuardCase{"Index", "index"},
                                           GuardCase{"HardLinkToContent", "hardlink-content"},
                                           GuardCase{"SymlinkToIndex", "symlink-index"}),
                         [](const ::testing::TestParamInfo<GuardCase>& i) { return std::string(i.param.name); });

TEST(OutputGuard, FolderAsOutputIsRefusedAtOpen) {
  TempDir dir;
  const std::string folder = dir.file("recordings");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/keep.txt", "the user's file");
  LogCapture logs;
  carvo_session* s = nullptr;
  EXPECT_EQ(carvo_open(&s, folder.c_str(), 0), -6);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(logs.contains("is a directory"));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"recordings"});
  EXPECT_EQ(read_file(folder + "/keep.txt"), "the user's file");
}

TEST(OutputGuard, FolderMadeAtTheOutputAfterOpenIsRefusedAtStart) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  carvo_add_input(s, in);
  carvo_input_close(&in);
  EXPECT_EQ(carvo_start(s, nullptr, nullptr), -6);
  carvo_close(&s);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.mp4"});
  EXPECT_TRUE(std::filesystem::is_directory(out));
}

// Content and index paths that are not regular files: refused at once with -6. The open
// would otherwise wait for a writer of the FIFO (and read a device without end).
TEST(InputGuard, NotRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  Recording rec = make_recording(dir.path());
  struct Case {
    std::string content, index, log;
  };
  const std::vector<Case> cases = {
      {fifo, rec.video_index, "content file is not a regular file"},
      {"/dev/zero", rec.video_index, "content file is not a regular file"},
      {"/dev/null", "", "content file is not a regular file"},
      {folder, "", "content file is not a regular file"},
      {rec.video, fifo, "index file is not a regular file"},
      {rec.video, "/dev/zero", "index file is not a regular file"},
  };
  for (const Case& c : cases) {
    for (int complete : {0, 1}) {
      SCOPED_TRACE(c.content + " " + c.index + " complete " + std::to_string(complete));
      LogCapture logs;
      carvo_input* in = reinterpret_cast<carvo_input*>(1);
      EXPECT_EQ(carvo_file_input_open(&in, c.content.c_str(), c.index.empty() ? nullptr : c.index.c_str(), complete),
                -6);
      EXPECT_EQ(in, nullptr);
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

}  // namespace
