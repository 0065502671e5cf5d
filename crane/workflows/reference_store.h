// reference_store.h: reference.json, what crane has learnt about the crane's
// surroundings: the reference point, the last ground marker with the offset
// between the two, the last truck-bed result and the last cargo plan with its
// loading plan. vantor reads has_ref_point, has_marker and offset at start-up.
//
// Process-wide. One store lock serialises the configured path and every read
// and write of the file, held for the whole operation including the file I/O;
// callers may hold the scan workflow's lock (never the other way round).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "crane/planner/cargo.h"
#include "crane/planner/json_time.h"
#include "crane/workflows/marker_result.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/planner/truck_result.h"
#include "libcommon/error.h"

namespace crane {

struct MarkerOffsetData {
  bool Valid = false;
  double DX = 0, DY = 0, DZ = 0;  // reference point minus the marker's crane position, mm
  std::string Description;        // left out of the file when empty
};

// The file's record. has_truck and has_cargo are written only when true;
// cargo only when present.
struct PersistedReferenceData {
  std::string Version = "1.0";
  WallTime UpdatedAt;
  bool HasRefPoint = false;
  ReferencePoint RefPoint;
  bool HasMarker = false;
  MarkerResult Marker;
  MarkerOffsetData Offset;
  bool HasTruck = false;
  TruckResult Truck;
  bool HasCargo = false;
  std::optional<CargoPlan> Cargo;
};

nlohmann::ordered_json PersistedReferenceToJson(const PersistedReferenceData& d);
// Keys match without regard to case; unknown keys are ignored and missing
// ones stay zero.
common::Result<PersistedReferenceData> PersistedReferenceFromJson(const nlohmann::ordered_json& j);
// The file's text: two-space JSON, no line end after the closing brace.
std::string EncodePersistedReference(const PersistedReferenceData& d);
common::Result<PersistedReferenceData> DecodePersistedReference(const std::string& text);

// <home>/crane.data ("." when the home folder is unknown) and reference.json in it.
std::string DefaultReferenceDir();
std::string DefaultReferencePath();
// The configured path (crane.json's ref_file); empty means none.
void SetReferenceFilePath(const std::string& path);
// The path a read uses: the configured one, else the first of the default
// path, ./reference.json and reference.json beside the executable that
// exists, else the default path.
std::string GetReferenceFilePath();
// The path a save writes: the configured one, else the default path.
std::string GetReferenceSavePath();

// Removes NAME.tmp files that an interrupted save of reference.json,
// cargo.json or loading_plan.json left behind; logs each one removed.
void RemoveStaleSaveTemps();
// Whether the data folder (the folder of the save path) can take a save:
// it, or the nearest existing folder above it, is a writable directory.
// Creates nothing.
common::Status CheckDataFolderWritable();

// Merge-save: an item passed as absent is kept from the file; one passed as
// present but not valid is written as absent. Saves go to the configured path,
// else the default path.
common::Status SavePersistedReferenceWithCargo(const ReferencePoint& ref, bool has_ref,
                                               const MarkerResult& marker, bool has_marker,
                                               const TruckResult& truck, bool has_truck,
                                               CargoPlan cargo, bool has_cargo);
// Removes the truck and the cargo from the file; a missing file is no error
// and a file without them is left untouched.
common::Status ClearPersistedTruckAndCargo();

struct StoredReference {
  ReferencePoint RefPoint;
  bool HasRefPoint = false;
  MarkerResult Marker;
  bool HasMarker = false;
  TruckResult Truck;
  bool HasTruck = false;
  CargoPlan Cargo;
  bool HasCargo = false;
};
// Values as stored, without checking their own valid flags. A read failure
// is returned as it is (kNotFound for a missing file).
common::Result<StoredReference> LoadPersistedReferenceWithCargo();

}  // namespace crane
