// The console's set command against a libmodbus server playing the PLC:
// what each form prints and what it writes (or does not write).
#include "crane/console/console_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crane/console/console_reader.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/console/tests/console_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Splits on spaces only, and j > i skips the empty piece between two adjacent spaces, so a run of
// spaces counts as one separator and an empty line gives an empty vector.
Lines Words(const std::string& line) {
  Lines w;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    // The last word has no space after it. Leaving j at npos would make i = j + 1 wrap to 0 and
    // the loop would start over without end.
    if (j == std::string::npos) j = line.size();
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return w;
}

// Compared line by line and byte for byte, column spacing included, so a change to the printed
// help has to be repeated here.
const Lines kSetUsage = {
    "[Usage] set commands:",
    "  set ip <host:port>        : Change Modbus target address",
    "  set reg <addr> <val>      : Write 16-bit register (FC06, e.g. set reg 502 1000)",
    "  set reg32 <addr> <val>    : Write 32-bit int register (FC16, e.g. set reg32 504 25000)",
    "  set coil <addr> <0|1>     : Write coil (FC05, e.g. set coil 500 1)",
    "  set freq <Hz>             : Set global default inverter frequency (default: 25 Hz)",
    "  set freq <x|y|z|all> <Hz> : Set axis inverter frequency / ReqFreq (e.g. set freq x 25)",
    "  set dest <x|y|z> <dest>   : Set axis target destination position (e.g. 1.5m, 1500mm, 15000)",
    "  set dest <x> <y> <z>      : Set all 3 axes target destination positions simultaneously",
};

// The first list is taken by value, so appending to it leaves the caller's lines as they were.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets its own server, client and captured console. Members are destroyed in reverse
// order, so plc must stay declared first to outlive the client that talks to it.
class SetCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModbusClientOptions o;
    o.addr = plc.addr();
    mb = std::make_shared<ModbusClient>(o);
    mb->SetTimeoutMs(500);
    cap.reader.mb = mb;
  }
  Lines Run(const std::string& line) {
    // Calls the command directly with the split line, the word "set" included. The exact
    // comparisons below depend on Take returning just what this one command printed.
    cmdSet(cap.reader, Words(line));
    return cap.Take();
  }
  // Function-code writes the server saw since the last call.
  std::vector<testing::SeenRequest> Writes() {
    std::vector<testing::SeenRequest> w;
    for (const auto& r : plc.Requests()) {
      // Modbus function codes: 5 and 15 write coils, 6 and 16 write registers. Reads are left out,
      // so a command may read from the PLC and still count as having written nothing.
      if (r.function == 5 || r.function == 6 || r.function == 15 || r.function == 16)
        w.push_back(r);
    }
    plc.ClearRequests();
    return w;
  }

  testing::LibmodbusServer plc;
  std::shared_ptr<ModbusClient> mb;
  testing::ConsoleCapture cap;
};

