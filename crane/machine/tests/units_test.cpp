/*
 * Pins the distance syntax and the conversions between millimetres, raw units of 0.1 mm and whole
 * Hz. Tables feed each input to the parser or converter and compare doubles exactly and error
 * texts word for word, so a change in rounding or wording shows up. The int32 and int16 limits are
 * tried from both sides, along with NaN and infinity.
 */
#include "crane/machine/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace crane {
namespace {

TEST(ParseDistanceTest, Accepted) {
  // Results are compared with ==, so "3" has to be written as 0.30000000000000004, the double that
  // 3 * 0.1 gives. "1e-400mm" underflows to 0 and is still accepted.
  struct Case {
    const char* in;
    double mm;
  } cases[] = {
      {"1.5m", 1500},  {"1500mm", 1500}, {"15000", 1500}, {"  2 M  ", 2000},
      {"5 mm", 5},     {"5MM", 5},       {"1e3mm", 1000}, {"-200", -20},
      {"+0.5m", 500},  {".5mm", 0.5},    {"0", 0},        {"3", 0.30000000000000004},
      {"1e-400mm", 0}, {"\t7mm\n", 7},   {"2.5E1mm", 25}, {"-0.05mm", -0.05},
  };
  for (const auto& c : cases) {
    auto r = ParseDistance(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.mm) << c.in;
  }
  // The stray last digit disappears in the rounding, so a bare number comes back as the same raw
  // value.
  EXPECT_EQ(MmToRaw(*ParseDistance("3")), 3);
}

TEST(ParseDistanceTest, Refused) {
  const std::string unitless = " (units: 'm', 'mm', or unitless for 0.1mm): ";
  struct Case {
    const char* in;
    // The full message. "1.5 km" ends in m but not in mm, so it is read as metres and its error
    // names "1.5 k" as the number.
    std::string msg;
  } cases[] = {
      {"", "distance cannot be empty"},
      {"   ", "distance cannot be empty"},
      {"mm", "invalid millimeter value \"mm\": strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"m", "invalid meter value \"m\": strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5 km",
       "invalid meter value \"1.5 km\": strconv.ParseFloat: parsing \"1.5 k\": invalid syntax"},
      {"12cm", "invalid meter value \"12cm\": strconv.ParseFloat: parsing \"12c\": invalid syntax"},
      {"abc", "invalid distance \"abc\"" + unitless +
                  "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e400mm",
       "invalid millimeter value \"1e400mm\": strconv.ParseFloat: parsing \"1e400\": value out of "
       "range"},
      // Words and forms that some number readers take are not distances here.
      {"inf", "invalid distance \"inf\"" + unitless +
                  "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
      {"nan mm",
       "invalid millimeter value \"nan mm\": strconv.ParseFloat: parsing \"nan\": "
       "invalid syntax"},
      {"0x10", "invalid distance \"0x10\"" + unitless +
                   "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1e",
       "invalid distance \"1e\"" + unitless + "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      // Finite numbers whose raw value does not fit 32 bits.
      {"1e308m", "distance \"1e308m\" out of range (the PLC takes at most ±214748364.7 mm)"},
      {"214748364.8mm",
       "distance \"214748364.8mm\" out of range (the PLC takes at most ±214748364.7 mm)"},
  };
  for (const auto& c : cases) {
    auto r = ParseDistance(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg) << c.in;
  }
  // Times 10 this is 2147483647, the largest int32; the refused 214748364.8 above is one raw unit
  // more.
  EXPECT_TRUE(ParseDistance("214748364.7mm").ok());
  // A bare number is already in raw units, so this is exactly the smallest int32.
  EXPECT_TRUE(ParseDistance("-2147483648").ok());
}

// Halves go away from zero: 0.25 mm is 2.5 raw and gives 3, -0.25 gives -3, while 0.04 is 0.4 raw
// and gives 0.
TEST(UnitsTest, MmRawConversions) {
  struct Case {
    double mm;
    int32_t raw;
  } cases[] = {{0.05, 1}, {-0.05, -1}, {0.04, 0}, {1234.55, 12346}, {-1000, -10000},
               {0.25, 3}, {-0.25, -3}, {0.5, 5},  {1500, 15000},    {-0.04, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MmToRaw(c.mm), c.raw) << c.mm;
    // Inside the range both converters must agree; they differ only in what they do outside it.
    EXPECT_EQ(*MmToRawChecked(c.mm), c.raw) << c.mm;
  }
  EXPECT_EQ(RawToMm(12345), 1234.5);
  EXPECT_EQ(RawToMm(-3), -0.3);

  EXPECT_FALSE(MmToRawChecked(std::numeric_limits<double>::infinity()).ok());
  EXPECT_FALSE(MmToRawChecked(std::nan("")).ok());
  EXPECT_FALSE(MmToRawChecked(214748364.8).ok());
  EXPECT_TRUE(MmToRawChecked(-214748364.8).ok());  // exactly INT32_MIN
  // One raw unit below the smallest int32.
  EXPECT_FALSE(MmToRawChecked(-214748364.9).ok());
  EXPECT_EQ(MmToRaw(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(MmToRaw(std::nan("")), 0);
}

TEST(UnitsTest, FrequencyAndFit) {
  EXPECT_EQ(*RoundFrequency(24.5), 25);
  EXPECT_EQ(*RoundFrequency(0.4), 0);
  EXPECT_EQ(*RoundFrequency(-3), 0);
  // Minus infinity falls under "0 or less" and gives 0, while plus infinity is refused below.
  EXPECT_EQ(*RoundFrequency(-std::numeric_limits<double>::infinity()), 0);
  // The limit applies after rounding: 32767.4 comes down to 32767 and fits, 32767.5 goes up to
  // 32768 and does not.
  EXPECT_EQ(*RoundFrequency(32767.4), 32767);
  EXPECT_FALSE(RoundFrequency(32767.5).ok());
  EXPECT_FALSE(RoundFrequency(std::numeric_limits<double>::infinity()).ok());
  EXPECT_FALSE(RoundFrequency(std::nan("")).ok());

  EXPECT_EQ(FitInt32(int64_t{2147483647}), 2147483647);
  EXPECT_FALSE(FitInt32(int64_t{2147483648}).has_value());
  EXPECT_FALSE(FitInt32(int64_t{-2147483649}).has_value());
}

}  // namespace
}  // namespace crane
