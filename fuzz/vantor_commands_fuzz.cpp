// Command texts and hub lines (the input split at line feeds) through one
// scene document: each line as a command, then as a received hub line, with
// the snapshots and the points payload built after every line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libcommon/logger.h"
#include "vantor/document/doc.h"
#include "vantor/document/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::Logger::Get().SetSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  vantor::Scene scene = vantor::NewScene();
  // A save folder that can never be made: scans are never written.
  vantor::Doc doc(scene, "/dev/null/scans", true);
  int lines = 0;
  while (!rest.empty() && lines++ < 64) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    (void)doc.ExecCommand(line);
    doc.HandleLine(line);
    (void)vantor::StatusToJson(doc.StatusSnapshot())
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)vantor::SceneDataToJson(doc.SceneSnapshot())
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)doc.PointsBinary();
  }
  return 0;
}
