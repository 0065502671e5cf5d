#include "libcommon/platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(type(dir.File("sub/file"), Links::kFollow), FileType::kOther);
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

}  // namespace
}  // namespace common::platform
