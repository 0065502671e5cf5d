/*
 * Pins the behaviour of the process-wide cargo settings and of the parsers for their words and
 * distances. The setter tests check which values are replaced or clamped and how load direction
 * and alignment follow each other. The parser tests check accepted spellings, units and the error
 * texts. Since the settings outlive a test, the fixture resets them on both sides of each one.
 */
#include "crane/machine/cargo_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace crane {
namespace {

// The settings are process-wide: every test starts from and returns to the initial values.
class CargoSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Restore(); }
  void TearDown() override { Restore(); }
  static void Restore() {
    // This also puts the load direction back to 0, which is why no separate direction reset is
    // needed.
    SetLoadAlignment(kAlignNegative);
    SetLoadMargin(50);
    SetLayer1CenterGap(100);
    SetLayer2Settle(200);
    SetPlanAlignment(kAlignNegative);
    SetRopeLength(300);
  }
};

TEST_F(CargoSettingsTest, WordsAreByteExact) {
  // Spelled as UTF-8 bytes, so the expected value does not depend on how this source is encoded.
  // The sizes below follow from three bytes per character: 9 for three characters, 12 for four.
  EXPECT_EQ(std::string(kShapeSquare), "\xE5\x8F\xA3\xE5\xAD\x97\xE5\xBD\xA2");
  EXPECT_EQ(std::string(kShapeLine).size(), 9u);
  EXPECT_EQ(std::string(kAlignNegative), "\xE9\x9D\xA0\xE8\xB4\x9F\xE6\x96\xB9\xE5\x90\x91");
  EXPECT_EQ(std::string(kAlignPositive).size(), 12u);
  EXPECT_EQ(std::string(kAlignCenter), "\xE5\xB1\x85\xE4\xB8\xAD");
}

TEST_F(CargoSettingsTest, InitialValues) {
  EXPECT_EQ(GetInternalLoadDir(), 0);
  EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
  EXPECT_EQ(GetLoadMargin(), 50);
  EXPECT_EQ(GetLayer1CenterGap(), 100);
  EXPECT_EQ(GetLayer2Settle(), 200);
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
  EXPECT_EQ(GetRopeLength(), 300);
}

// The copy the planner is given: a default record is the initial settings,
// and a copy taken after the setters carries every one of them.
TEST_F(CargoSettingsTest, CopyOfTheSettings) {
  // Taken before any setter runs, so it shows the values the fixture restored; they must agree
  // with the record's own defaults.
  const CargoSettings initial = GetCargoSettings();
  const CargoSettings defaults;
  EXPECT_EQ(initial.LoadDir, defaults.LoadDir);
  EXPECT_EQ(initial.Alignment, defaults.Alignment);
  EXPECT_EQ(initial.LoadMarginMm, defaults.LoadMarginMm);
  EXPECT_EQ(initial.Layer1CenterGapMm, defaults.Layer1CenterGapMm);
  EXPECT_EQ(initial.Layer2SettleMm, defaults.Layer2SettleMm);
  EXPECT_EQ(initial.PlanAlignment, defaults.PlanAlignment);
  EXPECT_EQ(initial.RopeLengthMm, defaults.RopeLengthMm);

  SetLoadAlignment(kAlignPositive);
  SetLoadMargin(70);
  SetLayer1CenterGap(0);
  SetLayer2Settle(125);
  SetPlanAlignment(kAlignPositive);
  SetRopeLength(450);
  const CargoSettings changed = GetCargoSettings();
  // No call above sets the direction; the 1 follows from the positive alignment.
  EXPECT_EQ(changed.LoadDir, 1);
  EXPECT_EQ(changed.Alignment, kAlignPositive);
  EXPECT_EQ(changed.LoadMarginMm, 70);
  EXPECT_EQ(changed.Layer1CenterGapMm, 0);
  EXPECT_EQ(changed.Layer2SettleMm, 125);
  EXPECT_EQ(changed.PlanAlignment, kAlignPositive);
  EXPECT_EQ(changed.RopeLengthMm, 450);
}

TEST_F(CargoSettingsTest, LoadDirectionAndAlignmentMoveTogether) {
  // Any nonzero direction is stored as 1, and the alignment changes with it.
  SetInternalLoadDir(5);
  EXPECT_EQ(GetInternalLoadDir(), 1);
  EXPECT_EQ(GetLoadAlignment(), kAlignPositive);

  // Centre belongs to neither direction, so the 1 set above must survive.
  SetLoadAlignment(kAlignCenter);  // keeps the direction
  EXPECT_EQ(GetLoadAlignment(), kAlignCenter);
  EXPECT_EQ(GetInternalLoadDir(), 1);

  // An unknown word is not ignored: it resets the alignment to negative and takes the direction
  // from 1 to 0.
  SetLoadAlignment("center");  // only the Chinese words are taken
  EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
  EXPECT_EQ(GetInternalLoadDir(), 0);

  SetLoadAlignment(kAlignPositive);
  EXPECT_EQ(GetInternalLoadDir(), 1);
  SetInternalLoadDir(0);
  EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
  // The low 16 bits of 65536 are all zero, so narrowing before the nonzero test would give
  // direction 0.
  SetInternalLoadDir(65536);  // a wide value must not truncate to 0
  EXPECT_EQ(GetInternalLoadDir(), 1);
}

