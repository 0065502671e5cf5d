// command_line.h: the simulator's two switches, `--port`/`-p` PORT and
// `--fast`/`-f`. Unknown arguments are ignored, a later switch overrides an
// earlier one, and a port value that is not a decimal 0..65535 (optional
// leading "+") silently means the default 502.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plc {

inline constexpr uint16_t kDefaultPort = 502;

struct Settings {
  uint16_t port = kDefaultPort;
  bool fast = false;
};

// `args` are the arguments after the program name.
Settings parseCommandLine(const std::vector<std::string>& args);

}  // namespace plc
