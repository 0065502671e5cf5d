// doc.h: the scene document. The one Scene of the live program sits behind
// one lock together with three version counters that only grow (status,
// scene, points), the save settings and the callbacks to the web server and
// the hub. Every change of the scene goes through here; notifications, hub
// texts and file writes happen after the lock is released, on copies.
//
// Threads: every method takes the lock itself and must not be called with
// it held (callbacks run unlocked, so they may call back in). The callbacks
// are set once at start-up, before any task uses the document.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/error.h"
#include "vantor/scene/geom.h"
#include "vantor/scene/marker_result.h"
#include "vantor/scene/pcd.h"
#include "vantor/scene/scene.h"
#include "vantor/document/snapshot.h"
#include "vantor/scene/truck_result.h"

namespace vantor {

struct VersionSet {
  uint64_t status = 0;
  uint64_t scene = 0;
  uint64_t points = 0;
  bool operator==(const VersionSet&) const = default;
};

class Doc {
 public:
  Doc(Scene& scene, std::string save_dir, bool broadcast_result);
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // --- callbacks, each may be absent; none may block ----------------------
  std::function<void()> OnChange;                    // change mark to the viewers
  std::function<void(const std::string&)> OnCamera;  // camera command to the viewers
  std::function<void(const std::string&)> SendChat;  // one chat text to the hub
  std::function<void()> OnExit;                      // starts the orderly shutdown
  std::function<int64_t()> HubDropped;               // hub lines lost to a full queue

  // --- scene operations ----------------------------------------------------
  // The diagnostics report; the last one is kept for an empty scene.
  std::string FormatScanDiag();
  void Clear();
  // Truck-bed / ground-marker analysis; sends the result (marker) chat.
  bool Analyze();
  bool AnalyzeMarker();
  // Saves the points as <saveDir>/YYMMDD-HHMMSS-scan.pcd; the path, or "".
  std::string AutoSave();
  // Removes what saves cut short by a kill left in the save folder: its own
  // "YYMMDD-HHMMSS-scan.pcd.tmp" files, nothing else. Returns the count.
  int RemoveStaleSaveTemps();
  void LoadPoints(const std::vector<Point3D>& points, const std::string& source);
  common::Status LoadFile(const std::string& path);
  common::Status WritePCD(const ByteSink& out, bool binary);
  TruckDrop DropTruckToGround();
  // status, scene, points, read together.
  VersionSet Versions();

  // --- snapshots (snapshot.cpp) ----------------------------------------------
  Status StatusSnapshot();
  SceneData SceneSnapshot();
  // 8 + 7 x n bytes: n, points version, int16 X/Y/Z per point, class bytes.
  std::string PointsBinary();

  // --- hub lines and commands (dispatch.cpp, commands.cpp) -------------------
  void HandleLine(std::string_view line);
  void rxChat(std::string_view text);
  // The reply text; "" for an unknown command. Any task.
  std::string ExecCommand(std::string_view text);

  // --- start-up ---------------------------------------------------------------
  // Restores the cargo plan and loading plan the crane saved last.
  void RestoreSavedPlans();

  // Runs fn(const Scene&) under the lock; fn must not call the document.
  template <typename F>
  auto Inspect(F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    return fn(static_cast<const Scene&>(s_));
  }

  std::string SaveDir() const { return saveDir_; }
  bool BroadcastResult() const { return broadcastResult_; }

 private:
  friend std::string handleLoadCommand(Doc& doc, const std::vector<std::string>& words);
  friend std::string handleHooksCommand(Doc& doc, const std::vector<std::string>& words);
  friend class DocCommands;

  // With mu_ held: status +1 always, points / scene when asked.
  void changed(bool points, bool scene);
  // Without mu_: calls OnChange.
  void notify();
  void sendChat(const std::string& text);
  // Sets the point offset, raises scene and status, notifies; false (logged,
  // nothing changed) when the scene refuses it.
  bool applyOffset(Point3D offset);

  std::mutex mu_;
  Scene& s_;
  uint64_t pointsVer_ = 0;
  uint64_t sceneVer_ = 0;
  uint64_t statusVer_ = 0;
  const std::string saveDir_;
  const bool broadcastResult_;
  std::string lastSaved_;
  std::string lastDiagReport_;
  bool analyzing_ = false;
};

// The result chat and the marker chat, the only texts sent to the hub.
std::string FormatResultChat(const TruckResult& t);
std::string FormatMarkerChat(const MarkerResult& m);

// "YYMMDD-HHMMSS-scan.pcd" for a local time.
std::string ScanFileName(std::time_t t);

}  // namespace vantor
