// The scene program's plan intake (Base64 JSON payloads, JSON records, the
// key-value and integer-list arguments) and the truck-bed and marker
// analyses on small arbitrary clouds: no crash, no hang, no leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "vantor/document/cargo.h"
#include "vantor/analysis/marker.h"
#include "vantor/scene/scene.h"
#include "vantor/analysis/truck_bed.h"

// The first byte chooses one of four modes by its remainder after division by 4, and the rest is
// that mode's input. A first byte of 6, for example, runs case 2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    common::Logger::Get().SetSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  // An empty input has no mode byte to read, and size - 1 below would wrap to a huge length.
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      auto c = vantor::ParseCargoChatPayload(text);
      if (c.ok()) (void)vantor::CargoPlanToVantorJson(*c).dump();
      auto p = vantor::ParsePlanChatPayload(text);
      if (p.ok()) (void)vantor::LoadingPlanToVantorJson(*p).dump();
      break;
    }
    // The result of reading the cargo plan is ignored on purpose of the call, so the writer also
    // runs on a record that a failed read left partly filled.
    case 1: {
      auto j = common::ParseJson(text);
      if (!j.ok()) break;
      vantor::CargoPlan c;
      (void)vantor::CargoPlanFromVantorJson(*j, &c);
      (void)vantor::CargoPlanToVantorJson(c).dump();
      vantor::LoadingPlan p;
      (void)vantor::LoadingPlanFromVantorJson(*j, &p);
      break;
    }
    case 2: {
      std::vector<std::string> tokens;
      size_t start = 0;
      // The index runs one past the last character so that the final token is pushed too. "a  b"
      // gives "a", an empty token and "b", and empty text gives a single empty token.
      for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
          tokens.push_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      (void)vantor::ParseKVParams(tokens);
      (void)vantor::ParseIntList(text);
      break;
    }
    default: {
      // Up to 3000 points of three floats each.
      const size_t n = std::min<size_t>((size - 1) / 12, 3000);
      vantor::Scene s = vantor::NewScene();
      s.Dots.resize(n);
      // Copying bytes avoids a misaligned float read, since the points start one byte into the
      // input. Any bit pattern can arrive, NaN and infinity included, and leftover bytes that fill
      // no point are dropped.
      for (size_t i = 0; i < n; ++i) std::memcpy(&s.Dots[i], data + 1 + 12 * i, 12);
      s.DotsChanged();
      // The copy is taken before the truck analyses run, so the marker analysis starts from the
      // cloud as loaded.
      vantor::Scene m = s;
      (void)AnalyzeTruckBed(s);
      (void)DropTruckToGround(s);
      (void)AnalyzeGroundMarker(m);
      break;
    }
  }
  return 0;
}
