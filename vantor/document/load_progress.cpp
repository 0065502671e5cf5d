// load_progress.cpp: the crane's load and hook texts into the scene's load
// progress and hook status, and the load progress derived from a plan's
// flags. Changes happen under the document lock; the log line, the change
// mark and the reply follow after it is released.
#include "vantor/document/load_progress.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "vantor/document/cargo.h"
#include "vantor/document/commands_text.h"
#include "vantor/document/doc.h"
#include "libcommon/text.h"

namespace vantor {

using common::FormatIntList;
using common::Sprintf;

bool normalizeHookShape(const std::string& text, std::string* shape) {
  static const std::map<std::string, std::string> kShapes = {
      {"l", "line"},        {"line", "line"},     {"linear", "line"},   {"直线", "line"},
      {"直线型", "line"},   {"直线排列", "line"}, {"r", "square"},      {"rect", "square"},
      {"square", "square"}, {"口字", "square"},   {"口字形", "square"}, {"口字排列", "square"},
  };
  auto it = kShapes.find(common::ToLowerAscii(common::TrimAscii(text)));
  if (it == kShapes.end()) return false;
  *shape = it->second;
  return true;
}

namespace {

int intArg(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  int v = 0;
  if (it == kv.end() || !parseIntStrict(it->second, &v)) return 0;
  return v;
}

std::vector<int> listArg(const std::map<std::string, std::string>& kv, const std::string& key) {
  std::vector<int> out;
  auto it = kv.find(key);
  if (it == kv.end()) return out;
  for (int64_t v : ParseIntList(it->second)) {
    if (v >= INT32_MIN && v <= INT32_MAX) out.push_back(static_cast<int>(v));
  }
  return out;
}

// The cylinders of the step at 1-based position n of the scene's plan, or of
// the cargo's own plan; empty without such a step.
std::vector<int> stepCylinders(const Scene& s, int n) {
  if (n <= 0) return {};
  const size_t k = static_cast<size_t>(n);
  if (s.Plan && s.Plan->Steps.size() >= k) return s.Plan->Steps[k - 1].CylinderIndices;
  if (s.Cargo && s.Cargo->LoadingPlan && s.Cargo->LoadingPlan->Steps.size() >= k) {
    return s.Cargo->LoadingPlan->Steps[k - 1].CylinderIndices;
  }
  return {};
}

void appendNew(std::vector<int>& to, const std::vector<int>& from) {
  for (int v : from) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
  }
}

// What one load action did.
struct LoadOutcome {
  bool changed = false;
  bool scene = false;  // also the scene counter
  std::string log;
  std::string reply;
};

enum class LoadAction { kStarted, kStep, kGrab, kPlace, kCompleted, kStopped, kReset, kTransform };

// What each action changes in the load progress, and its log line and reply.
using KV = std::map<std::string, std::string>;

void loadStarted(Scene& s, const KV& kv, LoadOutcome& o) {
  LoadProgress& l = s.Load;
  l.Running = true;
  l.State = "started";
  l.CurrentStep = 0;
  const int total = intArg(kv, "total");
  if (total >= 1) {
    l.TotalSteps = total;
  } else if (s.Plan) {
    l.TotalSteps = s.Plan->TotalSteps;
  }
  l.GrabbedIndices.clear();
  l.PlacedIndices.clear();
  s.Hooks.Shape = "line";
  o.scene = true;
  o.log = Sprintf("[vantor] Load workflow started (total steps: %d)", l.TotalSteps);
  o.reply = Sprintf("load started (total: %d)", l.TotalSteps);
}

void loadStep(Scene& s, const KV& kv, int stepNo, LoadOutcome& o) {
  LoadProgress& l = s.Load;
  l.Running = true;
  l.State = "grabbing";
  l.CurrentStep = stepNo;
  int total = intArg(kv, "total");
  if (total < 1 && s.Plan) total = s.Plan->TotalSteps;
  if (total > 0) l.TotalSteps = total;
  l.BagCount = intArg(kv, "bags");
  if (kv.count("shape") && !kv.at("shape").empty()) l.Shape = kv.at("shape");
  l.GrabbedIndices.clear();
  s.Hooks.Shape = "line";
  o.log = Sprintf("[vantor] Load step %d/%d started (bags=%d, shape=%s)", stepNo, total, l.BagCount,
                  l.Shape.c_str());
  o.reply = Sprintf("load step %d/%d (bags: %d)", stepNo, total, l.BagCount);
}

void loadGrab(Scene& s, const KV& kv, int stepNo, LoadOutcome& o) {
  LoadProgress& l = s.Load;
  l.Running = true;
  l.State = "grabbed";
  if (stepNo >= 1) l.CurrentStep = stepNo;
  std::vector<int> cyl = listArg(kv, "cylinders");
  if (cyl.empty()) cyl = stepCylinders(s, stepNo);
  l.GrabbedIndices = cyl;
  const int bags = intArg(kv, "bags");
  l.BagCount = bags >= 1 ? bags : static_cast<int>(cyl.size());
  s.Hooks.Shape = "line";
  o.log = Sprintf("[vantor] Load step %d grabbed: cylinders=%s", l.CurrentStep,
                  FormatIntList(cyl).c_str());
  o.reply = Sprintf("load step %d grabbed (%zu cylinders: %s)", l.CurrentStep, cyl.size(),
                    FormatIntList(cyl).c_str());
}

void loadPlace(Scene& s, const KV& kv, int stepNo, LoadOutcome& o) {
  LoadProgress& l = s.Load;
  l.State = "placed";
  const int step = stepNo >= 1 ? stepNo : l.CurrentStep;
  std::vector<int> placed = listArg(kv, "cylinders");
  if (placed.empty()) placed = l.GrabbedIndices;
  if (placed.empty()) placed = stepCylinders(s, step);
  l.GrabbedIndices.clear();
  std::vector<int> all = l.PlacedIndices;
  appendNew(all, placed);
  l.PlacedIndices = std::move(all);
  const int bags = intArg(kv, "bags");
  if (bags >= 1) l.BagCount = bags;
  o.scene = true;
  o.log = Sprintf("[vantor] Load step %d placed: cylinders=%s (total placed: %zu)", step,
                  FormatIntList(placed).c_str(), l.PlacedIndices.size());
  o.reply = Sprintf("load step %d placed (total placed: %zu)", step, l.PlacedIndices.size());
}

void loadCompleted(Scene& s, LoadOutcome& o) {
  LoadProgress& l = s.Load;
  l.Running = false;
  l.State = "completed";
  l.GrabbedIndices.clear();
  if (s.Cargo && !s.Cargo->Cylinders.empty()) {
    std::vector<int> all;
    for (const CylinderCargo& c : s.Cargo->Cylinders) all.push_back(c.Index);
    l.PlacedIndices = std::move(all);
  } else if (s.Plan) {
    std::vector<int> all = l.PlacedIndices;
    for (const LoadingStep& st : s.Plan->Steps) appendNew(all, st.CylinderIndices);
    l.PlacedIndices = std::move(all);
  }
  o.scene = true;
  o.log =
      Sprintf("[vantor] Load workflow completed: all %zu cylinders placed", l.PlacedIndices.size());
  o.reply = Sprintf("load completed (%zu cylinders placed)", l.PlacedIndices.size());
}

LoadOutcome applyLoad(Scene& s, LoadAction act, const std::string& name,
                      const std::vector<std::string>& args) {
  const auto kv = ParseKVParams(args);
  LoadProgress& l = s.Load;
  LoadOutcome o;
  o.changed = true;
  int stepNo = 0;
  if (!parseIntStrict(kv.count("step") ? kv.at("step") : "", &stepNo) &&
      !(!args.empty() && parseIntStrict(args[0], &stepNo))) {
    stepNo = 0;
  }
  const auto now = std::chrono::system_clock::now();
  switch (act) {
    case LoadAction::kStarted:
      loadStarted(s, kv, o);
      break;
    case LoadAction::kStep:
      loadStep(s, kv, stepNo, o);
      break;
    case LoadAction::kGrab:
      loadGrab(s, kv, stepNo, o);
      break;
    case LoadAction::kPlace:
      loadPlace(s, kv, stepNo, o);
      break;
    case LoadAction::kCompleted:
      loadCompleted(s, o);
      break;
    case LoadAction::kStopped:
      l.Running = false;
      l.State = "idle";
      l.GrabbedIndices.clear();
      o.scene = true;
      o.log = Sprintf("[vantor] Load workflow stopped (%s)", name.c_str());
      o.reply = "load stopped";
      break;
    case LoadAction::kReset:
      l = LoadProgress::Idle();
      s.Hooks.Shape = "line";
      o.scene = true;
      o.log = "[vantor] Load progress reset";
      o.reply = "load reset";
      return o;  // the idle value keeps the zero time
    case LoadAction::kTransform:
      s.Hooks.Shape = "square";
      o.log = "[vantor] Spreader transformed to square (口字形)";
      o.reply = "load transformed (square)";
      break;
  }
  l.LastUpdated = now;
  return o;
}

// The acknowledged start: keeps a state that is under way.
LoadOutcome applyMildStart(Scene& s, const std::vector<std::string>& args) {
  const auto kv = ParseKVParams(args);
  LoadProgress& l = s.Load;
  l.Running = true;
  if (l.State.empty() || l.State == "idle") l.State = "started";
  const int total = intArg(kv, "total");
  if (total >= 1) {
    l.TotalSteps = total;
  } else if (l.TotalSteps < 1 && s.Plan) {
    l.TotalSteps = s.Plan->TotalSteps;
  }
  l.LastUpdated = std::chrono::system_clock::now();
  LoadOutcome o;
  o.changed = true;
  o.log = Sprintf("[vantor] Load workflow started ack received (state=%s, placed=%zu)",
                  l.State.c_str(), l.PlacedIndices.size());
  o.reply = Sprintf("load started (total: %d)", l.TotalSteps);
  return o;
}

}  // namespace

