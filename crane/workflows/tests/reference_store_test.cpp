// reference.json: the file's exact layout, the merge rules of a save, the
// truck-and-cargo clear, the load, the path search, failed writes, stale
// temporary files and the data folder check.
#include "crane/workflows/reference_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "crane/machine/config.h"
#include "crane/testing/log_capture.h"
#include "crane/workflows/tests/scan_test_env.h"
#include "libcommon/json_file.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using testing::HomeEnv;

ReferencePoint Ref(double x, double y, double z) {
  ReferencePoint p;
  p.Valid = true;
  p.X = x;
  p.Y = y;
  p.Z = z;
  p.XRaw = static_cast<int32_t>(x * 10);
  p.YRaw = static_cast<int32_t>(y * 10);
  p.ZRaw = static_cast<int32_t>(z * 10);
  return p;
}

MarkerResult Marker(double cx, double cy, double cz) {
  MarkerResult m;
  m.Valid = true;
  m.X = 120.5;
  m.Y = -7000;
  m.Z = 3000;
  m.Radius = 150;
  m.GroundY = -7000;
  m.CraneX = cx;
  m.CraneY = cy;
  m.CraneZ = cz;
  m.CraneXRaw = static_cast<int32_t>(cx * 10);
  m.CraneYRaw = static_cast<int32_t>(cy * 10);
  m.CraneZRaw = static_cast<int32_t>(cz * 10);
  m.Timestamp = *ParseRfc3339("2026-12-21T10:00:00.5Z");
  return m;
}

TruckResult Truck(double floor_h) {
  TruckResult t;
  t.Valid = true;
  t.Length = 12000;
  t.Width = 2400;
  t.FloorHeight = floor_h;
  t.CraneX = 5000;
  t.CraneZ = -6000;
  return t;
}

CargoPlan Cargo(int count) {
  CargoPlan c;
  c.Valid = true;
  c.Count = count;
  c.Diameter = 600;
  c.Height = 1200;
  c.Layers = 1;
  return c;
}

class ReferenceStoreTest : public HomeEnv {
 protected:
  common::Status Save(const ReferencePoint* ref, const MarkerResult* m, const TruckResult* t,
                      const CargoPlan* c) {
    return SavePersistedReferenceWithCargo(
        ref ? *ref : ReferencePoint{}, ref != nullptr, m ? *m : MarkerResult{}, m != nullptr,
        t ? *t : TruckResult{}, t != nullptr, c ? *c : CargoPlan{}, c != nullptr);
  }
  std::string Text() { return *common::ReadFile(RefPath()); }
  StoredReference Load() {
    auto s = LoadPersistedReferenceWithCargo();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : StoredReference{};
  }
};

TEST_F(ReferenceStoreTest, FileLayoutIsExact) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ReferencePoint ref = Ref(1000.5, 200, -1000);
  ref.Timestamp = SysTime{} + std::chrono::milliseconds(1797845400123LL);
  const MarkerResult m = Marker(800, 150.25, -7000);
  ASSERT_TRUE(Save(&ref, &m, nullptr, nullptr).ok());
  std::string text = Text();
  // The save time is the one moving part.
  const std::string key = "\"updated_at\": \"";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const auto end = text.find('"', at + key.size());
  ASSERT_TRUE(ParseRfc3339(text.substr(at + key.size(), end - at - key.size())).ok());
  text.replace(at + key.size(), end - at - key.size(), "T");
  // Two-space JSON, keys in the file's order, no line end after the brace.
  EXPECT_EQ(text, *common::ReadFile(SCAN_TEST_DIR "/reference_layout.json"));

  // And it reads back as it was written.
  StoredReference s = Load();
  EXPECT_EQ(s.Marker, m);
  EXPECT_EQ(s.RefPoint.Timestamp, ref.Timestamp);
  EXPECT_EQ(s.RefPoint.XRaw, 10005);
}

TEST_F(ReferenceStoreTest, OffsetNeedsBothPointAndMarker) {
  const ReferencePoint ref = Ref(1000, 200, -1000);
  ASSERT_TRUE(Save(&ref, nullptr, nullptr, nullptr).ok());
  EXPECT_NE(Text().find("  \"offset\": {\n    \"valid\": false,\n    \"dx_mm\": 0,\n    \"dy_mm\": "
                        "0,\n    \"dz_mm\": 0\n  },\n  \"truck\": {"),
            std::string::npos)
      << Text();
  for (const char* absent : {"description", "has_truck", "has_cargo", "\"cargo\""}) {
    EXPECT_EQ(Text().find(absent), std::string::npos) << absent;
  }
}