TEST_F(CargoSettingsTest, SetterRules) {
  // Plan alignment has no centre; whatever is not the positive word becomes negative, including
  // the English "positive".
  SetPlanAlignment(kAlignCenter);
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
  SetPlanAlignment(kAlignPositive);
  EXPECT_EQ(GetPlanAlignment(), kAlignPositive);
  SetPlanAlignment("positive");
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);

  // Rope length falls back to its default of 300 for zero and negative values, while the lengths
  // further down are clamped to 0.
  SetRopeLength(0);
  EXPECT_EQ(GetRopeLength(), 300);
  SetRopeLength(450.5);
  EXPECT_EQ(GetRopeLength(), 450.5);
  SetRopeLength(-3);
  EXPECT_EQ(GetRopeLength(), 300);

  SetLayer2Settle(-1);
  EXPECT_EQ(GetLayer2Settle(), 0);
  SetLoadMargin(-0.5);
  EXPECT_EQ(GetLoadMargin(), 0);
  SetLayer1CenterGap(-10);
  EXPECT_EQ(GetLayer1CenterGap(), 0);
  // Zero is a valid gap, not a request for the default of 100.
  SetLayer1CenterGap(0);
  EXPECT_EQ(GetLayer1CenterGap(), 0);
  SetLoadMargin(NAN);  // a non-finite length counts as none
  EXPECT_EQ(GetLoadMargin(), 0);
}

TEST_F(CargoSettingsTest, WordParsers) {
  struct Case {
    const char* text;
    const char* alignment;    // TryParseLoadAlignment, "" = refused
    const char* direction;    // TryParseLoadDirection
    const char* orientation;  // TryParseGrabOrientation
  };
  // Surrounding blanks and letter case are ignored. The digits 0 and 1 name a direction or an
  // orientation but not an alignment, and centre is refused as an orientation.
  const Case cases[] = {
      {"  PoSitive ", kAlignPositive, kAlignPositive, kAlignPositive},
      {"negative", kAlignNegative, kAlignNegative, kAlignNegative},
      {"Center", kAlignCenter, kAlignCenter, ""},
      {" 居中", kAlignCenter, kAlignCenter, ""},
      {"靠负方向\t", kAlignNegative, kAlignNegative, kAlignNegative},
      {"靠正方向", kAlignPositive, kAlignPositive, kAlignPositive},
      {"0", "", kAlignNegative, kAlignNegative},
      {" 1 ", "", kAlignPositive, kAlignPositive},
      {"2", "", "", ""},
      {"", "", "", ""},
      {"centre", "", "", ""},
  };
  // Maps a refusal to "", so one string comparison covers both outcomes.
  auto str = [](const std::optional<std::string>& v) { return v ? *v : std::string(); };
  for (const Case& c : cases) {
    // Names the input in a failure message, as all rows share the same three checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str(TryParseLoadAlignment(c.text)), c.alignment);
    EXPECT_EQ(str(TryParseLoadDirection(c.text)), c.direction);
    EXPECT_EQ(str(TryParseGrabOrientation(c.text)), c.orientation);
  }
}

TEST_F(CargoSettingsTest, DistanceParsers) {
  // The same 50 mm in three notations: a bare number counts tenths of a millimetre, so "500" is 50
  // mm.
  EXPECT_EQ(*ParseFenceGap("50mm"), 50);
  EXPECT_EQ(*ParseFenceGap(" 0.05m "), 50);
  EXPECT_EQ(*ParseFenceGap("500"), 50);
  EXPECT_EQ(*ParseLayer1CenterGap("0"), 0);
  EXPECT_EQ(*ParseSettle(" 200mm "), 200);
  // A plain dimension may be negative; the gap and settle parsers add the sign check.
  EXPECT_EQ(*ParseDimension("-1.5m"), -1500);

  EXPECT_EQ(ParseDimension("  ").error().Message(), "dimension cannot be empty");
  EXPECT_EQ(ParseFenceGap("-5mm").error().Message(),
            "fence gap must be non-negative (got -5.0 mm)");
  EXPECT_EQ(ParseLayer1CenterGap("-0.01m").error().Message(),
            "layer-1 center gap must be non-negative (got -10.0 mm)");
  // The settle error quotes the raw input with its leading blank, whereas the two gap errors above
  // give the converted value in millimetres.
  EXPECT_EQ(ParseSettle(" -5mm").error().Message(),
            "invalid settle \" -5mm\" (must be non-negative; units: 'm', 'mm', or unitless 0.1mm)");

  // Only the start of the message is compared, leaving the rest free to change. The outer quote
  // keeps the raw input, the inner one the trimmed text.
  const std::string bad = ParseFenceGap(" abc").error().Message();
  EXPECT_EQ(bad.rfind("invalid fence gap \" abc\": invalid distance \"abc\"", 0), 0u) << bad;
  const std::string bad_gap = ParseLayer1CenterGap("xmm").error().Message();
  EXPECT_EQ(bad_gap.rfind("invalid layer-1 center gap \"xmm\": invalid millimeter value", 0), 0u)
      << bad_gap;
}

}  // namespace
}  // namespace crane
