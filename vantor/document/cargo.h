// cargo.h: intake of the crane's cargo plan and loading plan: the Base64 JSON
// payloads of the hub texts, the files the crane saved (cargo.json,
// loading_plan.json), and the small argument parsers of the load and hook
// texts. The records and their JSON are libcargo's, read by vantor's rule.
// Pure functions; each returns a new record the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcargo/vantor_json.h"
#include "libcommon/error.h"
#include "vantor/scene/cargo_types.h"

namespace vantor {

// The text after "vantor cargo json " / "vantor plan json ": Base64 of a JSON
// object. Errors "base64 decode error: ..." and "json unmarshal error: ...".
// Neither looks at valid, cylinders or steps.
common::Result<CargoPlan> ParseCargoChatPayload(std::string_view payload);
common::Result<LoadingPlan> ParsePlanChatPayload(std::string_view payload);

// The records in vantor's JSON and its lenient reading of crane's: keys
// matched ignoring letter case, unknown keys ignored, null and absent keys
// leave the zero value; a value of the wrong type is an error (the other keys
// still take effect). See libcargo/vantor_json.h.
using cargo::CargoPlanFromVantorJson;
using cargo::CargoPlanToVantorJson;
using cargo::LoadingPlanFromVantorJson;
using cargo::LoadingPlanToVantorJson;

// "key=value" tokens: keys lower-cased, split at the first '=', the last of
// equal keys wins, tokens without '=' ignored.
std::map<std::string, std::string> ParseKVParams(const std::vector<std::string>& tokens);

// Comma-separated signed decimal integers; pieces that do not parse are
// skipped.
std::vector<int64_t> ParseIntList(std::string_view text);

// The first saved plan that parses, is valid and has cylinders (steps), from
// <home>/crane.date, <home>/crane.data, the working directory and the
// executable's folder, in that order; null when none qualifies.
std::shared_ptr<CargoPlan> LoadSavedCargoPlan();
std::shared_ptr<LoadingPlan> LoadSavedLoadingPlan();
// The candidate paths of a saved file, in search order.
std::vector<std::string> SavedPlanCandidates(const std::string& file_name);

}  // namespace vantor