TEST_F(SetCommandTest, KeysAndUsage) {
  EXPECT_EQ(Run("set"), kSetUsage);
  // The subcommand is lowercased before it is looked up, which is why FOO is echoed as "foo" and
  // why SET IP works below.
  EXPECT_EQ(Run("set FOO bar"), Concat({"[Error] Unknown set subcommand: \"foo\""}, kSetUsage));
  EXPECT_EQ(Run("set ip"), Lines{"[Usage] set ip <host:port>  (e.g., set ip 192.168.1.10:502)"});
  EXPECT_EQ(Run("SET IP 127.0.0.1:1"), Lines{"[OK] Modbus target address updated to: 127.0.0.1:1"});
  EXPECT_EQ(mb->GetAddr(), "127.0.0.1:1");
  EXPECT_EQ(Run("set reg 1"),
            Lines{"[Usage] set reg <addr> <val>  (FC06 16-bit, e.g., set reg 502 1000)"});
  EXPECT_EQ(Run("set reg32 1"), Lines{"[Usage] set reg32 <addr> <val>  (FC16 32-bit low-word "
                                      "first, e.g., set reg32 504 25000)"});
  EXPECT_EQ(Run("set coil 1"),
            Lines{"[Usage] set coil <addr> <0|1>  (FC05, e.g., set coil 500 1)"});
  EXPECT_EQ(Run("set freq"),
            (Lines{"[Usage] set freq <Hz>             : Set global default inverter frequency "
                   "(default: 25 Hz)",
                   "   or:  set freq <x|y|z|all> <Hz> : Set specific axis inverter frequency / "
                   "ReqFreq (e.g., set freq x 25)"}));
  const Lines destNote = {
      "   or:  set dest <x_dest> <y_dest> <z_dest>  (e.g., set dest 1.5m 2m 0.5m)",
      "        Note: destination units can be 'm', 'mm', or unitless for 0.1mm"};
  EXPECT_EQ(Run("set dest"), Concat({"[Usage] set dest <x|y|z> <dest>  (e.g., set dest x 1.5m, set "
                                     "dest y 1500mm, set dest z 15000)"},
                                    destNote));
  // An axis with no value gets the help for that axis alone, with the letter lowercased.
  EXPECT_EQ(Run("set dest Y"), Lines{"[Usage] set dest y <dest>  (e.g., set dest y 1.5m, set dest "
                                     "y 1500mm, set dest y 15000)"});
  // Two values fit neither the one-axis form nor the three-axis form, so the general help is
  // printed.
  EXPECT_EQ(Run("set dest 1m 2m"),
            Concat({"[Usage] set dest <x|y|z> <dest>  (e.g., set dest x 1.5m)"}, destNote));
  EXPECT_TRUE(Writes().empty());
}

TEST_F(SetCommandTest, WithoutModbusClient) {
  // The ip form checks its argument before it looks for a client: without one, a missing address
  // still prints the usage, while a given address prints nothing.
  cap.reader.mb.store(nullptr);
  EXPECT_EQ(Run("set reg 502 1"), Lines{"[Modbus] Not initialized"});
  EXPECT_EQ(Run("set freq 30"), Lines{"[Modbus] Not initialized"});
  EXPECT_EQ(Run("set ip"), Lines{"[Usage] set ip <host:port>  (e.g., set ip 192.168.1.10:502)"});
  EXPECT_EQ(Run("set ip 127.0.0.1:1"), Lines{});
}

