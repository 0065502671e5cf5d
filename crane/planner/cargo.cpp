// cargo.cpp: progress operations, files and hub texts of the cargo and
// loading-plan records.
#include "crane/planner/cargo.h"

#include <cmath>

#include "libcommon/base64.h"
#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

// nlohmann would write NaN and infinities as null and lose them silently.
std::optional<common::Error> checkFinite(const Json& j) {
  // Only floating-point values can be NaN or infinite, so integers, strings, booleans and null
  // pass untested.
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    const double v = j.get<double>();
    return common::Error(std::string("unsupported value: ") +
                         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // Arrays and objects are walked depth first, and the first bad number ends the search. A record
  // therefore passes only if every number at every depth is finite.
  if (j.is_structured()) {
    for (const Json& e : j) {
      if (auto err = checkFinite(e)) return err;
    }
  }
  return std::nullopt;
}

// The folder part of a path, cut at the last slash: "data/cargo.json" gives "data", "/cargo.json"
// gives "/", and a bare file name gives ".", so the caller always has a folder to create.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The error wording for one kind of record, so that one save and one load routine serve both. dir
// and decode go through WrapFormat and need exactly one %s, for the folder and the file path; the
// others are plain prefixes.
struct FileTexts {
  const char* dir;      // "create cargo dir %s"
  const char* marshal;  // "marshal cargo plan"
  const char* temp;     // "write temp cargo file"
  const char* rename;   // "atomic rename cargo file"
  const char* decode;   // "unmarshal cargo plan from %s"
};

constexpr FileTexts kCargoTexts{"create cargo dir %s", "marshal cargo plan",
                                "write temp cargo file", "atomic rename cargo file",
                                "unmarshal cargo plan from %s"};
constexpr FileTexts kPlanTexts{"create loading plan dir %s", "marshal loading plan",
                               "write temp loading plan", "atomic rename loading plan",
                               "unmarshal loading plan from %s"};

common::Status trySaveJson(const std::string& path, const Json& j, const FileTexts& texts) {
  const std::string dir = dirOf(path);
  if (auto st = common::MakeDirs(dir); !st.ok())
    return st.error().WrapFormat(texts.dir, dir.c_str());
  // Tested before the write starts, so a record with a bad number leaves the file on disk
  // untouched.
  if (auto err = checkFinite(j)) return err->Wrap(texts.marshal);
  auto st = common::WriteFileAtomic(path, common::DumpJson(j, 2));
  if (!st.ok()) {
    // The write helper names the step that failed; only the rename replaces the old file.
    const bool renaming = st.error().Message().rfind("rename ", 0) == 0;
    return st.error().Wrap(renaming ? texts.rename : texts.temp);
  }
  return common::OkStatus();
}

// Every failed save is logged here, once, whoever asked for it (a command, a
// result, the load's progress), so that a disk problem is never silent.
common::Status saveJson(const std::string& path, const Json& j, const FileTexts& texts) {
  auto st = trySaveJson(path, j, texts);
  if (!st.ok()) {
    common::Logf("[Cargo] Failed to save %s: %s", path.c_str(), st.error().Message().c_str());
  }
  return st;
}

// Reads and decodes one record, with the record type's own reader passed in as a function. A read
// failure is returned as it came, while bad JSON text and a refused record both get the decode
// text with the path.
template <typename Record>
common::Result<Record> loadJson(const std::string& path, const FileTexts& texts,
                                common::Result<Record> (*read)(const Json&)) {
  auto text = common::ReadFile(path);
  if (!text.ok()) return text.error();
  auto j = ParseJsonText(*text);
  if (!j.ok()) return j.error().WrapFormat(texts.decode, path.c_str());
  auto rec = read(*j);
  if (!rec.ok()) return rec.error().WrapFormat(texts.decode, path.c_str());
  return rec;
}

// Builds the hub text for either record. Null means there is no plan to show; a plan holding a
// non-finite number is also sent as "clear", since its JSON would carry null in that place.
std::string chat(const char* what, const Json* j) {
  if (j == nullptr || checkFinite(*j)) return std::string("vantor ") + what + " clear";
  return std::string("vantor ") + what + " json " + common::Base64Encode(common::DumpJson(*j, -1));
}

}  // namespace