std::string handleLoadCommand(Doc& doc, const std::vector<std::string>& words) {
  const std::string action = words.empty() ? "status" : common::ToLowerAscii(words[0]);
  const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());

  LoadAction act{};
  bool mild = false;
  std::string name = action;
  std::vector<std::string> actArgs = args;
  if (action == "status") {
    std::lock_guard<std::mutex> lk(doc.mu_);
    const LoadProgress& l = doc.s_.Load;
    return Sprintf("load: state=%s step=%d/%d bags=%d grabbed=%s placed=%zu pcs", l.State.c_str(),
                   l.CurrentStep, l.TotalSteps, l.BagCount, FormatIntList(l.GrabbedIndices).c_str(),
                   l.PlacedIndices.size());
  } else if (action == "started") {
    act = LoadAction::kStarted;
  } else if (action == "step") {
    act = LoadAction::kStep;
  } else if (action == "grab" || action == "grabbed" || action == "resume_grabbed") {
    act = LoadAction::kGrab;
  } else if (action == "place" || action == "placed") {
    act = LoadAction::kPlace;
  } else if (action == "completed") {
    act = LoadAction::kCompleted;
  } else if (action == "aborted" || action == "stopped" || action == "cancelled_by_plc") {
    act = LoadAction::kStopped;
  } else if (action == "reset" || action == "clear") {
    act = LoadAction::kReset;
  } else if (action == "transform" || action == "transformed") {
    act = LoadAction::kTransform;
  } else if (action == "ok") {
    const std::string second = args.empty() ? "" : common::ToLowerAscii(args[0]);
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (args.empty()) {
      act = LoadAction::kCompleted;
      actArgs.clear();
    } else if (second == "clear" || second == "reset") {
      act = LoadAction::kReset;
    } else if (second == "aborted" || second == "stopped") {
      act = LoadAction::kStopped;
      name = second;
    } else if (second == "completed") {
      act = LoadAction::kCompleted;
      actArgs = rest;
    } else if (second == "restarted") {
      act = LoadAction::kStarted;
      actArgs = rest;
    } else if (second == "started") {
      mild = true;
      actArgs = rest;
    } else {
      return "load ack ok " + args[0];
    }
  } else {
    return "unknown load action: " + action;
  }

  LoadOutcome o;
  {
    std::lock_guard<std::mutex> lk(doc.mu_);
    o = mild ? applyMildStart(doc.s_, actArgs) : applyLoad(doc.s_, act, name, actArgs);
    doc.changed(false, o.scene);
  }
  doc.notify();
  common::Logf("%s", o.log.c_str());
  return o.reply;
}

