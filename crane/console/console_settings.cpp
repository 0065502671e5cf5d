/*
 * Runs the console's "set" command: cmdSet picks a handler from the second word, and the handler
 * checks its arguments, calls the Modbus client and prints a usage, error or success line. The
 * parse helpers return nullopt instead of throwing, so a malformed number ends the command before
 * anything is written. The handlers index the word list directly, so each one checks its size
 * first. Two calls also update state beyond the register they name: setReg32 records axis
 * destinations in the client, and setDefaults passes a positive frequency on to the scan workflow.
 */
#include "crane/console/console_settings.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "crane/console/console_reader.h"
#include "crane/console/console_reports.h"
#include "crane/console/console_text.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

namespace {

using common::Quote;
using consoletext::Upper;

// Gives an empty string past the end, so an optional trailing word can be tested without a
// separate size check.
std::string wordAt(const std::vector<std::string>& w, size_t i) {
  return i < w.size() ? w[i] : std::string();
}

// Decimal digits only (no sign), within 0..65535.
std::optional<uint16_t> parseAddress(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after every digit also keeps the arithmetic in range: v is at most 65535 before the
    // next step, so v * 10 + 9 fits easily in 32 bits. Leading zeros are accepted, so "00502"
    // gives 502.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// An optional sign and decimal digits within [lo, hi] (|lo|, |hi| < 2^62).
std::optional<int64_t> parseInt(const std::string& s, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Refuses both an empty word and a sign with nothing after it.
  if (i == s.size()) return std::nullopt;
  // The digits are gathered as a magnitude, so the bound depends on the sign. For the 16-bit range
  // it is 32768 after a minus and 32767 otherwise: "-32768" passes and "32768" is refused.
  const int64_t limit = neg ? -lo : hi;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > limit) return std::nullopt;
  }
  return neg ? -v : v;
}

// A finite decimal number (sign, fraction, exponent) rounded half away from
// zero; refused when the whole number does not fit 16 bits, since it goes to
// a 16-bit register.
std::optional<int16_t> parseFrequency(const std::string& s) {
  // The grammar is checked by hand before strtod runs, because strtod alone would also take "inf",
  // "nan", hexadecimal and trailing text. Digits may stand on either side of the point, so "25."
  // and ".5" pass while "." does not.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = std::strtod(s.c_str(), nullptr);
  // A well-formed exponent can still overflow: "1e999" becomes infinity and is refused here.
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);
  // The range is tested after rounding and before the cast, which would be undefined for a value
  // outside int16_t. So 25.5 gives 26, 32767.4 gives 32767, and 32767.5 rounds to 32768 and is
  // refused.
  if (r < -32768 || r > 32767) return std::nullopt;
  return static_cast<int16_t>(r);
}

void setIP(ConsoleReader& r, const std::vector<std::string>& w) {
  if (w.size() < 3) {
    r.println("[Usage] set ip <host:port>  (e.g., set ip 192.168.1.10:502)");
    return;
  }
  auto mb = r.mb.load();
  if (!mb) return;
  mb->SetAddr(w[2]);
  r.printf("[OK] Modbus target address updated to: %s\n", w[2].c_str());
}

// Handles a signed 16-bit write. The value is parsed as signed, so -32768..32767 is accepted and
// 65535 must be typed as -1.
void setReg(ConsoleReader& r, ModbusClient& mb, const std::vector<std::string>& w) {
  if (w.size() < 4) {
    r.println("[Usage] set reg <addr> <val>  (FC06 16-bit, e.g., set reg 502 1000)");
    return;
  }
  auto addr = parseAddress(w[2]);
  if (!addr) {
    r.printf("[Error] Invalid register address: %s\n", Quote(w[2]).c_str());
    return;
  }
  auto val = parseInt(w[3], INT16_MIN, INT16_MAX);
  if (!val) {
    r.printf("[Error] Invalid 16-bit register value: %s\n", Quote(w[3]).c_str());
    return;
  }
  // The register carries the two's complement bits: -2 is sent as 65534 and reported as -2
  // (0xFFFE).
  auto bits = static_cast<uint16_t>(static_cast<int16_t>(*val));
  if (auto st = mb.WriteSingleRegister(*addr, bits); !st.ok()) {
    r.printf("[Error] Write register %d failed: %s\n", *addr, st.error().Message().c_str());
    return;
  }
  r.printf("[OK] Register %d written: %d (0x%04X)\n", *addr, static_cast<int>(*val), bits);
}

