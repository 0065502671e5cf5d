// reference_store.cpp: reference.json: its record, path rules, merge-save,
// truck-and-cargo clear and load, all under one process-wide lock.
#include "crane/workflows/reference_store.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "crane/machine/config.h"
#include "crane/planner/json_fields.h"
#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/platform/file.h"
#include "libcommon/text.h"

namespace crane {

namespace {

using common::JsonNumber;

// Stored beside the offset to tell a reader of the file its sign: reference point minus marker.
constexpr char kOffsetDescription[] = "Grab Reference Point - Scanned Marker Position (mm)";

// Guards configuredPath and the file itself. The mutex is not recursive: code that holds it must
// use the helpers ending in Locked, because GetReferenceFilePath or GetReferenceSavePath would
// lock it again and hang.
std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

// Empty means that no path is configured. As a static inside a function it is built on first use,
// so a call during static initialisation finds it ready.
std::string& configuredPath() {
  static std::string path;
  return path;
}

// crane.json's ref_file reaches the store through the configuration's seam.
const bool kPathSetterRegistered = [] {
  // Only the function pointer is handed over here, while this constant is initialised; the path
  // itself arrives when the configuration calls the setter.
  SetReferencePathSetter(&SetReferenceFilePath);
  return true;
}();

// The reference point keeps its time as a system clock instant; the file as
// RFC 3339 text in the local zone. The epoch stands for "never set".
WallTime toWall(std::chrono::system_clock::time_point tp) {
  // A zero WallTime stands for the unset time, and fromWall turns it back into the epoch, so
  // "never set" survives a save and a load.
  if (tp.time_since_epoch().count() == 0) return WallTime{};
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  WallTime t;
  // Division truncates toward zero, so times before 1970 need one second less to keep nanos
  // positive. For ns = -1500000000 the quotient is -1 and the remainder negative, giving -2
  // seconds and 500000000 nanos.
  t.unix_seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm local {};
  // The offset is the one in force at that instant, so daylight saving follows the stored time and
  // not the present. If the conversion fails, the offset is 0, which is UTC.
  t.offset_seconds =
      localtime_r(&secs, &local) != nullptr ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return t;
}
// False when the time lies beyond what the clock's nanosecond count holds
// (about 1678 to 2262).
bool fromWall(const WallTime& w, std::chrono::system_clock::time_point& out) {
  // 9e9 seconds are 9e18 ns, below the int64 limit of about 9.22e18, so neither the conversion to
  // nanoseconds nor the added fraction can overflow.
  constexpr int64_t kMaxSeconds = 9'000'000'000;
  // Set first, so that a refused time leaves the epoch behind and not an old value.
  out = {};
  if (w.IsZero()) return true;
  if (w.unix_seconds > kMaxSeconds || w.unix_seconds < -kMaxSeconds) return false;
  out += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(w.unix_seconds) + std::chrono::nanoseconds(w.nanos));
  return true;
}

Json refPointJson(const ReferencePoint& p) {
  Json j = Json::object();
  j["valid"] = p.Valid;
  j["x"] = JsonNumber(p.X);
  j["y"] = JsonNumber(p.Y);
  j["z"] = JsonNumber(p.Z);
  j["x_raw"] = p.XRaw;
  j["y_raw"] = p.YRaw;
  j["z_raw"] = p.ZRaw;
  j["timestamp"] = FormatRfc3339(toWall(p.Timestamp));
  return j;
}

// False when the time stamp cannot be held.
bool readRefPoint(JsonFieldReader& r, ReferencePoint& p) {
  r.Bool("valid", p.Valid);
  r.Double("x", p.X);
  r.Double("y", p.Y);
  r.Double("z", p.Z);
  r.Int32("x_raw", p.XRaw);
  r.Int32("y_raw", p.YRaw);
  r.Int32("z_raw", p.ZRaw);
  WallTime t;
  r.Time("timestamp", t);
  // The result covers only the range of the time; wrong types are left to the reader's own error
  // state.
  return fromWall(t, p.Timestamp);
}

// Object keys in lower case, so that keys match without regard to case; the
// first of two keys that differ only in case wins. Values are moved, never
// copied, and nothing below the records' own depth is visited, so a deeply
// nested file costs no recursion.
constexpr int kRecordDepth = 12;

// The root counts as depth 0 and an array uses up a level too, so objects at depths 0 to 11 get
// lower-case keys and anything deeper is returned untouched. Raise kRecordDepth if a record gains
// nesting beyond that.
Json lowerKeys(Json j, int depth = 0) {
  if (depth >= kRecordDepth) return j;
  if (j.is_array()) {
    for (auto& e : j) e = lowerKeys(std::move(e), depth + 1);
    return j;
  }
  if (!j.is_object()) return j;
  Json o = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = common::ToLowerAscii(it.key());
    // With "Truck" followed by "truck", the first is stored under "truck" and the second is
    // dropped.
    if (!o.contains(k)) o[k] = lowerKeys(std::move(it.value()), depth + 1);
  }
  return o;
}

