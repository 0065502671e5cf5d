// cargo_settings.cpp: the cargo and plan settings behind their locks, and
// their parsers.
#include "crane/machine/cargo_settings.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {
namespace {

// Cargo lock: load direction, load alignment, fence gap, layer-1 centre gap.
struct CargoLocked {
  // Guards the four fields below, so GetCargoSettings can copy them all under one hold.
  std::shared_mutex mu;
  // Direction and alignment are two forms of one choice, so both setters of the pair write under
  // one exclusive hold; otherwise a reader could see direction 1 beside kAlignNegative. With
  // kAlignCenter the direction may be 0 or 1.
  int16_t load_dir = 0;
  LoadAlignment alignment = kAlignNegative;
  double margin = 50;
  double center_gap = 100;
};

// Each instance has its own lock, so access to the settle or the rope length never waits for the
// cargo lock.
struct DoubleSetting {
  std::shared_mutex mu;
  double value;
};

struct TextSetting {
  std::shared_mutex mu;
  std::string value;
};

CargoLocked& cargo() {
  // A function-local static is built on the first call, even when several threads arrive together,
  // so no start-up order matters.
  static CargoLocked s;
  return s;
}
DoubleSetting& settle() {
  // The mutex cannot be copied or moved, so the empty braces build it in place beside the starting
  // value.
  static DoubleSetting s{{}, 200};
  return s;
}
DoubleSetting& rope() {
  static DoubleSetting s{{}, 300};
  return s;
}
TextSetting& planAlignment() {
  static TextSetting s{{}, kAlignNegative};
  return s;
}

// Negative and non-finite lengths both count as "none".
double nonNegative(double mm) {
  // The isfinite test is needed for infinity, which would pass the comparison: -5, NaN and
  // infinity all give 0, while 0 stays 0.
  return std::isfinite(mm) && mm >= 0 ? mm : 0;
}

double readDouble(DoubleSetting& s) {
  std::shared_lock lock(s.mu);
  return s.value;
}
void writeDouble(DoubleSetting& s, double v) {
  std::unique_lock lock(s.mu);
  s.value = v;
}

// Trimmed, with ASCII letters lower-cased; the Chinese words pass unchanged.
std::string normalize(std::string_view text) {
  return common::ToLowerAscii(common::TrimAscii(text));
}

}  // namespace

CargoSettings GetCargoSettings() {
  CargoSettings out;
  {
    std::shared_lock lock(cargo().mu);
    out.LoadDir = cargo().load_dir;
    out.Alignment = cargo().alignment;
    out.LoadMarginMm = cargo().margin;
    out.Layer1CenterGapMm = cargo().center_gap;
  }
  // The cargo lock is already released here, and each getter takes its own, so no two locks are
  // held together. The record may therefore mix moments: a settle stored after the block above
  // shows up beside older cargo values.
  out.Layer2SettleMm = GetLayer2Settle();
  out.PlanAlignment = GetPlanAlignment();
  out.RopeLengthMm = GetRopeLength();
  return out;
}

int16_t GetInternalLoadDir() {
  std::shared_lock lock(cargo().mu);
  return cargo().load_dir;
}

void SetInternalLoadDir(int64_t dir) {
  std::unique_lock lock(cargo().mu);
  // Tested at the full 64-bit width before narrowing: 65536 gives 1, where a cast to int16_t would
  // give 0.
  cargo().load_dir = dir != 0 ? 1 : 0;
  cargo().alignment = dir != 0 ? kAlignPositive : kAlignNegative;
}

LoadAlignment GetLoadAlignment() {
  std::shared_lock lock(cargo().mu);
  return cargo().alignment;
}

void SetLoadAlignment(std::string_view alignment) {
  std::unique_lock lock(cargo().mu);
  // The match is on exact bytes, so the English "positive" would fall to the last branch and store
  // kAlignNegative; such text must go through TryParseLoadAlignment first.
  if (alignment == kAlignPositive) {
    cargo().alignment = kAlignPositive;
    cargo().load_dir = 1;
  } else if (alignment == kAlignCenter) {
    // Centre has no direction of its own, so the last one stays: after SetInternalLoadDir(1) it
    // remains 1.
    cargo().alignment = kAlignCenter;
  } else {
    cargo().alignment = kAlignNegative;
    cargo().load_dir = 0;
  }
}