// Writes one signed 32-bit value over two registers, so address 504 is reported as 504..505. The
// client's remembered axis destinations change only after the write succeeded; a failed write
// returns before reaching them.
void setReg32(ConsoleReader& r, ModbusClient& mb, const std::vector<std::string>& w) {
  if (w.size() < 4) {
    r.println(
        "[Usage] set reg32 <addr> <val>  (FC16 32-bit low-word first, e.g., set reg32 504 "
        "25000)");
    return;
  }
  auto addr = parseAddress(w[2]);
  if (!addr) {
    r.printf("[Error] Invalid register address: %s\n", Quote(w[2]).c_str());
    return;
  }
  auto val = parseInt(w[3], INT32_MIN, INT32_MAX);
  if (!val) {
    r.printf("[Error] Invalid 32-bit register value: %s\n", Quote(w[3]).c_str());
    return;
  }
  auto v = static_cast<int32_t>(*val);
  int next = *addr + 1;
  if (auto st = mb.WriteInt32(*addr, v); !st.ok()) {
    r.printf("[Error] Write reg32 %d..%d failed: %s\n", *addr, next, st.error().Message().c_str());
    return;
  }
  // The millimetre figure reads the value as tenths, so 25000 shows as 2500.0 mm, whichever
  // register was written.
  r.printf("[OK] Register %d..%d written (32-bit): %d (0.1mm: %.1f mm)\n", *addr, next, v,
           v / 10.0);
  // The axis destination registers: remember what was written there.
  if (*addr == 1504) mb.SetAxisDestInMemory("x", v);
  if (*addr == 1514) mb.SetAxisDestInMemory("y", v);
  if (*addr == 1524) mb.SetAxisDestInMemory("z", v);
}

void setCoil(ConsoleReader& r, ModbusClient& mb, const std::vector<std::string>& w) {
  if (w.size() < 4) {
    r.println("[Usage] set coil <addr> <0|1>  (FC05, e.g., set coil 500 1)");
    return;
  }
  auto addr = parseAddress(w[2]);
  if (!addr) {
    r.printf("[Error] Invalid coil address: %s\n", Quote(w[2]).c_str());
    return;
  }
  // Only the exact texts "0" and "1" are accepted; "01", "on" and "true" are refused. The error
  // quotes the word as typed, before trimming.
  std::string v = consoletext::TrimSpace(w[3]);
  if (v != "0" && v != "1") {
    r.printf("[Error] Invalid coil value: %s (expected 0 or 1)\n", Quote(w[3]).c_str());
    return;
  }
  bool on = v == "1";
  if (auto st = mb.WriteSingleCoil(*addr, on); !st.ok()) {
    r.printf("[Error] Write coil %d failed: %s\n", *addr, st.error().Message().c_str());
    return;
  }
  r.printf("[OK] Coil %d written: %s\n", *addr, common::FormatBool(on));
}

void destNote(ConsoleReader& r) {
  r.println("   or:  set dest <x_dest> <y_dest> <z_dest>  (e.g., set dest 1.5m 2m 0.5m)");
  r.println("        Note: destination units can be 'm', 'mm', or unitless for 0.1mm");
}

// Accepts two forms, told apart by the third word: an axis letter in either case sets that axis
// alone, and anything else is read as the first of three distances.
void setDest(ConsoleReader& r, ModbusClient& mb, const std::vector<std::string>& w) {
  if (w.size() < 3) {
    r.println(
        "[Usage] set dest <x|y|z> <dest>  (e.g., set dest x 1.5m, set dest y 1500mm, set dest "
        "z 15000)");
    destNote(r);
    return;
  }
  std::string axis = common::ToLowerAscii(w[2]);
  if (axis == "x" || axis == "y" || axis == "z") {
    if (w.size() < 4) {
      const char* a = axis.c_str();
      r.printf(
          "[Usage] set dest %s <dest>  (e.g., set dest %s 1.5m, set dest %s 1500mm, set dest %s "
          "15000)\n",
          a, a, a, a);
      return;
    }
    std::string text = w[3];
    // Rejoins a unit typed as a separate word, so "set dest x 1.5 m" is parsed as "1.5m". A
    // non-empty unit proves that w[4] exists. Any other fifth word is ignored.
    if (std::string unit = common::ToLowerAscii(wordAt(w, 4)); unit == "m" || unit == "mm") text += w[4];
    auto dist = ParseDistance(text);
    if (!dist.ok()) {
      r.printf("[Error] Invalid destination: %s\n", dist.error().Message().c_str());
      return;
    }
    if (auto st = mb.SetAxisDest(axis, *dist); !st.ok()) {
      r.printf("[Error] Set dest failed: %s\n", st.error().Message().c_str());
      return;
    }
    r.printf("[OK] Axis %s destination (Dest) set to %.1f mm (raw %d)\n", Upper(axis).c_str(),
             *dist, MmToRaw(*dist));
    return;
  }
  if (w.size() < 5) {
    r.println("[Usage] set dest <x|y|z> <dest>  (e.g., set dest x 1.5m)");
    destNote(r);
    return;
  }
  // All three distances are parsed before the client is called, so one bad value leaves every axis
  // as it was. Units must be attached to their numbers here, since each word is taken as one
  // distance.
  double mm[3];
  const char* names[3] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    auto d = ParseDistance(w[2 + i]);
    if (!d.ok()) {
      r.printf("[Error] Invalid %s destination: %s\n", names[i], d.error().Message().c_str());
      return;
    }
    mm[i] = *d;
  }
  if (auto st = mb.SetAxesDest(mm[0], mm[1], mm[2]); !st.ok()) {
    r.printf("[Error] Set dest failed: %s\n", st.error().Message().c_str());
    return;
  }
  r.printf("[OK] Destination set for X:%.1fmm (raw %d), Y:%.1fmm (raw %d), Z:%.1fmm (raw %d)\n",
           mm[0], MmToRaw(mm[0]), mm[1], MmToRaw(mm[1]), mm[2], MmToRaw(mm[2]));
}