common::Result<PersistedReferenceData> decodeOwned(Json j);

// Reads nothing that the lock guards, so DefaultReferencePath may call it without holding the
// lock.
std::string defaultPathUnlocked() {
  return common::JoinPath(DefaultReferenceDir(), "reference.json");
}

// Where to read from: the configured path, then the default folder, the working directory and the
// program's folder. A configured path is returned without checking that it exists, so a missing
// file there is not replaced by one from elsewhere. When nothing is found the default path comes
// back, and the caller's read reports the missing file.
std::string searchPathLocked() {
  const std::string& configured = configuredPath();
  if (!configured.empty()) return configured;
  const std::string def = defaultPathUnlocked();
  if (common::FileExists(def)) return def;
  if (common::FileExists("reference.json")) return "reference.json";
  const std::string exeDir = common::ExecutableDir();
  if (!exeDir.empty()) {
    const std::string beside = common::JoinPath(exeDir, "reference.json");
    if (common::FileExists(beside)) return beside;
  }
  return def;
}

// A save does not use the fallback places of searchPathLocked, even when the file was read from
// one. Once the default file is written, it comes before them in the search.
std::string savePathLocked() {
  return configuredPath().empty() ? defaultPathUnlocked() : configuredPath();
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and "b.json" gives an empty string. Without the
// root case "/b.json" would also give an empty string and look like a relative path.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file renamed over the target. A failed write, sync or rename
// leaves the old file as it was: writing the target in place instead could
// truncate a good file and leave half of the new one (a full disk). The
// caller holds the store lock.
common::Status writeSequence(const std::string& path, const std::string& data) {
  auto st = common::WriteFileAtomic(path, data);
  if (st.ok()) return st;
  common::Logf("[RefStore] Failed to save reference data to %s: %s", path.c_str(),
               st.error().Message().c_str());
  // Tests whether the message starts with "rename ", so the choice of wrapper depends on the
  // wording of WriteFileAtomic's errors.
  if (st.error().Message().rfind("rename ", 0) == 0) {
    return st.error().Wrap(common::Sprintf("failed to save %s", path.c_str()));
  }
  return st.error().Wrap("write reference file error");
}

}  // namespace

