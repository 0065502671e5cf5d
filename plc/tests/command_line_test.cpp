/*
 * Runs a table of argument lists through parseCommandLine and checks the port and fast flag of the
 * Settings it returns.
 */
#include "plc/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plc {
namespace {

// A bad port value gives 502 even after a good one: `-p 6000 -p x` does not keep 6000. Port 0 is
// kept as given, and switches match by exact case.
TEST(CommandLineTest, SwitchesAndTheirOddCases) {
  const struct {
    std::vector<std::string> args;
    uint16_t port;
    bool fast;
  } cases[] = {
      {{}, 502, false},
      {{"-p", "5020", "-f"}, 5020, true},
      {{"--port", "5020", "--fast"}, 5020, true},
      {{"--port", "abc"}, 502, false},
      {{"--port", "65536"}, 502, false},
      {{"--port", "65535"}, 65535, false},
      {{"--port", "-5020"}, 502, false},
      {{"--port", "+5020"}, 5020, false},
      {{"--port", "+"}, 502, false},
      {{"--port", ""}, 502, false},
      {{"--port", "0"}, 0, false},
      {{"-p"}, 502, false},
      {{"-p", "-f"}, 502, false},  // -f is taken as the port value
      {{"-p", "6000", "-p", "7000"}, 7000, false},
      {{"-p", "6000", "-p", "x"}, 502, false},
      {{"-P", "6000", "--FAST", "-fast", "extra"}, 502, false},
  };
  for (const auto& c : cases) {
    Settings s = parseCommandLine(c.args);
    std::string label;
    // Brackets keep an empty argument visible in a failure message, as in [--port][].
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(s.port, c.port) << label;
    EXPECT_EQ(s.fast, c.fast) << label;
  }
}

}  // namespace
}  // namespace plc
