/*
 * Reads crane.json into a Config record and pushes the cargo and plan values into the shared
 * settings store. LoadConfig lists the candidate paths, LoadConfigFrom takes the first one that
 * decodes without a problem, and DecodeConfig looks each key up in a table of fields. The apply
 * functions then settle competing keys, correct out-of-range values and call the setters. The
 * reference path goes out through a registered function, which must be set before loading to
 * receive it.
 */
#include "crane/machine/config.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/text.h"

namespace crane {
namespace {

using Json = nlohmann::ordered_json;

// Null until SetReferencePathSetter is called; applyReferencePath then skips the call. No lock
// guards it, so it should be set before other threads can load.
ReferencePathSetter g_refPathSetter = nullptr;

std::string typeProblem(const char* key, const char* want, const Json& v) {
  return common::Sprintf("cannot decode %s: want %s, got %s", common::Quote(key).c_str(), want,
                         v.type_name());
}

// Returns an empty string on success, otherwise the problem text. The output is written only after
// every check has passed, so a refused value leaves the field as it was.
template <typename T>
std::string decodeInt(const char* key, const Json& v, T& out) {
  if (!v.is_number_integer()) {
    // A fraction gets its own message, since "got number" would not explain the refusal: 1.5 is a
    // number but not an integer. 2.0 is refused too, because the JSON parser holds it as floating
    // point.
    if (v.is_number()) {
      return common::Sprintf("cannot decode %s: %s is not an integer", common::Quote(key).c_str(),
                             v.dump().c_str());
    }
    return typeProblem(key, "an integer", v);
  }
  bool fits;
  if (v.is_number_unsigned()) {
    // Unsigned values are compared as uint64_t, because one above INT64_MAX would turn negative if
    // read as int64_t. For a 16-bit signed field, 40000 exceeds 32767 and is refused.
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else {
    int64_t i = v.get<int64_t>();
    fits =
        i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (i < 0 || static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
  }
  if (!fits) {
    return common::Sprintf("cannot decode %s: %s does not fit its field (%lld..%llu)",
                           common::Quote(key).c_str(), v.dump().c_str(),
                           static_cast<long long>(std::numeric_limits<T>::min()),
                           static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  }
  out =
      v.is_number_unsigned() ? static_cast<T>(v.get<uint64_t>()) : static_cast<T>(v.get<int64_t>());
  return "";
}

std::string decodeDouble(const char* key, const Json& v, double& out) {
  // Whole numbers are accepted as well, so 50 and 50.0 decode alike.
  if (!v.is_number()) return typeProblem(key, "a number", v);
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    return common::Sprintf("cannot decode %s: not a finite number", common::Quote(key).c_str());
  }
  out = d;
  return "";
}

std::string decodeBool(const char* key, const Json& v, bool& out) {
  if (!v.is_boolean()) return typeProblem(key, "a boolean", v);
  out = v.get<bool>();
  return "";
}

std::string decodeString(const char* key, const Json& v, std::string& out) {
  if (!v.is_string()) return typeProblem(key, "a string", v);
  out = v.get<std::string>();
  return "";
}

// One crane.json key: how a non-null value is decoded into the record, and
// what null does (only optional keys change: they become absent).
struct Field {
  // Written in lower case in the table, because findField lower-cases only the key it is given.
  const char* key;
  std::function<std::string(const Json&, Config&)> decode;
  // Empty for plain fields, where null keeps the value already in the record.
  std::function<void(Config&)> on_null;
};

template <typename T>
Field intField(const char* key, T Config::*m) {
  // The lambda captures the key pointer, not a copy, so the key must outlive the table; the string
  // literals used there do.
  return {key, [key, m](const Json& v, Config& c) { return decodeInt(key, v, c.*m); }, nullptr};
}
template <typename T>
Field optIntField(const char* key, std::optional<T> Config::*m) {
  return {key,
          [key, m](const Json& v, Config& c) {
            // Decoded into a temporary, so a refused value does not make the optional present.
            T t{};
            std::string p = decodeInt(key, v, t);
            if (p.empty()) c.*m = t;
            return p;
          },
          [m](Config& c) { (c.*m).reset(); }};
}
Field doubleField(const char* key, double Config::*m) {
  return {key, [key, m](const Json& v, Config& c) { return decodeDouble(key, v, c.*m); }, nullptr};
}
Field optDoubleField(const char* key, std::optional<double> Config::*m) {
  return {key,
          [key, m](const Json& v, Config& c) {
            double d = 0;
            std::string p = decodeDouble(key, v, d);
            if (p.empty()) c.*m = d;
            return p;
          },
          [m](Config& c) { (c.*m).reset(); }};
}
Field boolField(const char* key, bool Config::*m) {
  return {key, [key, m](const Json& v, Config& c) { return decodeBool(key, v, c.*m); }, nullptr};
}
Field stringField(const char* key, std::string Config::*m) {
  return {key, [key, m](const Json& v, Config& c) { return decodeString(key, v, c.*m); }, nullptr};
}

const std::vector<Field>& fields() {
  // Built once and never changed, so the pointers findField returns stay valid. A new key needs
  // one row here; the member pointer picks the integer type and with it the accepted range.
  static const std::vector<Field> table = {
      stringField("modbus_addr", &Config::ModbusAddr),
      intField("modbus_unit_id", &Config::ModbusUnitID),
      intField("modbus_start_addr", &Config::ModbusStartAddr),
      intField("modbus_reg_count", &Config::ModbusRegCount),
      intField("modbus_poll_ms", &Config::ModbusPollMs),
      intField("modbus_timeout_ms", &Config::ModbusTimeoutMs),
      intField("limits_start_addr", &Config::LimitsStartAddr),
      intField("limits_reg_count", &Config::LimitsRegCount),
      intField("limits_poll_ms", &Config::LimitsPollMs),
      stringField("hub_addr_port", &Config::HubAddrPort),
      intField("hub_line_no", &Config::HubLineNo),
      boolField("debug", &Config::Debug),
      boolField("hide_sub", &Config::HideSub),
      boolField("auto_proc", &Config::AutoProc),
      intField("default_freq", &Config::DefaultFreq),
      doubleField("default_speed_mm_s", &Config::DefaultSpeedMmS),
      doubleField("pos_tolerance_mm", &Config::PosToleranceMm),
      doubleField("pos_tolerance_xy_mm", &Config::PosToleranceXYMm),
      doubleField("pos_tolerance_z_mm", &Config::PosToleranceZMm),
      doubleField("vel_tolerance_mm_s", &Config::VelToleranceMmS),
      intField("axis_timeout_sec", &Config::AxisTimeoutSec),
      intField("load_timeout_sec", &Config::LoadTimeoutSec),
      optIntField("load_axis_timeout_sec", &Config::LoadAxisTimeoutSec),
      doubleField("soft_limit_margin_mm", &Config::SoftLimitMarginMm),
      stringField("plan_alignment", &Config::PlanAlignment),
      stringField("load_alignment", &Config::LoadAlignment),
      optIntField("load_dir", &Config::LoadDir),
      intField("load_dir_reg", &Config::LoadDirReg),
      doubleField("load_margin_mm", &Config::LoadMarginMm),
      doubleField("layer1_center_gap_mm", &Config::Layer1CenterGapMm),
      stringField("cargo_alignment", &Config::CargoAlignment),
      doubleField("rope_length_mm", &Config::RopeLengthMm),
      optDoubleField("rope_length", &Config::RopeLength),
      doubleField("layer2_settle_mm", &Config::Layer2SettleMm),
      boolField("load_step_mode", &Config::LoadStepMode),
      intField("load_trigger_reg", &Config::LoadTriggerReg),
      intField("scan_trigger_reg", &Config::ScanTriggerReg),
      intField("grab_trigger_reg", &Config::GrabTriggerReg),
      intField("grab_count_reg", &Config::GrabCountReg),
      intField("transform_trigger_reg", &Config::TransformTriggerReg),
      stringField("ref_file", &Config::RefFile),
      doubleField("default_ref_z_mm", &Config::DefaultRefZMm),
      optDoubleField("ref_z_mm", &Config::RefZMm),
      doubleField("hook_grab_threshold_mm", &Config::HookGrabThresholdMm),
  };
  return table;
}

const Field* findField(const std::string& key) {
  // Key case does not matter: "Debug" and "debug" reach the same field, and if a file has both,
  // the later one wins.
  std::string k = common::ToLowerAscii(key);
  for (const Field& f : fields()) {
    if (k == f.key) return &f;
  }
  return nullptr;
}

std::string defaultReferencePath() {
  return common::JoinPath(common::DataDir(), "reference.json");
}

void applyReferencePath(const Config& cfg) {
  // An empty path leaves the receiver with whatever path it already has.
  if (cfg.RefFile.empty()) return;
  if (g_refPathSetter != nullptr) g_refPathSetter(cfg.RefFile);
}

// Plan alignment, then the load direction and alignment (settings store).
void applyAlignments(Config& cfg) {
  // The record keeps the word from the file while the store gets the parsed constant. A word that
  // does not parse stays in the record, but the store falls back to kAlignNegative.
  if (cfg.PlanAlignment.empty()) cfg.PlanAlignment = "negative";
  auto plan = TryParseGrabOrientation(cfg.PlanAlignment);
  SetPlanAlignment(plan ? *plan : std::string(kAlignNegative));

  // load_dir outranks both alignment words: with load_dir 1 and load_alignment "center", the store
  // gets kAlignPositive and the record's word becomes "positive".
  if (cfg.LoadDir.has_value()) {
    SetInternalLoadDir(*cfg.LoadDir);
    cfg.LoadAlignment = *cfg.LoadDir == 0 ? "negative" : "positive";
  } else {
    if (cfg.LoadAlignment.empty()) {
      // cargo_alignment counts only when load_alignment is empty, and "negative" only when both
      // are.
      cfg.LoadAlignment = cfg.CargoAlignment.empty() ? "negative" : cfg.CargoAlignment;
    }
    auto load = TryParseLoadAlignment(cfg.LoadAlignment);
    SetLoadAlignment(load ? *load : std::string(kAlignNegative));
  }
}

// Both keys are millimetres, but a value below 10 is taken as metres.
void applyRopeLength(Config& cfg) {
  // When present, rope_length replaces rope_length_mm: 0.3 becomes 300, while 450 is kept as it
  // is.
  if (cfg.RopeLength.has_value()) {
    double v = *cfg.RopeLength;
    cfg.RopeLengthMm = (v > 0 && v < 10) ? v * 1000 : v;
  }
  if (cfg.RopeLengthMm > 0 && cfg.RopeLengthMm < 10) cfg.RopeLengthMm *= 1000;
  // Corrected in the record as well as in the store, so later readers of either see the same 300.
  if (cfg.RopeLengthMm <= 0) cfg.RopeLengthMm = 300.0;
  SetRopeLength(cfg.RopeLengthMm);
}

void applyLoaded(Config& cfg) {
  // At start address 1000 a count from 1 to 52 is raised to 53; a count of 0 is left alone, as are
  // other start addresses.
  if (cfg.LimitsStartAddr == 1000 && cfg.LimitsRegCount > 0 && cfg.LimitsRegCount < 53) {
    cfg.LimitsRegCount = 53;
  }
  // ref_z_mm, when given, takes precedence over default_ref_z_mm.
  if (cfg.RefZMm.has_value()) cfg.DefaultRefZMm = *cfg.RefZMm;
  applyReferencePath(cfg);

  // Must come before the two log lines below, which read the stored alignments and direction back.
  applyAlignments(cfg);
  common::Logf("[Config] Cylinder grab alignment: %s (%s)", cfg.PlanAlignment.c_str(),
               GetPlanAlignment().c_str());
  // Zero counts as not set and selects register 1116.
  if (cfg.LoadDirReg == 0) cfg.LoadDirReg = 1116;
  common::Logf("[Config] Wagon bag loading direction: %s (%s, cached load_dir=%d, plc_reg=%d)",
               cfg.LoadAlignment.c_str(), GetLoadAlignment().c_str(), GetInternalLoadDir(),
               cfg.LoadDirReg);

  // Clamped here too, although the setter does the same, so the record and the log line show the
  // value in force.
  if (cfg.LoadMarginMm < 0) cfg.LoadMarginMm = 0;
  SetLoadMargin(cfg.LoadMarginMm);
  common::Logf("[Config] Wagon load fence gap: %.1f mm", cfg.LoadMarginMm);
  if (cfg.Layer1CenterGapMm < 0) cfg.Layer1CenterGapMm = 0;
  SetLayer1CenterGap(cfg.Layer1CenterGapMm);
  common::Logf("[Config] Wagon layer-1 center gap: %.1f mm", cfg.Layer1CenterGapMm);
  applyRopeLength(cfg);
  common::Logf("[Config] Sling rope length: %.1f mm (%.3f m)", cfg.RopeLengthMm,
               cfg.RopeLengthMm / 1000);
  SetLayer2Settle(cfg.Layer2SettleMm);
  // Logs the stored value, since SetLayer2Settle turns a negative length into 0 while the record
  // keeps it.
  common::Logf("[Config] Layer-2 settle: %.1f mm", GetLayer2Settle());

  // Only a positive load_axis_timeout_sec replaces load_timeout_sec; absent, 0 or negative leaves
  // it.
  if (cfg.LoadAxisTimeoutSec.has_value() && *cfg.LoadAxisTimeoutSec > 0) {
    cfg.LoadTimeoutSec = *cfg.LoadAxisTimeoutSec;
  }
}

// Used when no candidate was taken. It fills the settings store like applyLoaded, so the store
// matches the record in this case too, and sums the values up in one log line.
void applyDefaults(Config& cfg) {
  if (cfg.RefZMm.has_value()) cfg.DefaultRefZMm = *cfg.RefZMm;
  applyReferencePath(cfg);
  applyAlignments(cfg);
  if (cfg.LoadMarginMm < 0) cfg.LoadMarginMm = 0;
  SetLoadMargin(cfg.LoadMarginMm);
  if (cfg.Layer1CenterGapMm < 0) cfg.Layer1CenterGapMm = 0;
  SetLayer1CenterGap(cfg.Layer1CenterGapMm);
  applyRopeLength(cfg);
  SetLayer2Settle(cfg.Layer2SettleMm);
  common::Logf(
      "[Config] Using default configuration (Modbus: %s, Hub: %s, RefZ: %.1f mm, PlanAlignment: "
      "%s, LoadAlignment: %s, LoadMargin: %.1f mm, L1CenterGap: %.1f mm, RopeLength: %.1f mm)",
      cfg.ModbusAddr.c_str(), cfg.HubAddrPort.c_str(), cfg.DefaultRefZMm, cfg.PlanAlignment.c_str(),
      cfg.LoadAlignment.c_str(), cfg.LoadMarginMm, cfg.Layer1CenterGapMm, cfg.RopeLengthMm);
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Compares the files themselves, so two spellings of one path match. An error, as when neither
  // file exists, counts as different.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  // Set at run time because the path depends on the data directory.
  c.RefFile = defaultReferencePath();
  return c;
}

std::string DecodeConfig(const std::string& text, Config& cfg) {
  auto parsed = common::ParseJson(text);
  if (!parsed.ok()) return parsed.error().Message();
  const Json& j = *parsed;
  // A file holding just null counts as valid and changes nothing.
  if (j.is_null()) return "";
  if (!j.is_object()) return common::Sprintf("want a JSON object, got %s", j.type_name());
  std::string first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = findField(it.key());
    // Unknown keys are skipped without a problem, so a file may carry extra ones.
    if (f == nullptr) continue;
    if (it.value().is_null()) {
      if (f->on_null) f->on_null(cfg);
      continue;
    }
    std::string problem = f->decode(it.value(), cfg);
    // Decoding goes on after a bad value, so the remaining good keys are still stored; only the
    // first problem is reported.
    if (first.empty()) first = problem;
  }
  return first;
}

Config& AppConfig() {
  // Holds the defaults until LoadConfig assigns over it. Callers get a reference to this one
  // record, with no lock around it.
  static Config cfg = DefaultConfig();
  return cfg;
}

void SetReferencePathSetter(ReferencePathSetter fn) {
  g_refPathSetter = fn;
}

Config LoadConfigFrom(const std::vector<std::string>& candidates) {
  Config cfg = DefaultConfig();
  std::vector<std::string> tried;
  for (const std::string& path : candidates) {
    bool dup = false;
    // Keeps a file from being read and reported twice, as when the working directory is also the
    // executable's.
    for (const std::string& t : tried) dup = dup || sameFile(t, path);
    if (dup) continue;
    tried.push_back(path);
    if (!common::FileExists(path)) continue;  // a missing file is no news
    auto text = common::ReadFile(path);
    if (!text.ok()) {
      common::Logf("[Config] Skipping %s: %s", path.c_str(), text.error().Message().c_str());
      continue;
    }
    std::string problem = DecodeConfig(*text, cfg);
    if (!problem.empty()) {
      common::Logf("[Config] Skipping %s: %s", path.c_str(), problem.c_str());
      continue;
    }
    common::Logf("[Config] Loaded configuration from %s", path.c_str());
    // Runs only after the whole file has decoded, because the rules between keys need their final
    // values whatever their order in the file.
    applyLoaded(cfg);
    return cfg;
  }
  applyDefaults(cfg);
  return cfg;
}

void LoadConfig() {
  // The working directory comes first, so its file wins over the one beside the executable.
  std::vector<std::string> candidates = {"crane.json"};
  if (!common::ExecutablePath().empty()) {
    candidates.push_back(common::JoinPath(common::ExecutableDir(), "crane.json"));
  }
  // Replaces the shared record in one assignment without a lock, so no other thread may be reading
  // it at that moment.
  AppConfig() = LoadConfigFrom(candidates);
}

}  // namespace crane