namespace {

constexpr const char* kHooksUsage =
    "usage: vantor hooks <h1,h2,h3,h4> [pos=<p1,p2,p3,p4>] [shape=<line|square>] | shape "
    "<line|square>";

std::string shapeOrLine(const std::string& s) {
  return s.empty() ? "line" : s;
}

std::string hooksText(const HookStatus& h) {
  return Sprintf("holding=%d/4 shape=%s [%s,%s,%s,%s] pos=[%.1f,%.1f,%.1f,%.1f]mm", h.HeldCount,
                 shapeOrLine(h.Shape).c_str(), common::FormatBool(h.Holding[0]),
                 common::FormatBool(h.Holding[1]), common::FormatBool(h.Holding[2]),
                 common::FormatBool(h.Holding[3]), h.Positions[0], h.Positions[1], h.Positions[2],
                 h.Positions[3]);
}

double posPart(const std::string& s) {
  double v = 0;
  if (!parseDoubleStrict(common::TrimAscii(s), &v)) return 0;
  return v;
}

}  // namespace

std::string handleHooksCommand(Doc& doc, const std::vector<std::string>& words) {
  const std::string first = words.empty() ? "" : common::ToLowerAscii(words[0]);
  if (words.empty() || first == "status") {
    std::lock_guard<std::mutex> lk(doc.mu_);
    const HookStatus& h = doc.s_.Hooks;
    if (h.HasHooks) return "hooks: " + hooksText(h);
    return Sprintf("hooks: no hardware feedback (shape=%s)", shapeOrLine(h.Shape).c_str());
  }
  if (first == "clear" || first == "reset") {
    {
      std::lock_guard<std::mutex> lk(doc.mu_);
      doc.s_.Hooks = HookStatus{};
      doc.changed(false, false);
    }
    doc.notify();
    return "hooks cleared";
  }
  if (first == "shape") {
    if (words.size() < 2) {
      std::lock_guard<std::mutex> lk(doc.mu_);
      return "hooks shape=" + shapeOrLine(doc.s_.Hooks.Shape);
    }
    std::string shape;
    if (!normalizeHookShape(words[1], &shape)) {
      return Sprintf("invalid hook shape %s (expected line|square)",
                     common::Quote(words[1]).c_str());
    }
    bool differs = false;
    {
      std::lock_guard<std::mutex> lk(doc.mu_);
      HookStatus& h = doc.s_.Hooks;
      differs = h.Shape != shape;
      h.Shape = shape;
      h.LastUpdate = std::chrono::system_clock::now();
      if (differs) doc.changed(false, false);
    }
    if (differs) {
      common::Logf("[vantor] Grab hooks shape updated: %s", shape.c_str());
      doc.notify();
    }
    return "hooks shape=" + shape;
  }

  const std::vector<std::string> parts = splitOn(words[0], ',');
  if (parts.size() < 4) return kHooksUsage;
  std::array<bool, 4> holding{};
  int held = 0;
  for (size_t i = 0; i < 4; ++i) {
    const std::string p = common::ToLowerAscii(common::TrimAscii(parts[i]));
    holding[i] = p == "1" || p == "true" || p == "on";
    if (holding[i]) ++held;
  }
  const auto kv = ParseKVParams(std::vector<std::string>(words.begin() + 1, words.end()));
  bool havePos = false;
  std::array<double, 4> pos{};
  if (auto it = kv.find("pos"); it != kv.end()) {
    const std::vector<std::string> pp = splitOn(it->second, ',');
    if (pp.size() >= 4) {
      havePos = true;
      for (size_t i = 0; i < 4; ++i) pos[i] = posPart(pp[i]);
    }
  }
  std::string newShape;
  bool shapeGiven = false;
  if (auto it = kv.find("shape"); it != kv.end())
    shapeGiven = normalizeHookShape(it->second, &newShape);

  bool changed = false, moved = false;
  HookStatus after;
  {
    std::lock_guard<std::mutex> lk(doc.mu_);
    HookStatus& h = doc.s_.Hooks;
    const std::string shape = shapeGiven ? newShape : shapeOrLine(h.Shape);
    changed = !h.HasHooks || h.Holding != holding || h.Shape != shape;
    if (havePos) {
      for (size_t i = 0; i < 4; ++i) {
        if (std::fabs(pos[i] - h.Positions[i]) >= 0.5) moved = true;
      }
      h.Positions = pos;
    }
    h.HasHooks = true;
    h.Holding = holding;
    h.HeldCount = held;
    h.Shape = shape;
    h.LastUpdate = std::chrono::system_clock::now();
    if (changed || moved) doc.changed(false, false);
    after = h;
  }
  if (changed) common::Logf("[vantor] Grab hooks updated: %s", hooksText(after).c_str());
  if (changed || moved) doc.notify();
  return Sprintf("hooks holding=%d/4", held);
}