Json PersistedReferenceToJson(const PersistedReferenceData& d) {
  Json j = Json::object();
  j["version"] = d.Version;
  j["updated_at"] = FormatRfc3339(d.UpdatedAt);
  j["has_ref_point"] = d.HasRefPoint;
  j["ref_point"] = refPointJson(d.RefPoint);
  j["has_marker"] = d.HasMarker;
  j["marker"] = MarkerResultToJson(d.Marker);
  Json off = Json::object();
  off["valid"] = d.Offset.Valid;
  off["dx_mm"] = JsonNumber(d.Offset.DX);
  off["dy_mm"] = JsonNumber(d.Offset.DY);
  off["dz_mm"] = JsonNumber(d.Offset.DZ);
  if (!d.Offset.Description.empty()) off["description"] = d.Offset.Description;
  j["offset"] = std::move(off);
  // The truck and cargo flags are written only when true, and a missing flag reads back as false.
  // The truck record is written regardless of its flag.
  if (d.HasTruck) j["has_truck"] = true;
  j["truck"] = TruckResultToJson(d.Truck);
  if (d.HasCargo) j["has_cargo"] = true;
  if (d.Cargo) j["cargo"] = CargoPlanToCraneJson(*d.Cargo);
  return j;
}

// Copies the tree, because decodeOwned takes its argument apart while lowering the keys.
// DecodePersistedReference owns its parsed tree and moves it instead.
common::Result<PersistedReferenceData> PersistedReferenceFromJson(const Json& in) {
  return decodeOwned(in);
}

namespace {

common::Result<PersistedReferenceData> decodeOwned(Json in) {
  const Json j = lowerKeys(std::move(in));
  PersistedReferenceData d;
  // A file without the key then yields an empty version, not the value a new record starts with.
  d.Version.clear();
  JsonFieldReader r(j, "");
  r.String("version", d.Version);
  r.Time("updated_at", d.UpdatedAt);
  r.Bool("has_ref_point", d.HasRefPoint);
  bool refTimeOk = true;
  r.Object("ref_point", [&](JsonFieldReader& sub) { refTimeOk = readRefPoint(sub, d.RefPoint); });
  r.Bool("has_marker", d.HasMarker);
  r.Object("offset", [&](JsonFieldReader& sub) {
    sub.Bool("valid", d.Offset.Valid);
    sub.Double("dx_mm", d.Offset.DX);
    sub.Double("dy_mm", d.Offset.DY);
    sub.Double("dz_mm", d.Offset.DZ);
    sub.String("description", d.Offset.Description);
  });
  r.Bool("has_truck", d.HasTruck);
  r.Bool("has_cargo", d.HasCargo);
  // Field errors are reported before the time range, and both before the nested records are
  // decoded.
  if (!r.ok()) return r.error();
  if (!refTimeOk) {
    return common::Error("ref_point.timestamp: time out of range", common::ErrorKind::kParse);
  }
  if (j.is_object()) {
    // A null value counts as absent and leaves the default record. The three nested records have
    // decoders of their own, so their errors are wrapped with the key to show where the fault
    // lies.
    if (auto it = j.find("marker"); it != j.end() && !it->is_null()) {
      auto m = MarkerResultFromJson(*it);
      if (!m.ok()) return m.error().Wrap("marker");
      d.Marker = *m;
    }
    if (auto it = j.find("truck"); it != j.end() && !it->is_null()) {
      auto t = TruckResultFromJson(*it);
      if (!t.ok()) return t.error().Wrap("truck");
      d.Truck = *t;
    }
    if (auto it = j.find("cargo"); it != j.end() && !it->is_null()) {
      auto c = CargoPlanFromCraneJson(*it);
      if (!c.ok()) return c.error().Wrap("cargo");
      d.Cargo = std::move(*c);
    }
  }
  return d;
}

}  // namespace

std::string EncodePersistedReference(const PersistedReferenceData& d) {
  return common::DumpJson(PersistedReferenceToJson(d), 2);
}

common::Result<PersistedReferenceData> DecodePersistedReference(const std::string& text) {
  auto j = ParseJsonText(text);
  if (!j.ok()) return j.error();
  return decodeOwned(std::move(*j));
}

std::string DefaultReferenceDir() {
  const std::string home = common::HomeDir();
  if (home.empty()) return ".";
  return common::JoinPath(home, "crane.data");
}

std::string DefaultReferencePath() {
  return defaultPathUnlocked();
}