TEST_F(ReferenceStoreTest, SaveMergesWhatTheCallerLeavesOut) {
  const ReferencePoint ref = Ref(1000, 200, -1000);
  const MarkerResult m1 = Marker(800, 100, -7000);
  const TruckResult truck = Truck(1200);
  const CargoPlan cargo = Cargo(6);
  ASSERT_TRUE(Save(&ref, &m1, &truck, &cargo).ok());

  // A new marker alone: the file's point, truck and cargo stay, and the
  // offset is taken from the file's point and the new marker.
  const MarkerResult m2 = Marker(900, 50, -6900);
  ASSERT_TRUE(Save(nullptr, &m2, nullptr, nullptr).ok());
  StoredReference s = Load();
  EXPECT_TRUE(s.HasRefPoint);
  EXPECT_EQ(s.RefPoint.X, 1000);
  EXPECT_TRUE(s.HasMarker);
  EXPECT_EQ(s.Marker, m2);
  EXPECT_TRUE(s.HasTruck);
  EXPECT_EQ(s.Truck, truck);
  EXPECT_TRUE(s.HasCargo);
  EXPECT_EQ(s.Cargo.Count, 6);
  auto doc = *common::ParseJson(Text());
  EXPECT_EQ(doc["offset"]["dx_mm"], 100);
  EXPECT_EQ(doc["offset"]["dy_mm"], 150);
  EXPECT_EQ(doc["offset"]["dz_mm"], 5900);
  EXPECT_EQ(doc["offset"]["description"], "Grab Reference Point - Scanned Marker Position (mm)");

  // Items passed as present but not valid are written as absent; a cargo
  // passed as present but not valid removes the file's cargo.
  const MarkerResult invalidMarker;
  const TruckResult invalidTruck;
  const CargoPlan invalidCargo;
  ASSERT_TRUE(Save(nullptr, &invalidMarker, &invalidTruck, &invalidCargo).ok());
  s = Load();
  EXPECT_TRUE(s.HasRefPoint);
  EXPECT_FALSE(s.HasMarker);
  EXPECT_FALSE(s.HasTruck);
  EXPECT_FALSE(s.HasCargo);
  doc = *common::ParseJson(Text());
  EXPECT_EQ(doc["offset"]["valid"], false);
  EXPECT_TRUE(doc.contains("truck"));
  EXPECT_FALSE(doc.contains("cargo"));
  EXPECT_FALSE(doc.contains("has_truck"));
}

TEST_F(ReferenceStoreTest, ClearDropsTruckAndCargoOnly) {
  // A missing file: nothing to clear and nothing created.
  ASSERT_TRUE(ClearPersistedTruckAndCargo().ok());
  EXPECT_FALSE(common::FileExists(RefPath()));

  const ReferencePoint ref = Ref(1000, 200, -1000);
  const MarkerResult m = Marker(800, 100, -7000);
  const TruckResult truck = Truck(1200);
  const CargoPlan cargo = Cargo(6);
  ASSERT_TRUE(Save(&ref, &m, &truck, &cargo).ok());
  ASSERT_TRUE(ClearPersistedTruckAndCargo().ok());
  StoredReference s = Load();
  EXPECT_TRUE(s.HasRefPoint);
  EXPECT_EQ(s.Marker, m);
  EXPECT_FALSE(s.HasTruck);
  EXPECT_EQ(s.Truck, TruckResult{});
  EXPECT_FALSE(s.HasCargo);

  // Nothing left to clear: the bytes, time stamp included, stay.
  const std::string before = Text();
  ASSERT_TRUE(ClearPersistedTruckAndCargo().ok());
  EXPECT_EQ(Text(), before);

  // A file that does not decode is reported and kept.
  ASSERT_TRUE(common::WriteFileAtomic(RefPath(), "{not json").ok());
  auto st = ClearPersistedTruckAndCargo();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("unmarshal reference file error: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(Text(), "{not json");
}

TEST_F(ReferenceStoreTest, LoadFailuresAndKeysInAnyCase) {
  auto missing = LoadPersistedReferenceWithCargo();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotFound)) << missing.error().Message();

  ASSERT_TRUE(common::WriteFileAtomic(RefPath(), "[1, 2").ok());
  auto bad = LoadPersistedReferenceWithCargo();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("unmarshal " + RefPath() + ": ", 0), 0u)
      << bad.error().Message();

  // Deep nesting is an ordinary value, not a crash.
  const std::string deep =
      "{\"marker\": {\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}}";
  ASSERT_TRUE(common::WriteFileAtomic(RefPath(), deep).ok());
  auto nested = LoadPersistedReferenceWithCargo();
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().Message().find("marker"), std::string::npos);

  ASSERT_TRUE(
      common::WriteFileAtomic(RefPath(), R"({"ref_point": {"timestamp": "9999-12-31T23:59:59Z"}})")
          .ok());
  auto far = LoadPersistedReferenceWithCargo();
  ASSERT_FALSE(far.ok());
  EXPECT_NE(far.error().Message().find("ref_point.timestamp: time out of range"),
            std::string::npos);

  ASSERT_TRUE(common::WriteFileAtomic(RefPath(), R"({"Has_Marker": true, "MARKER": {"Valid": true,
      "Crane_X": 12.5, "radius": 99}, "unknown": [1], "has_cargo": true})")
                  .ok());
  StoredReference s = Load();
  EXPECT_TRUE(s.HasMarker);
  EXPECT_TRUE(s.Marker.Valid);
  EXPECT_EQ(s.Marker.CraneX, 12.5);
  EXPECT_EQ(s.Marker.Radius, 99);
  EXPECT_FALSE(s.HasRefPoint);
  EXPECT_FALSE(s.HasCargo);  // has_cargo without a cargo record
}