// ---------------------------------------------------------------------------

void SyncLoadFromPlan(Scene& scene) {
  const LoadingPlan* plan = nullptr;
  if (scene.Plan && scene.Plan->Valid) {
    plan = scene.Plan.get();
  } else if (scene.Cargo && scene.Cargo->LoadingPlan && scene.Cargo->LoadingPlan->Valid) {
    plan = &*scene.Cargo->LoadingPlan;
  }
  if (plan == nullptr || plan->Steps.empty()) {
    scene.Load = LoadProgress::Idle();
    return;
  }
  std::vector<int> placed;
  size_t completed = 0;
  int highest = 0;
  const LoadingStep* grabbed = nullptr;
  for (const LoadingStep& st : plan->Steps) {
    if (st.Completed) {
      appendNew(placed, st.CylinderIndices);
      ++completed;
      highest = std::max(highest, st.StepNumber);
    } else if (st.Grabbed && grabbed == nullptr && st.StepNumber > 0) {
      grabbed = &st;
    }
  }
  const int n = static_cast<int>(plan->Steps.size());
  const auto now = std::chrono::system_clock::now();
  LoadProgress l = LoadProgress::Idle();
  if (plan->Completed && (completed == plan->Steps.size() || !placed.empty())) {
    if (placed.empty()) {
      for (const LoadingStep& st : plan->Steps) appendNew(placed, st.CylinderIndices);
    }
    l.State = "completed";
    l.CurrentStep = n;
    l.TotalSteps = n;
    l.PlacedIndices = std::move(placed);
    l.LastUpdated = now;
  } else if (grabbed != nullptr) {
    l.State = "grabbed";
    l.CurrentStep = grabbed->StepNumber;
    l.TotalSteps = n;
    l.BagCount = grabbed->BagCount;
    l.Shape = grabbed->Shape;
    l.GrabbedIndices = grabbed->CylinderIndices;
    l.PlacedIndices = std::move(placed);
    l.LastUpdated = now;
  } else if (!placed.empty()) {
    l.State = "placed";
    l.CurrentStep = highest;
    l.TotalSteps = n;
    l.PlacedIndices = std::move(placed);
    l.LastUpdated = now;
  }
  scene.Load = std::move(l);
}

}  // namespace vantor