common::Status SetStartStep(LoadingPlan* plan, int n) {
  if (plan == nullptr || !plan->Valid || plan->Steps.empty()) {
    return common::Error("no active cylinder loading plan");
  }
  const int count = static_cast<int>(plan->Steps.size());
  // Steps are numbered from 1 here but stored from 0. With 5 steps, 0 and 6 are refused before
  // anything in the plan changes.
  if (n < 1 || n > count) {
    return common::Error::Format("step number %d out of range (valid: 1..%d)", n, count);
  }
  // Both flags are written on every step, so moving the start backwards also clears later
  // progress. With n = 3, indexes 0 and 1 become done and the rest pending.
  for (int i = 0; i < count; ++i) {
    plan->Steps[i].Grabbed = i < n - 1;
    plan->Steps[i].Completed = i < n - 1;
  }
  plan->CompletedSteps = n - 1;
  plan->CurrentStep = n;
  // Step n itself is always left pending, so the plan cannot be complete after this call.
  plan->Completed = false;
  return common::OkStatus();
}

// Counts the flags on the steps and does not consult the stored CompletedSteps.
int CountCompletedSteps(const LoadingPlan* plan) {
  if (plan == nullptr) return 0;
  int n = 0;
  for (const auto& s : plan->Steps) n += s.Completed ? 1 : 0;
  return n;
}

// Finds the first gap, which can differ from the completed count: flags done, pending, done give
// index 1 here but a count of 2. A null plan gives 0, the same as a plan whose first step is
// pending.
int FirstIncompleteStepIndex(const LoadingPlan* plan) {
  if (plan == nullptr) return 0;
  for (size_t i = 0; i < plan->Steps.size(); ++i) {
    if (!plan->Steps[i].Completed) return static_cast<int>(i);
  }
  return static_cast<int>(plan->Steps.size());
}

bool HasUnfinishedProgress(const LoadingPlan* plan) {
  if (plan == nullptr || !plan->Valid || plan->Steps.empty() || plan->Completed) return false;
  // CurrentStep 1 is not progress by itself: SetStartStep with n = 1 leaves exactly that state
  // with nothing done.
  if (plan->CurrentStep >= 2 || plan->CompletedSteps > 0) return true;
  // The step flags are checked as well, so a bag grabbed in the first step counts although no
  // counter has moved yet.
  for (const auto& s : plan->Steps) {
    if (s.Grabbed || s.Completed) return true;
  }
  return false;
}

// Clears progress only; the steps and Valid stay. CurrentStep becomes 0, whereas SetStartStep with
// n = 1 leaves it at 1.
void ResetProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  plan->CompletedSteps = 0;
  plan->CurrentStep = 0;
  plan->Completed = false;
  for (auto& s : plan->Steps) {
    s.Grabbed = false;
    s.Completed = false;
  }
}

std::string DefaultCargoPath() {
  return common::JoinPath(common::DataDir(), "cargo.json");
}
std::string DefaultLoadingPlanPath() {
  return common::JoinPath(common::DataDir(), "loading_plan.json");
}

common::Status SaveCargoPlanTo(const std::string& path, const CargoPlan* plan) {
  if (plan == nullptr) return common::OkStatus();
  return saveJson(path, CargoPlanToCraneJson(*plan), kCargoTexts);
}

common::Status SaveLoadingPlanTo(const std::string& path, const LoadingPlan* plan) {
  if (plan == nullptr) return common::OkStatus();
  return saveJson(path, LoadingPlanToCraneJson(*plan), kPlanTexts);
}

common::Status SaveCargoPlan(const CargoPlan* plan) {
  return SaveCargoPlanTo(DefaultCargoPath(), plan);
}
common::Status SaveLoadingPlan(const LoadingPlan* plan) {
  return SaveLoadingPlanTo(DefaultLoadingPlanPath(), plan);
}

common::Result<CargoPlan> LoadCargoPlanFrom(const std::string& path) {
  return loadJson<CargoPlan>(path, kCargoTexts, CargoPlanFromCraneJson);
}

common::Result<LoadingPlan> LoadLoadingPlanFrom(const std::string& path) {
  return loadJson<LoadingPlan>(path, kPlanTexts, LoadingPlanFromCraneJson);
}

common::Result<CargoPlan> LoadCargoPlan() {
  return LoadCargoPlanFrom(DefaultCargoPath());
}
common::Result<LoadingPlan> LoadLoadingPlan() {
  return LoadLoadingPlanFrom(DefaultLoadingPlanPath());
}

std::string FormatCargoChat(const CargoPlan* plan) {
  if (plan == nullptr || !plan->Valid) return chat("cargo", nullptr);
  // Converted only after the null and Valid tests. The named value keeps the JSON alive while chat
  // reads it through the pointer.
  const Json j = CargoPlanToCraneJson(*plan);
  return chat("cargo", &j);
}

std::string FormatPlanChat(const LoadingPlan* plan) {
  if (plan == nullptr || !plan->Valid) return chat("plan", nullptr);
  const Json j = LoadingPlanToCraneJson(*plan);
  return chat("plan", &j);
}

}  // namespace crane
