/*
 * Checks the layer that talks to the file system directly: listing, making directories, renaming
 * without replacing, and replacing a file's contents. Listing and renaming return 0 or a positive
 * errno value. Callbacks keep their state behind the user pointer, and their return value decides
 * whether the listing goes on.
 */
#include "platform/fs/zv_fs_platform.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

using carvo_test::read_file;
using carvo_test::TempDir;
using carvo_test::write_file;

namespace {

TEST(FsPlatform, ListDirStopsWhenAskedAndReportsWhyItCannotOpen) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_file(dir.file(name), name);
  int seen = 0;
  // Returning nonzero ends the listing: the second of the three entries brings the counter to 2
  // and stops it. Stopping early still counts as success, so the call returns 0.
  auto stop_after_two = [](const char*, bool, void* user) {
    return ++*static_cast<int*>(user) == 2 ? 1 : 0;
  };
  EXPECT_EQ(zv_fs_list_dir(dir.path().c_str(), stop_after_two, &seen), 0);
  EXPECT_EQ(seen, 2);
  auto none = [](const char*, bool, void*) { return 0; };
  EXPECT_EQ(zv_fs_list_dir(dir.file("missing").c_str(), none, nullptr), ENOENT);
  EXPECT_EQ(zv_fs_list_dir(dir.file("a").c_str(), none, nullptr), ENOTDIR);
}

TEST(FsPlatform, RenameOfDirectoriesNeverReplacesEither) {
  TempDir dir;
  ASSERT_EQ(zv_fs_mkdir(dir.file("d1").c_str()), 0);
  ASSERT_EQ(zv_fs_mkdir(dir.file("d2").c_str()), 0);
  EXPECT_EQ(zv_fs_mkdir(dir.file("d2").c_str()), 0);  // an existing directory is success
  write_file(dir.file("f"), "f");
  EXPECT_EQ(zv_fs_mkdir(dir.file("f").c_str()), -1);  // a file in the way is not
  EXPECT_EQ(zv_fs_rename_noreplace(dir.file("d1").c_str(), dir.file("d2").c_str()), EEXIST);
  EXPECT_EQ(zv_fs_rename_noreplace(dir.file("d1").c_str(), dir.file("d3").c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat(dir.file("d3").c_str(), &st), 0);
}

TEST(FsPlatform, ReplaceFileRefusesADirectoryAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_EQ(zv_fs_mkdir(dir.file("target").c_str()), 0);
  EXPECT_NE(zv_fs_replace_file(dir.file("target").c_str(), "x", 1), 0);
  int entries = 0;
  auto count = [](const char*, bool, void* user) {
    ++*static_cast<int*>(user);
    return 0;
  };
  // Counts what the refused replacement left behind; only the directory itself may remain, with no
  // half-finished file beside it.
  zv_fs_list_dir(dir.path().c_str(), count, &entries);
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(zv_fs_replace_file(dir.file("new").c_str(), "abc", 3), 0);
  EXPECT_EQ(read_file(dir.file("new")), "abc");
  // Zero bytes is a valid content: the old "abc" must vanish, not survive.
  EXPECT_EQ(zv_fs_replace_file(dir.file("new").c_str(), "", 0), 0);
  EXPECT_EQ(read_file(dir.file("new")), "");
}

}  // namespace
