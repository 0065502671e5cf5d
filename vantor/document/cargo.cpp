// cargo.cpp: the cargo and plan payloads, the saved files vantor restores and
// the argument parsers of the load and hook texts.
#include "vantor/document/cargo.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <system_error>

#include "libcommon/base64.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/text.h"

namespace vantor {

using common::Result;
using common::Status;
using json = nlohmann::ordered_json;

namespace {

// Decodes in three stages, Base64, then JSON text, then the record, and stops at the first
// failure. T can't be deduced from a plain function passed as a std::function, so callers must
// name it, as in parsePayload<CargoPlan>.
template <typename T>
Result<T> parsePayload(std::string_view payload,
                       const std::function<Status(const json&, T*)>& decode) {
  Result<std::string> raw = common::Base64Decode(payload);
  if (!raw.ok()) return raw.error().Wrap("base64 decode error");
  Result<json> j = common::ParseJson(*raw);
  if (!j.ok()) return j.error().Wrap("json unmarshal error");
  // A decode error drops the whole record, even where some keys had already been filled in. Bad
  // JSON syntax and a value of the wrong type come back under the same "json unmarshal error"
  // prefix.
  T rec;
  Status st = decode(*j, &rec);
  if (!st.ok()) return st.error().Wrap("json unmarshal error");
  return rec;
}

}  // namespace

Result<CargoPlan> ParseCargoChatPayload(std::string_view payload) {
  return parsePayload<CargoPlan>(payload, CargoPlanFromVantorJson);
}

Result<LoadingPlan> ParsePlanChatPayload(std::string_view payload) {
  return parsePayload<LoadingPlan>(payload, LoadingPlanFromVantorJson);
}

// ---------------------------------------------------------------------------
// Argument parsers

std::map<std::string, std::string> ParseKVParams(const std::vector<std::string>& tokens) {
  std::map<std::string, std::string> out;
  for (const std::string& t : tokens) {
    // Only the first '=' splits, so "Name=A=b" gives key "name" with value "A=b". The value keeps
    // its letter case.
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[common::ToLowerAscii(t.substr(0, eq))] = t.substr(eq + 1);
  }
  return out;
}

std::vector<int64_t> ParseIntList(std::string_view text) {
  std::vector<int64_t> out;
  if (text.empty()) return out;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  // The bound is <= so that the empty piece after a trailing comma is still visited and then
  // skipped. The last piece sets end to text.size(), which moves start one past it and ends the
  // loop. For example "7, -5,,x" gives 7 and -5.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    std::string_view digits = piece;
    bool neg = false;
    // std::from_chars takes a leading '-' but not a '+', so the sign is taken off here and only a
    // minus is put back.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      // Parse with the sign so that the most negative value fits.
      std::string s = (neg ? "-" : "") + std::string(digits);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // A number outside the int64_t range sets ec and is left out, not clamped.
      if (ec == std::errc() && p == s.data() + s.size()) out.push_back(v);
    }
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Saved plans

std::vector<std::string> SavedPlanCandidates(const std::string& file_name) {
  std::vector<std::string> c;
  const std::string home = common::HomeDir();
  // With no home folder known, both of its entries are left out and the search begins in the
  // working directory.
  if (!home.empty()) {
    c.push_back(common::JoinPath(common::JoinPath(home, "crane.date"), file_name));
    c.push_back(common::JoinPath(common::JoinPath(home, "crane.data"), file_name));
  }
  c.push_back(file_name);
  const std::string exe = common::ExecutableDir();
  if (!exe.empty()) c.push_back(common::JoinPath(exe, file_name));
  return c;
}

namespace {

// Saved plans are small; anything much larger is not one of ours.
constexpr uintmax_t kMaxPlanFile = 64ull << 20;

// Tries each candidate in turn and returns the first that can be read, parsed, decoded and
// accepted by usable. A failure at one path only moves on to the next, so a broken file in the
// home folder does not hide a good one further down. *path is written only on success.
template <typename T>
std::shared_ptr<T> loadFirst(const std::string& file_name,
                             const std::function<Status(const json&, T*)>& decode,
                             const std::function<bool(const T&)>& usable, std::string* path) {
  for (const std::string& candidate : SavedPlanCandidates(file_name)) {
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing. Checking the
    // size first keeps an oversized file from being read into memory; exactly 64 MiB (67108864
    // bytes) still passes.
    const uintmax_t size = std::filesystem::file_size(candidate, ec);
    if (ec || size > kMaxPlanFile) continue;
    Result<std::string> text = common::ReadFile(candidate);
    if (!text.ok()) continue;
    Result<json> j = common::ParseJson(*text);
    if (!j.ok()) continue;
    // A new record for each candidate, so values left by a failed decode can't leak into the next
    // file's result.
    auto rec = std::make_shared<T>();
    if (!decode(*j, rec.get()).ok() || !usable(*rec)) continue;
    *path = candidate;
    return rec;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<CargoPlan> LoadSavedCargoPlan() {
  std::string path;
  // Decoding alone is not enough here, unlike for a chat payload: a plan with Valid unset or no
  // cylinders is passed over and the search goes on.
  auto plan = loadFirst<CargoPlan>(
      "cargo.json", CargoPlanFromVantorJson,
      [](const CargoPlan& p) { return p.Valid && !p.Cylinders.empty(); }, &path);
  if (plan) {
    common::Logf(
        "[vantor] Loaded persisted cargo plan from %s: %d cylinders (D:%.0f, H:%.0f, %d "
        "layers)",
        path.c_str(), plan->Count, plan->Diameter, plan->Height, plan->Layers);
  }
  return plan;
}

std::shared_ptr<LoadingPlan> LoadSavedLoadingPlan() {
  std::string path;
  // The same search as for the cargo plan, with Steps as the list that must not be empty.
  auto plan = loadFirst<LoadingPlan>(
      "loading_plan.json", LoadingPlanFromVantorJson,
      [](const LoadingPlan& p) { return p.Valid && !p.Steps.empty(); }, &path);
  if (plan) {
    common::Logf("[vantor] Loaded persisted loading plan from %s: %d steps, %d cylinders",
                 path.c_str(), plan->TotalSteps, plan->TotalCylinders);
  }
  return plan;
}

}  // namespace vantor
