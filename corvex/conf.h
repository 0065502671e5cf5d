// conf.h: corvex's settings. The settings file is the program name plus
// ".json" in the working directory; its keys are the field names, matched
// without regard to case. Missing file: defaults. The program never writes it.
// Filled and read by the main task only, before the relay tasks start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

struct ConfigurationStruct {
  std::string Name;    // always the program name; only logged
  int Index = 0;       // always the program name's last digit, else 0; only logged
  bool Debug = false;  // release the console at the very end of shutdown
  uint16_t Port = 8888;
  bool Hide = false;  // hide the console window at start-up
};

// Takes the keys of one JSON object into `conf`. A key whose value has the
// wrong type or is out of range keeps its value while the others are taken;
// text that is not a JSON object changes nothing. Returns the first problem
// as an error text to log.
std::optional<std::string> DecodeConf(std::string_view text, ConfigurationStruct& conf);

// Defaults, then `<dir>/<program>.json` when it can be read (a decoding
// problem is logged), then Name and Index from the program name.
ConfigurationStruct LoadConf(const std::string& program, const std::string& dir = ".");

// Logs the settings, one line each, under a rule of equals signs.
void ShowConf(const ConfigurationStruct& conf);

}  // namespace corvex
