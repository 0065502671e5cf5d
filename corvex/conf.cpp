/*
 * Builds the program's settings from defaults, a JSON file and the program name, and logs them.
 * LoadConf starts from the defaults and passes the file's text to DecodeConf, which stores each
 * value that fits into the caller's struct as it goes. A decoding problem comes back as text
 * rather than an exception, so LoadConf logs it and keeps the values already taken.
 */
#include "corvex/conf.h"

#include <strings.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"

namespace corvex {
namespace {

using Json = nlohmann::ordered_json;

bool IsKey(const std::string& key, const char* field) {
  return strcasecmp(key.c_str(), field) == 0;
}

// An integral JSON number within [lo, hi].
std::optional<int64_t> IntIn(const Json& v, int64_t lo, int64_t hi) {
  // Tested first because is_number_integer also holds for unsigned values; comparing as uint64_t
  // keeps one above the int64_t range from turning negative. The callers' lo is 0, so only hi
  // matters here. A number written as 80.0 fits neither branch.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::string Problem(const std::string& key, const Json& v, const std::string& want) {
  return common::Sprintf(
      "settings key %s: cannot take %s %s as %s", common::Quote(key).c_str(), v.type_name(),
      v.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(), want.c_str());
}

}  // namespace

std::optional<std::string> DecodeConf(std::string_view text, ConfigurationStruct& conf) {
  // One JSON value is read from the start of the file; whatever follows it
  // is not looked at.
  Json j;
  nlohmann::detail::json_sax_dom_parser<Json> dom(j, /*allow_exceptions=*/false);
  if (!Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json,
                       /*strict=*/false) ||
      j.is_discarded()) {
    return std::string("settings file is not valid JSON");
  }
  // A bare null counts as empty settings: conf stays as it is and no problem is reported.
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) {
    return common::Sprintf("settings file holds a JSON %s, not an object", j.type_name());
  }
  std::optional<std::string> first;
  auto note = [&](std::string p) {
    if (!first) first = std::move(p);
  };
  auto take_bool = [&](const std::string& key, const Json& v, bool& field) {
    if (v.is_boolean()) {
      field = v.get<bool>();
    } else {
      note(Problem(key, v, "true or false"));
    }
  };
  // hi must fit the field's type, since the cast does not check. A Port of 70000 exceeds 65535, so
  // the field keeps its earlier value.
  auto take_int = [&](const std::string& key, const Json& v, int64_t hi, auto& field) {
    if (auto i = IntIn(v, 0, hi)) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(*i);
    } else {
      note(Problem(key, v, common::Sprintf("a number from 0 to %lld", static_cast<long long>(hi))));
    }
  };
  // Keys that differ only in case are separate members and apply in file order: "port": 1 then
  // "PORT": 2 leaves 2. Unknown keys are skipped silently.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;  // null leaves a setting as it is
    if (IsKey(key, "Name")) {
      if (v.is_string()) {
        conf.Name = v.get<std::string>();
      } else {
        note(Problem(key, v, "text"));
      }
    } else if (IsKey(key, "Index")) {
      take_int(key, v, 255, conf.Index);
    } else if (IsKey(key, "Debug")) {
      take_bool(key, v, conf.Debug);
    } else if (IsKey(key, "Port")) {
      take_int(key, v, 65535, conf.Port);
    } else if (IsKey(key, "Hide")) {
      take_bool(key, v, conf.Hide);
    }
  }
  return first;
}

ConfigurationStruct LoadConf(const std::string& program, const std::string& dir) {
  int index = 0;
  // Only the last character counts: a name ending in 12 gives 2.
  if (!program.empty() && program.back() >= '0' && program.back() <= '9') {
    index = program.back() - '0';
  }
  ConfigurationStruct conf;
  conf.Name = program;
  auto text = common::ReadFile(dir + "/" + program + ".json");
  if (text.ok()) {
    if (auto problem = DecodeConf(*text, conf)) {
      common::Logger::Get().Line(program + ".json: " + *problem);
    }
  }
  // Set again after decoding, because the file may have overwritten both.
  conf.Name = program;
  conf.Index = index;
  return conf;
}

void ShowConf(const ConfigurationStruct& conf) {
  common::Logf("=========================================");
  common::Logf("conf.Name=%s", conf.Name.c_str());
  common::Logf("conf.Index=%d", conf.Index);
  common::Logf("conf.Debug=%s", common::FormatBool(conf.Debug));
  common::Logf("conf.Port=%u", conf.Port);
  common::Logf("conf.Hide=%s", common::FormatBool(conf.Hide));
}

}  // namespace corvex
