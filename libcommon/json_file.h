// json_file.h: whole-file reads and crash-safe writes of data files.
// WriteFileAtomic writes NAME.tmp, flushes it and renames it over NAME, so a
// crash never leaves a half file; missing folders are created 0755.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace common {

Result<std::string> ReadFile(const std::string& path);
// On any failure the old file at `path` is untouched and NAME.tmp is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// The same save for a file written piece by piece: `body` hands each piece to
// the sink it is given, and a failure of the sink or of `body` ends the save.
using ChunkSink = std::function<Status(std::string_view)>;
struct AtomicWriteOptions {
  unsigned mode = 0644;   // of a new file, less the process's umask
  bool make_dirs = true;  // else a missing folder fails the create
  bool name_tmp = true;   // "write NAME.tmp: ..." rather than "fsync: ..."
};
Status WriteFileAtomicWith(const std::string& path,
                           const std::function<Status(const ChunkSink&)>& body,
                           const AtomicWriteOptions& options = {});

// The steps of WriteFileAtomic, for tests that make one of them fail.
enum class WriteStep { kCreate, kWrite, kSync, kRename };
// Test seam: while set, each step first asks `fault` (step, target path); a
// non-zero answer fails that step with that errno. Empty: no faults.
using WriteFault = int (*)(WriteStep step, const std::string& path);
void SetWriteFaultForTesting(WriteFault fault);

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
