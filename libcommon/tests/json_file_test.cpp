/*
 * Tests JSON reading and writing on top of the atomic file save, which fills NAME.tmp and then
 * renames it over NAME. Real files in a temporary folder show the outcome, and a fault hook makes
 * a chosen step fail. After each failure the tests look at three things: the error text, the old
 * content and whether a tmp file was left.
 */
#include "libcommon/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libcommon/paths.h"
#include "libcommon/testing/test_support.h"

namespace common {
namespace {

TEST(JsonFileTest, AtomicWriteCreatesFoldersAndLeavesNoTmp) {
  testing::TempDir dir;
  std::string path = dir.File("a/b/cargo.json");
  nlohmann::ordered_json j;
  j["valid"] = true;
  j["count"] = JsonNumber(100.0);
  j["diameter"] = JsonNumber(1234.5);
  j["name"] = "靠负方向";
  ASSERT_TRUE(WriteJsonFile(path, j).ok());
  EXPECT_EQ(dir.Read("a/b/cargo.json"),
            "{\n  \"valid\": true,\n  \"count\": 100,\n  \"diameter\": 1234.5,\n  \"name\": "
            "\"靠负方向\"\n}");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto back = ReadJsonFile(path);
  ASSERT_TRUE(back.ok());
  // The ordered type keeps keys as inserted, so equal dumps also prove that the key order survived
  // the file.
  EXPECT_EQ(back->dump(), j.dump());
}

TEST(JsonFileTest, ReadErrorsNameTheFile) {
  testing::TempDir dir;
  auto missing = ReadJsonFile(dir.File("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  dir.Write("bad.json", "{\"a\": ");
  auto bad = ReadJsonFile(dir.File("bad.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("bad.json"), std::string::npos);
}

TEST(JsonFileTest, FailedWriteKeepsTheOldFile) {
  testing::TempDir dir;
  dir.Write("x.json", "old");
  // A folder in the place of the tmp file makes the write fail.
  ASSERT_EQ(::mkdir(dir.File("x.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(WriteFileAtomic(dir.File("x.json"), "new").ok());
  EXPECT_EQ(dir.Read("x.json"), "old");
}

// The step that FailAt turns into an EIO; for other steps it returns 0 and the save goes on. Set
// it before the hook is installed.
WriteStep g_failAt;
int FailAt(WriteStep step, const std::string&) {
  return step == g_failAt ? EIO : 0;
}

// Whichever step fails, the old file stays as it was and no NAME.tmp is left.
TEST(JsonFileTest, EveryFailedStepKeepsTheOldFile) {
  testing::TempDir dir;
  dir.Write("x.json", "old");
  // With the default options a failed sync is reported under "write ", the same as a failed write;
  // the bare names tested further down tell them apart as "fsync".
  const struct {
    WriteStep step;
    const char* prefix;
  } cases[] = {{WriteStep::kCreate, "create "},
               {WriteStep::kWrite, "write "},
               {WriteStep::kSync, "write "},
               {WriteStep::kRename, "rename "}};
  for (const auto& c : cases) {
    g_failAt = c.step;
    SetWriteFaultForTesting(&FailAt);
    Status st = WriteFileAtomic(dir.File("x.json"), "new");
    // The hook comes off before the checks: a failed ASSERT leaves the test at once and would keep
    // the fault active for later tests.
    SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(st.ok()) << c.prefix;
    EXPECT_EQ(st.error().Message(),
              std::string(c.prefix) + dir.File("x.json.tmp") + ": input/output error");
    EXPECT_EQ(dir.Read("x.json"), "old");
    EXPECT_FALSE(FileExists(dir.File("x.json.tmp"))) << c.prefix;
  }
  ASSERT_TRUE(WriteFileAtomic(dir.File("x.json"), "new").ok());
  EXPECT_EQ(dir.Read("x.json"), "new");
}

// The piece-by-piece save as the scan files use it: mode 0666 less the
// umask, no folders made, bare step names, and any failure (of a step or of
// the writer's own body) keeps the old file.
TEST(JsonFileTest, PieceByPieceSaveWithPlainOptions) {
  testing::TempDir dir;
  AtomicWriteOptions o;
  o.mode = 0666;
  o.make_dirs = false;
  o.name_tmp = false;
  // Stops at the first piece the sink refuses and hands that error up, so the save can fail with
  // it.
  auto pieces = [](const ChunkSink& sink) -> Status {
    for (const char* p : {"a ", "b ", "c"}) {
      if (Status st = sink(p); !st.ok()) return st;
    }
    return OkStatus();
  };
  // The umask belongs to the whole process. Fixing it at 022 makes the expected mode the same
  // everywhere, 0666 less 022 being 0644, and it is put back before any check can leave the test.
  const mode_t old_mask = ::umask(022);
  Status st = WriteFileAtomicWith(dir.File("s.pcd"), pieces, o);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(dir.Read("s.pcd"), "a b c");
  struct stat info;
  ASSERT_EQ(::stat(dir.File("s.pcd").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // With make_dirs off, a missing parent folder is an error, and the next check shows that it was
  // not created on the way.
  EXPECT_FALSE(WriteFileAtomicWith(dir.File("none/s.pcd"), pieces, o).ok());
  EXPECT_FALSE(FileExists(dir.File("none")));

  const struct {
    WriteStep step;
    const char* said;
  } cases[] = {{WriteStep::kCreate, "create"},
               {WriteStep::kWrite, "write"},
               {WriteStep::kSync, "fsync"},
               {WriteStep::kRename, "rename"}};
  for (const auto& c : cases) {
    g_failAt = c.step;
    SetWriteFaultForTesting(&FailAt);
    Status failed = WriteFileAtomicWith(dir.File("s.pcd"), pieces, o);
    SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(failed.ok()) << c.said;
    EXPECT_EQ(failed.error().Message(), std::string(c.said) + ": input/output error");
    EXPECT_EQ(dir.Read("s.pcd"), "a b c");
    EXPECT_FALSE(FileExists(dir.File("s.pcd.tmp"))) << c.said;
  }
  // The body returns its own error only if the sink accepted "half", so "no room" proves that the
  // refusal came after a piece was taken. That error comes back unchanged, with no step name in
  // front.
  Status refused = WriteFileAtomicWith(
      dir.File("s.pcd"),
      [](const ChunkSink& sink) {
        return sink("half").ok() ? Status(Error("no room")) : OkStatus();
      },
      o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "no room");
  EXPECT_EQ(dir.Read("s.pcd"), "a b c");
  EXPECT_FALSE(FileExists(dir.File("s.pcd.tmp")));
}

TEST(JsonFileTest, NumbersAndInvalidUtf8) {
  // Whole numbers lose their fraction, while 0.30000000000000004 must keep all 17 digits to read
  // back as the same double.
  EXPECT_EQ(JsonNumber(3.0).dump(), "3");
  EXPECT_EQ(JsonNumber(-0.1).dump(), "-0.1");
  EXPECT_EQ(JsonNumber(0.30000000000000004).dump(), "0.30000000000000004");
  // The byte 0xff is not valid UTF-8, and the library's plain dump() would throw on it; DumpJson
  // writes U+FFFD, the bytes EF BF BD, in its place.
  nlohmann::ordered_json j = std::string("a\xff");
  EXPECT_EQ(DumpJson(j), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace common
