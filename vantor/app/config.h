// config.h: the scene program's settings (vantor.json over built-in
// defaults) and its command line. Loaded once at start-up on the main task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libcommon/error.h"

namespace vantor {

struct Config {
  std::string HubAddrPort = "127.0.0.1:8888";
  uint32_t HubLineNo = 123456;
  std::string HTTPListen = "0.0.0.0:8090";
  std::string SaveDir;  // empty: <home>/crane.data/scan
  bool BroadcastResult = true;
  bool Hide = true;
};

// The defaults overlaid by the first candidate that reads and decodes:
// vantor.json in the working directory, then beside the executable. Keys
// match ignoring letter case; the file is never written.
Config LoadConfig();
Config LoadConfigFrom(const std::vector<std::string>& candidates);
// Decodes one vantor.json text over `cfg`. On a type error the keys before
// and after it still take effect and the first error is returned.
common::Status DecodeConfig(const std::string& text, Config* cfg);
// <home>/crane.data/scan.
std::string DefaultSaveDir();

struct CommandLine {
  Config cfg;  // with the switches applied
  bool hide = true;
  bool analyze = false;
  std::vector<std::string> files;
  bool help = false;  // -h / -help: print the usage and end with status 0
};

inline constexpr const char* kUsageLine = "Usage: vantor [flags] [file.pcd|file.txt]";

// Parses argv[1..] over the settings. An error (unknown switch, bad value)
// means: print it and the usage on standard error and end with status 2.
common::Result<CommandLine> ParseCommandLine(const Config& cfg,
                                             const std::vector<std::string>& args);
// The usage line and the listing of every switch.
std::string UsageText(const Config& cfg);

}  // namespace vantor
