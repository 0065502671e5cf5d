// units.h: the one distance syntax and the millimetre / raw conversions.
// crane works in millimetres (double); the PLC and the hub positions use raw
// units of 0.1 mm as signed 32-bit integers. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "libcommon/error.h"

namespace crane {

// One distance token: "1.5m", "1500mm", "5 mm", or a bare number in 0.1 mm
// ("15000" is 1500 mm). Units ignore case. The number is plain decimal with an
// optional sign and exponent; "inf", "nan" and hex floats are refused, and so
// is a distance that does not fit the PLC's 32-bit raw range.
common::Result<double> ParseDistance(std::string_view text);

// mm × 10, rounded half away from zero. Out-of-range values saturate and NaN
// gives 0; use MmToRawChecked wherever the value goes to the PLC.
int32_t MmToRaw(double mm);
// The same, refusing non-finite values and values outside int32 after rounding.
common::Result<int32_t> MmToRawChecked(double mm);
// raw / 10.
double RawToMm(int32_t raw);

// A frequency in Hz rounded half away from zero. 0 or less gives 0 ("use the
// default"); NaN and values above 32767 are refused.
common::Result<int16_t> RoundFrequency(double hz);

// A 64-bit sum or product of PLC values, when it fits int32.
std::optional<int32_t> FitInt32(int64_t v);

}  // namespace crane