TEST_F(ReferenceStoreTest, PathSearchAndSaveTarget) {
  EXPECT_EQ(DefaultReferencePath(), RefPath());
  EXPECT_EQ(GetReferenceFilePath(), RefPath());

  // Only ./reference.json exists: reads and the clear use it, saves go to
  // the default path.
  const TruckResult truck = Truck(1200);
  const std::string local = cwd_.File("reference.json");
  ASSERT_TRUE(common::WriteFileAtomic(local, common::DumpJson(PersistedReferenceToJson([&] {
                                        PersistedReferenceData d;
                                        d.HasTruck = true;
                                        d.Truck = truck;
                                        return d;
                                      }())))
                  .ok());
  EXPECT_EQ(GetReferenceFilePath(), "reference.json");
  EXPECT_TRUE(Load().HasTruck);
  const ReferencePoint ref = Ref(1, 2, 3);
  ASSERT_TRUE(Save(&ref, nullptr, nullptr, nullptr).ok());
  EXPECT_TRUE(common::FileExists(RefPath()));
  EXPECT_FALSE(common::ParseJson(Text())->contains("has_truck"));
  EXPECT_EQ(GetReferenceFilePath(), RefPath());

  // A configured path wins for everything, its folder made on the first save.
  const std::string configured = home_.path() + "/elsewhere/sub/ref.json";
  SetReferenceFilePath(configured);
  EXPECT_EQ(GetReferenceFilePath(), configured);
  ASSERT_TRUE(Save(&ref, nullptr, nullptr, nullptr).ok());
  EXPECT_TRUE(common::FileExists(configured));
}

TEST_F(ReferenceStoreTest, CraneJsonRefFileBecomesTheConfiguredPath) {
  const std::string mine = home_.path() + "/mine/reference.json";
  cwd_.Write("crane.json", "{\"ref_file\": \"" + mine + "\"}");
  LoadConfigFrom({cwd_.File("crane.json")});
  EXPECT_EQ(GetReferenceFilePath(), mine);
}

// The step of the atomic write that the current case makes fail.
common::WriteStep g_failStep;
int FailStep(common::WriteStep step, const std::string&) {
  return step == g_failStep ? ENOSPC : 0;
}