TEST_F(SetCommandTest, RegisterAndCoilWrites) {
  struct Case {
    std::string line;
    Lines printed;
  };
  // Values sit just past the limits: 32768 and -32769 for a signed 16-bit value, 65536 for an
  // address, 2147483648 for a signed 32-bit value. Hex is refused as a value, and a sign is
  // refused on an address.
  const Case refused[] = {
      {"set reg 502 32768", {"[Error] Invalid 16-bit register value: \"32768\""}},
      {"set reg 502 -32769", {"[Error] Invalid 16-bit register value: \"-32769\""}},
      {"set reg 502 0x10", {"[Error] Invalid 16-bit register value: \"0x10\""}},
      {"set reg 65536 1", {"[Error] Invalid register address: \"65536\""}},
      {"set reg +5 1", {"[Error] Invalid register address: \"+5\""}},
      {"set reg -1 1", {"[Error] Invalid register address: \"-1\""}},
      {"set reg32 1504 2147483648", {"[Error] Invalid 32-bit register value: \"2147483648\""}},
      {"set reg32 x 1", {"[Error] Invalid register address: \"x\""}},
      {"set coil 1500 2", {"[Error] Invalid coil value: \"2\" (expected 0 or 1)"}},
      {"set coil 1500 yes", {"[Error] Invalid coil value: \"yes\" (expected 0 or 1)"}},
      {"set coil 1.5 1", {"[Error] Invalid coil address: \"1.5\""}},
  };
  for (const auto& c : refused) EXPECT_EQ(Run(c.line), c.printed) << c.line;
  EXPECT_TRUE(Writes().empty());

  // A negative value is stored as two's complement, so -1 reads back from the server as 0xFFFF.
  EXPECT_EQ(Run("set reg 502 -1"), Lines{"[OK] Register 502 written: -1 (0xFFFF)"});
  EXPECT_EQ(plc.Register(502), 0xFFFF);
  // Leading zeros do not mean octal: 0001200 is address 1200. A plus sign is accepted on a value,
  // though not on an address, and words after the value are ignored.
  EXPECT_EQ(Run("set reg 0001200 +1000 extra words"),
            Lines{"[OK] Register 1200 written: 1000 (0x03E8)"});
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].function, 6);

  // The value is also shown as a length in tenths of a millimetre: 25000 / 10 = 2500.0 mm.
  EXPECT_EQ(Run("set reg32 1504 25000"),
            Lines{"[OK] Register 1504..1505 written (32-bit): 25000 (0.1mm: 2500.0 mm)"});
  EXPECT_EQ(plc.Int32(1504), 25000);
  // The client's own motion data shows the new destination without the test asking for a read in
  // between.
  EXPECT_EQ(mb->GetMotionData().motion.X.Dest, 25000);
  EXPECT_EQ(Run("set reg32 504 -7"),
            Lines{"[OK] Register 504..505 written (32-bit): -7 (0.1mm: -0.7 mm)"});
  EXPECT_EQ(plc.Int32(504), -7);
  EXPECT_EQ(mb->GetMotionData().motion.X.Dest, 25000);  // only 1504/1514/1524 are destinations
  EXPECT_EQ(Run("set reg32 1524 -30"),
            Lines{"[OK] Register 1524..1525 written (32-bit): -30 (0.1mm: -3.0 mm)"});
  EXPECT_EQ(mb->GetMotionData().motion.Z.Dest, -30);
  w = Writes();
  // Three commands give three requests, so both halves of a 32-bit value travel in a single FC16
  // write.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].function, 16);

  EXPECT_EQ(Run("set coil 1500 1"), Lines{"[OK] Coil 1500 written: true"});
  EXPECT_TRUE(plc.Coil(1500));
  EXPECT_EQ(Run("set coil 1500 0"), Lines{"[OK] Coil 1500 written: false"});
  EXPECT_FALSE(plc.Coil(1500));
}

TEST_F(SetCommandTest, WriteFailureIsReported) {
  mb->SetAddr("127.0.0.1:" + std::to_string(common::testing::FreeTcpPort()));
  auto out = Run("set reg 502 1");
  ASSERT_EQ(out.size(), 1u);
  // rfind with position 0 is a prefix test; the text after it is the cause of the failure and is
  // not pinned down.
  EXPECT_EQ(out[0].rfind("[Error] Write register 502 failed: ", 0), 0u) << out[0];
  // 65535 passes as an address, and the second register is printed as 65536 rather than wrapping
  // to 0.
  out = Run("set reg32 65535 1");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("[Error] Write reg32 65535..65536 failed: ", 0), 0u) << out[0];
  out = Run("set coil 7 1");
  EXPECT_EQ(out[0].rfind("[Error] Write coil 7 failed: ", 0), 0u) << out[0];
}

