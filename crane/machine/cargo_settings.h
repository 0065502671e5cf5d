// cargo_settings.h: the process-wide settings that the cargo layout and the
// grab planner read, and the text parsers for them.
//
// Any thread may call every function here. Each getter and setter holds its
// setting's reader-writer lock for that one access only, so these locks are
// innermost: callers may hold their own locks (the Modbus client's state lock
// included) while calling. The load direction and the load alignment are one
// setting seen two ways and change together under one hold of the cargo lock.
//
// The parsers are pure: they store nothing; the caller stores their result
// through a setter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crane/machine/cargo_settings_record.h"
#include "crane/machine/cargo_words.h"
#include "libcommon/error.h"

namespace crane {

// A copy of every setting below. The load direction, alignment, fence gap and
// centre gap are read under one hold of the cargo lock.
CargoSettings GetCargoSettings();

// Load direction, the PLC's form of the load alignment: 0 negative, 1 positive.
// Any non-zero value stores 1 and the alignment kAlignPositive; 0 stores 0 and
// kAlignNegative.
int16_t GetInternalLoadDir();
void SetInternalLoadDir(int64_t dir);

// Load alignment, kAlignNegative initially. The three words are stored as they
// are, anything else stores kAlignNegative. kAlignPositive also sets the load
// direction to 1, kAlignNegative to 0; kAlignCenter leaves it.
LoadAlignment GetLoadAlignment();
void SetLoadAlignment(std::string_view alignment);

// Fence gap kept at the packing end, mm (50 initially). Negative stores 0.
double GetLoadMargin();
void SetLoadMargin(double mm);

// Gap between the two layer-1 columns, mm (100 initially). Negative stores 0.
double GetLayer1CenterGap();
void SetLayer1CenterGap(double mm);

// How far layer-2 drops are lowered, mm (200 initially). Negative stores 0.
double GetLayer2Settle();
void SetLayer2Settle(double mm);

// Grab alignment of the plan, kAlignNegative initially. kAlignNegative and
// kAlignPositive are stored as they are, anything else stores kAlignNegative.
GrabOrientation GetPlanAlignment();
void SetPlanAlignment(std::string_view orientation);

// Sling rope length, mm (300 initially). Zero or negative stores 300.
double GetRopeLength();
void SetRopeLength(double mm);

// Trimmed and lower-cased: "center"/"居中", "negative"/"靠负方向",
// "positive"/"靠正方向"; nullopt for anything else.
std::optional<LoadAlignment> TryParseLoadAlignment(std::string_view text);
// "0" and "1" as the negative and positive words, else TryParseLoadAlignment.
std::optional<LoadAlignment> TryParseLoadDirection(std::string_view text);
// "0"/"negative"/"靠负方向" and "1"/"positive"/"靠正方向"; centred is refused.
std::optional<GrabOrientation> TryParseGrabOrientation(std::string_view text);

// A distance (m, mm or unitless 0.1 mm) that must not be blank; may be negative.
common::Result<double> ParseDimension(std::string_view text);
// A distance that must be at least 0, mm.
common::Result<double> ParseFenceGap(std::string_view text);
common::Result<double> ParseLayer1CenterGap(std::string_view text);
common::Result<double> ParseSettle(std::string_view text);

}  // namespace crane