// A save whose temporary file cannot be created, written, synced or renamed
// never touches the good file: no write in place, the error is returned and
// logged, and no NAME.tmp stays behind.
TEST_F(ReferenceStoreTest, FailedSaveKeepsTheGoodFile) {
  testing::LogCapture log;
  const ReferencePoint ref = Ref(1, 2, 3);
  const CargoPlan cargo = Cargo(8);
  ASSERT_TRUE(Save(&ref, nullptr, nullptr, &cargo).ok());
  const std::string good = Text();
  const ReferencePoint other = Ref(4, 5, 6);
  struct {
    common::WriteStep step;
    const char* prefix;
  } cases[] = {
      {common::WriteStep::kCreate, "write reference file error: create "},
      {common::WriteStep::kWrite, "write reference file error: write "},
      {common::WriteStep::kSync, "write reference file error: write "},
      {common::WriteStep::kRename, "failed to save "},
  };
  for (const auto& c : cases) {
    g_failStep = c.step;
    common::SetWriteFaultForTesting(&FailStep);
    auto st = Save(&other, nullptr, nullptr, nullptr);
    common::SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(st.ok()) << c.prefix;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(Text(), good) << c.prefix;
    EXPECT_FALSE(common::FileExists(RefPath() + ".tmp")) << c.prefix;
  }
  EXPECT_EQ(log.Count("[RefStore] Failed to save reference data to " + RefPath() + ": "), 4);
  EXPECT_EQ(log.Count("[RefStore] Persisted reference data saved"), 1);

  // A real full device: the temporary name leads to /dev/full (ENOSPC).
  ASSERT_EQ(::symlink("/dev/full", (RefPath() + ".tmp").c_str()), 0);
  auto st = Save(&other, nullptr, nullptr, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("no space left on device"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Text(), good);
  EXPECT_FALSE(common::FileExists(RefPath() + ".tmp"));

  // The clear goes the same way.
  g_failStep = common::WriteStep::kRename;
  common::SetWriteFaultForTesting(&FailStep);
  EXPECT_FALSE(ClearPersistedTruckAndCargo().ok());
  common::SetWriteFaultForTesting(nullptr);
  EXPECT_EQ(Text(), good);
}

// A cleared item passed as present but not valid is written as absent; an
// item passed as absent is still kept from the file, as older callers expect.
TEST_F(ReferenceStoreTest, ClearedItemsAreSavedAsCleared) {
  const ReferencePoint ref = Ref(1, 2, 3);
  const CargoPlan cargo = Cargo(8);
  ASSERT_TRUE(Save(&ref, nullptr, nullptr, &cargo).ok());
  const ReferencePoint cleared;
  const CargoPlan noCargo;
  ASSERT_TRUE(Save(&cleared, nullptr, nullptr, &noCargo).ok());
  const StoredReference s = Load();
  EXPECT_FALSE(s.HasRefPoint);
  EXPECT_FALSE(s.HasCargo);
  EXPECT_EQ(Text().find("\"cargo\""), std::string::npos);
}

TEST_F(ReferenceStoreTest, StaleTempFilesAndTheDataFolder) {
  testing::LogCapture log;
  // No folder yet: the home above it takes the first save; nothing is created.
  EXPECT_TRUE(CheckDataFolderWritable().ok());
  EXPECT_FALSE(common::FileExists(DataDir()));

  ASSERT_TRUE(common::MakeDirs(DataDir()).ok());
  EXPECT_TRUE(CheckDataFolderWritable().ok());
  for (const char* name : {"reference.json.tmp", "cargo.json.tmp", "loading_plan.json.tmp"}) {
    ASSERT_TRUE(common::WriteFileAtomic(DataDir() + "/" + name, "{\"half").ok());
  }
  ASSERT_TRUE(common::WriteFileAtomic(DataDir() + "/other.tmp", "x").ok());
  RemoveStaleSaveTemps();
  for (const char* name : {"reference.json.tmp", "cargo.json.tmp", "loading_plan.json.tmp"}) {
    EXPECT_FALSE(common::FileExists(DataDir() + "/" + name)) << name;
  }
  EXPECT_TRUE(common::FileExists(DataDir() + "/other.tmp"));  // not one of ours
  EXPECT_EQ(log.Count("[RefStore] Removed unfinished save "), 3);

  // crane.data is a plain file: said at once, and every save fails.
  ASSERT_EQ(::system(("rm -rf '" + DataDir() + "' && touch '" + DataDir() + "'").c_str()), 0);
  auto st = CheckDataFolderWritable();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), DataDir() + " is not a directory");
  const ReferencePoint ref = Ref(1, 2, 3);
  auto saved = Save(&ref, nullptr, nullptr, nullptr);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Message().rfind("create reference directory error: ", 0), 0u);
  EXPECT_EQ(log.Count("[RefStore] Failed to save reference data to "), 1);
}

}  // namespace
}  // namespace crane
