// cargo_words.h: the three text enumerations of the cargo layout and the grab
// planner. Their values are UTF-8 Chinese words compared byte for byte; the
// files and hub payloads that vantor reads carry them unchanged.
#pragma once

#include <string>

namespace crane {

// Spreader shape of one grab: kShapeSquare or kShapeLine.
using GrabShape = std::string;
// End of the spreader a partial grab fills: kAlignNegative or kAlignPositive;
// full four-bag grabs carry kAlignCenter.
using GrabOrientation = std::string;
// Where the cargo packs on the bed: kAlignNegative, kAlignPositive or kAlignCenter.
using LoadAlignment = std::string;

inline constexpr char kShapeSquare[] = "口字形";      // 2 x 2 corners
inline constexpr char kShapeLine[] = "直线型";        // four slots in a row
inline constexpr char kAlignNegative[] = "靠负方向";  // toward the negative end
inline constexpr char kAlignPositive[] = "靠正方向";  // toward the positive end
inline constexpr char kAlignCenter[] = "居中";        // centred

}  // namespace crane
