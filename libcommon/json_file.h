// json_file.h: whole-file reads and crash-safe writes of data files.
// WriteFileAtomic writes NAME.tmp, flushes it and renames it over NAME, so a
// crash never leaves a half file; missing folders are created 0755.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace common {

Result<std::string> ReadFile(const std::string& path);
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Two-space JSON text as the data files use it (no trailing newline).
// Non-UTF-8 bytes are replaced rather than thrown on.
std::string DumpJson(const nlohmann::ordered_json& j, int indent = 2);
Status WriteJsonFile(const std::string& path, const nlohmann::ordered_json& j);
// Parses without exceptions; the error names the file.
Result<nlohmann::ordered_json> ReadJsonFile(const std::string& path);
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// A double as JSON the way the system's files show it: integral values in
// the int64 range as integers ("100"), others as the shortest round-trip float.
nlohmann::ordered_json JsonNumber(double v);

}  // namespace common
