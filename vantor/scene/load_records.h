// load_records.h: the scene's mirror of the crane's loading progress and of
// the spreader's grab hooks, shown to the viewers. Plain records, guarded by
// the document lock like the rest of the scene; load_progress.h changes them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace vantor {

// Wall-clock time: these records are written as RFC 3339 texts.
using WallTime = std::chrono::system_clock::time_point;

struct LoadProgress {
  bool Running = false;
  std::string State = "idle";  // idle, started, grabbing, grabbed, placed, completed
  int CurrentStep = 0;
  int TotalSteps = 0;
  int BagCount = 0;
  std::string Shape;
  std::vector<int> GrabbedIndices;
  std::vector<int> PlacedIndices;
  WallTime LastUpdated{};

  static LoadProgress Idle() { return LoadProgress{}; }
};

struct HookStatus {
  bool HasHooks = false;
  std::array<bool, 4> Holding{};
  std::array<double, 4> Positions{};
  int HeldCount = 0;
  std::string Shape;  // "line" or "square"; empty reads as "line"
  WallTime LastUpdate{};
};

}  // namespace vantor