// Shared by the plain and the "all" form of "set freq". Zero and negative values reach the
// client's default but not the scan workflow, which keeps its speed; without a scan workflow that
// step is skipped.
void setDefaults(ConsoleReader& r, ModbusClient& mb, int16_t hz) {
  mb.SetDefaultFreq(hz);
  if (auto scan = r.scanWf.load(); scan && hz > 0) scan->SetDefaultSpeed(hz);
}

void setFreq(ConsoleReader& r, ModbusClient& mb, const std::vector<std::string>& w) {
  if (w.size() == 2) {
    r.println(
        "[Usage] set freq <Hz>             : Set global default inverter frequency (default: "
        "25 Hz)");
    r.println(
        "   or:  set freq <x|y|z|all> <Hz> : Set specific axis inverter frequency / ReqFreq "
        "(e.g., set freq x 25)");
    return;
  }
  // With three words the frequency is the third ("set freq 25"); with more it follows the axis
  // ("set freq x 25"). It is parsed before the axis is looked at, so a bad number is reported
  // first.
  const std::string& word = w.size() == 3 ? w[2] : w[3];
  auto hz = parseFrequency(word);
  if (!hz) {
    r.printf("[Error] Invalid frequency: %s\n", Quote(word).c_str());
    return;
  }
  if (w.size() == 3) {
    setDefaults(r, mb, *hz);
    r.printf("[OK] Default inverter frequency set to %d Hz\n", *hz);
    return;
  }
  std::string axis = common::ToLowerAscii(w[2]);
  if (axis == "all") {
    for (const char* a : {"x", "y", "z"}) (void)mb.SetAxisFreq(a, *hz);
    // "all" moves the default along with the three axes, while naming a single axis leaves the
    // default alone.
    setDefaults(r, mb, *hz);
    r.printf("[OK] All axes inverter frequency set to %d Hz\n", *hz);
    return;
  }
  // The axis name is not checked here; a refusal by the client is what the user sees.
  if (auto st = mb.SetAxisFreq(axis, *hz); !st.ok()) {
    r.printf("[Error] Set frequency failed: %s\n", st.error().Message().c_str());
    return;
  }
  r.printf("[OK] Axis %s inverter frequency (ReqFreq) set to %d Hz\n", Upper(w[2]).c_str(), *hz);
}

}  // namespace

void cmdSet(ConsoleReader& r, const std::vector<std::string>& words) {
  if (words.size() < 2) {
    printSetUsage(r);
    return;
  }
  std::string key = common::ToLowerAscii(words[1]);
  // The name is checked before the client is loaded, so a mistyped subcommand gets the usage text
  // even when Modbus is not initialized.
  if (key != "ip" && key != "reg" && key != "reg32" && key != "coil" && key != "dest" &&
      key != "freq") {
    r.printf("[Error] Unknown set subcommand: %s\n", Quote(key).c_str());
    printSetUsage(r);
    return;
  }
  if (key == "ip") {
    setIP(r, words);
    return;
  }
  // Loaded once and passed down by reference, so a subcommand uses the same client from its first
  // call to its last.
  auto mb = r.mb.load();
  if (!mb) {
    r.println("[Modbus] Not initialized");
    return;
  }
  if (key == "reg") setReg(r, *mb, words);
  if (key == "reg32") setReg32(r, *mb, words);
  if (key == "coil") setCoil(r, *mb, words);
  if (key == "dest") setDest(r, *mb, words);
  if (key == "freq") setFreq(r, *mb, words);
}

}  // namespace crane