// An empty path brings back the default search. A save in progress holds the lock, so it finishes
// on the path it started with.
void SetReferenceFilePath(const std::string& path) {
  std::lock_guard lk(storeMu());
  configuredPath() = path;
}

std::string GetReferenceFilePath() {
  std::lock_guard lk(storeMu());
  return searchPathLocked();
}

std::string GetReferenceSavePath() {
  std::lock_guard lk(storeMu());
  return savePathLocked();
}

// The lock is released before the loop starts, so call this before saves begin; otherwise it could
// remove the temporary file of a running one. When two of the paths are equal, the second pass
// finds nothing and moves on.
void RemoveStaleSaveTemps() {
  std::string paths[] = {GetReferenceSavePath(), GetReferenceFilePath(), DefaultCargoPath(),
                         DefaultLoadingPlanPath()};
  for (const auto& p : paths) {
    const std::string tmp = p + ".tmp";
    // Only what a save of ours leaves behind: a plain file or a symbolic link.
    const auto type = common::platform::TypeOf(tmp, common::platform::Links::kNoFollow);
    if (!type.ok() || *type == common::platform::FileType::kDirectory) continue;
    if (common::platform::RemoveFile(tmp, tmp).ok()) {
      common::Logf("[RefStore] Removed unfinished save %s", tmp.c_str());
    }
  }
}

common::Status CheckDataFolderWritable() {
  // Without creating anything: the folder itself when it exists, else the
  // nearest folder above it, where the first save would create it.
  std::string dir = parentOf(GetReferenceSavePath());
  if (dir.empty()) dir = ".";
  for (;;) {
    const auto type = common::platform::TypeOf(dir);
    if (type.ok()) {
      if (*type != common::platform::FileType::kDirectory) {
        return common::Error(dir + " is not a directory", common::ErrorKind::kIo);
      }
      return common::platform::CheckWritableFolder(dir);
    }
    // Only a missing folder sends the search upwards; any other error, such as denied access, is
    // returned. With "/a/b/c" and only "/a" present, the check lands on "/a".
    if (!type.error().Is(common::ErrorKind::kNotFound)) return type.error();
    // Ends the climb: the parent of "." would be "." again and the loop would not stop.
    if (dir == "." || dir == "/") return common::OkStatus();
    const std::string up = parentOf(dir);
    dir = up.empty() ? "." : up;
  }
}