TEST_F(SetCommandTest, Destinations) {
  // The words after the axis are read as one value and the unit ignores case: 1.5 M is 1500 mm, or
  // 15000 raw.
  EXPECT_EQ(Run("set dest x 1.5 M"),
            Lines{"[OK] Axis X destination (Dest) set to 1500.0 mm (raw 15000)"});
  EXPECT_EQ(plc.Int32(1504), 15000);
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);  // the destination only: the locate coil is not touched
  EXPECT_EQ(w[0].function, 16);
  // Without a unit the number is in tenths of a millimetre and the fraction is dropped: 12.34
  // becomes raw 12, shown as 1.2 mm.
  EXPECT_EQ(Run("set dest z 12.34"),
            Lines{"[OK] Axis Z destination (Dest) set to 1.2 mm (raw 12)"});
  auto bad = Run("set dest y 1.5km");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("[Error] Invalid destination: ", 0), 0u) << bad[0];

  EXPECT_EQ(Run("set dest 1m 200mm 5"),
            Lines{"[OK] Destination set for X:1000.0mm (raw 10000), Y:200.0mm (raw 2000), "
                  "Z:0.5mm (raw 5)"});
  EXPECT_EQ(plc.Int32(1514), 2000);
  EXPECT_EQ(plc.Int32(1524), 5);
  // Discards the requests made so far, so that the check below sees only the refused command.
  Writes();
  // X is valid here, yet nothing is written: all three values must parse before the first one is
  // sent.
  bad = Run("set dest 1m nope 2m");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("[Error] Invalid Y destination: ", 0), 0u) << bad[0];
  EXPECT_TRUE(Writes().empty());

  // Soft limits from the PLC: Z within [-1000, 1000] raw, 1000 mm margin.
  plc.SetInt32(1008, 1000);
  plc.SetInt32(1010, -1000);
  ASSERT_TRUE(mb->RefreshLimits().ok());
  // 500m is raw 5000000, far above the Z limit of 1000 plus a margin of 10000 raw. One axis out of
  // range holds back the other two as well.
  bad = Run("set dest 1m 2m 500m");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("[Error] Set dest failed: ", 0), 0u) << bad[0];
  for (const auto& r : Writes()) EXPECT_NE(r.function, 16) << "nothing may be written";
  EXPECT_EQ(plc.Int32(1504), 10000);
}

TEST_F(SetCommandTest, Frequencies) {
  auto scan = std::make_shared<ScanWorkflow>(mb, nullptr, nullptr);
  cap.reader.scanWf = scan;
  // Frequencies are rounded to whole Hz: 25.5 gives 26, -3.5 gives -4 and 12.4 gives 12.
  EXPECT_EQ(Run("set freq 25.5"), Lines{"[OK] Default inverter frequency set to 26 Hz"});
  EXPECT_EQ(mb->GetDefaultFreq(), 26);
  EXPECT_EQ(mb->GetAxisDefaultFreq("y"), 26);
  EXPECT_EQ(Run("set freq 0"), Lines{"[OK] Default inverter frequency set to 0 Hz"});
  EXPECT_EQ(Run("set freq -3.5"), Lines{"[OK] Default inverter frequency set to -4 Hz"});
  EXPECT_EQ(mb->GetDefaultFreq(), 26);  // 0 or less changes nothing
  // 1e400 overflows a double, 70000 does not fit a 16-bit register, and "." has no digit, whereas
  // "1." below is accepted.
  for (const char* bad : {"x", "1e400", "70000", "nan", "0x10", "."}) {
    std::string line = std::string("set freq ") + bad;
    EXPECT_EQ(Run(line), Lines{"[Error] Invalid frequency: \"" + std::string(bad) + "\""}) << line;
  }
  EXPECT_EQ(Run("set freq 1."), Lines{"[OK] Default inverter frequency set to 1 Hz"});
  // The default frequency is held in the client, so setting it sends no write to the PLC.
  EXPECT_TRUE(Writes().empty());

  // The all form writes the frequency register of each axis, 502, 512 and 522, and moves the
  // default too.
  EXPECT_EQ(Run("set freq ALL 30"), Lines{"[OK] All axes inverter frequency set to 30 Hz"});
  EXPECT_EQ(plc.Register(502), 30);
  EXPECT_EQ(plc.Register(512), 30);
  EXPECT_EQ(plc.Register(522), 30);
  EXPECT_EQ(mb->GetDefaultFreq(), 30);
  EXPECT_EQ(Run("set freq y 12.4"), Lines{"[OK] Axis Y inverter frequency (ReqFreq) set to 12 Hz"});
  EXPECT_EQ(plc.Register(512), 12);
  EXPECT_EQ(mb->GetDefaultFreq(), 30);  // an axis frequency changes no default
  EXPECT_EQ(Run("set freq q 10"),
            Lines{"[Error] Set frequency failed: invalid axis \"q\" (expected 'x', 'y', or 'z')"});
  EXPECT_EQ(Run("set freq x fast"), Lines{"[Error] Invalid frequency: \"fast\""});
}

}  // namespace
}  // namespace crane
