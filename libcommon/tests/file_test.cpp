#include "libcommon/platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libcommon/platform/file_watch.h"
#include "libcommon/platform/io.h"
#include "libcommon/testing/test_support.h"

namespace common::platform {
namespace {

// Removing a stale temporary file must never follow a link into a folder,
// and a missing path must be told apart from other failures.
TEST(FileTest, TypeOfFollowsLinksOnlyWhenAsked) {
  testing::TempDir dir;
  dir.Write("sub/file", "x");
  std::filesystem::create_directory_symlink(dir.File("sub"), dir.File("link"));
  auto type = [](const std::string& path, Links links) {
    Result<FileType> t = TypeOf(path, links);
    EXPECT_TRUE(t.ok()) << path;
    return t.ok() ? *t : FileType::kOther;
  };
  EXPECT_EQ(type(dir.File("sub"), Links::kFollow), FileType::kDirectory);
  EXPECT_EQ(type(dir.File("sub/file"), Links::kFollow), FileType::kRegular);
  EXPECT_EQ(type(dir.File("link"), Links::kFollow), FileType::kDirectory);
  EXPECT_EQ(type(dir.File("link"), Links::kNoFollow), FileType::kOther);

  Result<FileType> missing = TypeOf(dir.File("nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), dir.File("nothing") + ": no such file or directory");

  ASSERT_TRUE(RemoveFile(dir.File("link"), "remove").ok());
  EXPECT_TRUE(std::filesystem::exists(dir.File("sub/file"))) << "the link went, not its folder";
  EXPECT_FALSE(RemoveFile(dir.File("sub"), "remove").ok()) << "never a folder";
}

// The relay's stop file: a deletion is told by name, a rename is not one,
// and a folder that cannot be watched says which.
TEST(FileWatchTest, TellsTheNamesOfDeletedFilesOnly) {
  testing::TempDir dir;
  dir.Write("stop", "");
  dir.Write("other", "");
  dir.Write("moved", "");
  Result<int> w = CreateRemovalWatcher("create folder watcher");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(WatchRemovals(*w, dir.path(), "watch").ok());
  EXPECT_TRUE(TakeRemovedNames(*w).empty()) << "nothing pending: no wait either";

  std::filesystem::rename(dir.File("moved"), dir.File("moved2"));
  ASSERT_TRUE(RemoveFile(dir.File("stop"), "remove").ok());
  ASSERT_TRUE(RemoveFile(dir.File("other"), "remove").ok());
  EXPECT_EQ(TakeRemovedNames(*w), (std::vector<std::string>{"stop", "other"}));
  EXPECT_TRUE(TakeRemovedNames(*w).empty());

  Status missing = WatchRemovals(*w, dir.File("nothing"), "watch " + dir.File("nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "watch " + dir.File("nothing") + ": no such file or directory");
  (void)Close(*w);
}

}  // namespace
}  // namespace common::platform