// A false flag means "keep what is stored", while a true flag with an invalid record means "drop
// it". With has_cargo true and cargo.Valid false, the stored cargo is not merged back and the new
// file has none.
common::Status SavePersistedReferenceWithCargo(const ReferencePoint& ref, bool has_ref,
                                               const MarkerResult& marker, bool has_marker,
                                               const TruckResult& truck, bool has_truck,
                                               CargoPlan cargo, bool has_cargo) {
  // Held from reading the old file to writing the new one, so that two saves in this process
  // cannot each merge from the same old state and lose one change.
  std::lock_guard lk(storeMu());
  const std::string path = savePathLocked();
  const std::string dir = parentOf(path);
  if (!dir.empty() && dir != ".") {
    if (auto st = common::MakeDirs(dir); !st.ok()) {
      common::Logf("[RefStore] Failed to save reference data to %s: %s", path.c_str(),
                   st.error().Message().c_str());
      return st.error().Wrap("create reference directory error");
    }
  }

  ReferencePoint refOut = ref;
  MarkerResult markerOut = marker;
  TruckResult truckOut = truck;
  std::optional<CargoPlan> cargoOut;
  if (has_cargo && cargo.Valid) cargoOut = std::move(cargo);

  // An old file that is missing or cannot be decoded contributes nothing, and the save goes on
  // with the caller's records alone.
  if (auto text = common::ReadFile(path); text.ok()) {
    if (auto old = DecodePersistedReference(*text); old.ok()) {
      if (!has_ref && old->HasRefPoint) {
        refOut = old->RefPoint;
        has_ref = true;
      }
      if (!has_marker && old->HasMarker) {
        markerOut = old->Marker;
        has_marker = true;
      }
      if (!has_truck && old->HasTruck) {
        truckOut = old->Truck;
        has_truck = true;
      }
      // has_cargo needs no update here, unlike the flags above, because HasCargo is derived from
      // cargoOut below.
      if (!has_cargo && old->HasCargo && old->Cargo) cargoOut = old->Cargo;
    }
  }

  PersistedReferenceData d;
  d.UpdatedAt = WallTime::Now();
  d.HasRefPoint = has_ref && refOut.Valid;
  d.RefPoint = refOut;
  d.HasMarker = has_marker && markerOut.Valid;
  d.Marker = markerOut;
  d.HasTruck = has_truck && truckOut.Valid;
  d.Truck = truckOut;
  d.HasCargo = cargoOut.has_value();
  d.Cargo = std::move(cargoOut);
  // Computed afresh from the merged records, so a new marker alone also updates the offset to a
  // kept reference point. It uses the marker's absolute crane axes, not its scene axes: a point at
  // X 1500 and a marker at CraneX 1480 give DX 20.
  if (d.HasRefPoint && d.HasMarker) {
    d.Offset.Valid = true;
    d.Offset.DX = d.RefPoint.X - d.Marker.CraneX;
    d.Offset.DY = d.RefPoint.Y - d.Marker.CraneY;
    d.Offset.DZ = d.RefPoint.Z - d.Marker.CraneZ;
    d.Offset.Description = kOffsetDescription;
  }

  const std::string data = EncodePersistedReference(d);
  if (auto st = writeSequence(path, data); !st.ok()) return st;
  common::Logf("[RefStore] Persisted reference data saved to %s", path.c_str());
  return common::OkStatus();
}

common::Status ClearPersistedTruckAndCargo() {
  std::lock_guard lk(storeMu());
  // Uses the search path and not the save path, so the file cleared is the one that a load would
  // read.
  const std::string path = searchPathLocked();
  auto text = common::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(common::ErrorKind::kNotFound)) return common::OkStatus();
    return text.error().Wrap("read reference file error");
  }
  auto d = DecodePersistedReference(*text);
  if (!d.ok()) return d.error().Wrap("unmarshal reference file error");
  // Returns without rewriting when there is nothing to clear, which leaves updated_at alone. The
  // records are tested along with the flags, so a valid truck whose flag is false is still
  // removed.
  if (!d->HasTruck && !d->HasCargo && !d->Cargo && !d->Truck.Valid) return common::OkStatus();
  d->UpdatedAt = WallTime::Now();
  d->HasTruck = false;
  d->Truck = TruckResult{};
  d->HasCargo = false;
  d->Cargo.reset();
  if (auto st = writeSequence(path, EncodePersistedReference(*d)); !st.ok()) return st;
  common::Logf("[RefStore] Cleared persisted truck and cargo data in %s", path.c_str());
  return common::OkStatus();
}

common::Result<StoredReference> LoadPersistedReferenceWithCargo() {
  std::lock_guard lk(storeMu());
  const std::string path = searchPathLocked();
  auto text = common::ReadFile(path);
  // The read error goes back unwrapped, while a decoding error names the path.
  if (!text.ok()) return text.error();
  auto d = DecodePersistedReference(*text);
  if (!d.ok()) return d.error().Wrap(common::Sprintf("unmarshal %s", path.c_str()));
  StoredReference s;
  s.RefPoint = d->RefPoint;
  s.HasRefPoint = d->HasRefPoint;
  s.Marker = d->Marker;
  s.HasMarker = d->HasMarker;
  s.Truck = d->Truck;
  s.HasTruck = d->HasTruck;
  // Cargo counts only when both the flag and the record are there, so HasCargo true guarantees a
  // filled Cargo.
  if (d->HasCargo && d->Cargo) {
    s.Cargo = *d->Cargo;
    s.HasCargo = true;
  }
  return s;
}

}  // namespace crane