double GetLoadMargin() {
  std::shared_lock lock(cargo().mu);
  return cargo().margin;
}

void SetLoadMargin(double mm) {
  std::unique_lock lock(cargo().mu);
  cargo().margin = nonNegative(mm);
}

double GetLayer1CenterGap() {
  std::shared_lock lock(cargo().mu);
  return cargo().center_gap;
}

void SetLayer1CenterGap(double mm) {
  std::unique_lock lock(cargo().mu);
  cargo().center_gap = nonNegative(mm);
}

double GetLayer2Settle() {
  return readDouble(settle());
}
void SetLayer2Settle(double mm) {
  writeDouble(settle(), nonNegative(mm));
}

double GetRopeLength() {
  return readDouble(rope());
}
void SetRopeLength(double mm) {
  // Unlike the gaps, 0 is no valid length here: 0, -5 and NaN all restore the initial 300.
  writeDouble(rope(), std::isfinite(mm) && mm > 0 ? mm : 300);
}

GrabOrientation GetPlanAlignment() {
  std::shared_lock lock(planAlignment().mu);
  return planAlignment().value;
}

void SetPlanAlignment(std::string_view orientation) {
  std::unique_lock lock(planAlignment().mu);
  // The plan knows two ends only, so kAlignCenter also becomes kAlignNegative.
  planAlignment().value = orientation == kAlignPositive ? kAlignPositive : kAlignNegative;
}

std::optional<LoadAlignment> TryParseLoadAlignment(std::string_view text) {
  const std::string s = normalize(text);
  // The constant is returned rather than the input, so the result matches byte for byte what
  // SetLoadAlignment compares.
  if (s == "center" || s == kAlignCenter) return LoadAlignment(kAlignCenter);
  if (s == "negative" || s == kAlignNegative) return LoadAlignment(kAlignNegative);
  if (s == "positive" || s == kAlignPositive) return LoadAlignment(kAlignPositive);
  return std::nullopt;
}

std::optional<LoadAlignment> TryParseLoadDirection(std::string_view text) {
  const std::string s = normalize(text);
  if (s == "0") return LoadAlignment(kAlignNegative);
  if (s == "1") return LoadAlignment(kAlignPositive);
  // Digits other than 0 and 1 end here too: "2" matches no word and gives nullopt.
  return TryParseLoadAlignment(text);
}

std::optional<GrabOrientation> TryParseGrabOrientation(std::string_view text) {
  const std::string s = normalize(text);
  if (s == "0" || s == "negative" || s == kAlignNegative) return GrabOrientation(kAlignNegative);
  if (s == "1" || s == "positive" || s == kAlignPositive) return GrabOrientation(kAlignPositive);
  return std::nullopt;
}

common::Result<double> ParseDimension(std::string_view text) {
  if (common::TrimAscii(text).empty())
    return common::Error("dimension cannot be empty", common::ErrorKind::kParse);
  return ParseDistance(text);
}

namespace {

common::Result<double> parseGap(std::string_view text, const char* name) {
  auto mm = ParseDistance(common::TrimAscii(text));
  if (!mm.ok()) {
    // The message quotes the text as typed, surrounding blanks included.
    return mm.error().WrapFormat("invalid %s %s", name, common::Quote(text).c_str());
  }
  // A negative gap is refused rather than turned into 0 as the setters do, so the caller can
  // report it; exactly 0 passes.
  if (*mm < 0) {
    return common::Error::Format("%s must be non-negative (got %.1f mm)", name, *mm);
  }
  return *mm;
}

}  // namespace

common::Result<double> ParseFenceGap(std::string_view text) {
  return parseGap(text, "fence gap");
}

common::Result<double> ParseLayer1CenterGap(std::string_view text) {
  return parseGap(text, "layer-1 center gap");
}

common::Result<double> ParseSettle(std::string_view text) {
  auto mm = ParseFenceGap(common::TrimAscii(text));
  if (!mm.ok()) {
    // The inner message would speak of a fence gap, so it is replaced by one that names the settle
    // and lists the units.
    return common::Error("invalid settle " + common::Quote(text) +
                             " (must be non-negative; units: 'm', 'mm', or unitless 0.1mm)",
                         common::ErrorKind::kParse);
  }
  return *mm;
}

}  // namespace crane
