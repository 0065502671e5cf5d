// hub_vantor_text.cpp: reading vantor's result and marker texts into crane's
// records. Unreadable values are skipped field by field; nothing fails.
#include "crane/hub/hub_vantor_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crane/hub/hub_words.h"
#include "libcommon/text.h"

namespace crane {

namespace {

struct Field {
  std::string key;  // lower-cased
  std::string value;
};

// The key=value fields after the first two words; words without "=" are skipped.
std::vector<Field> Fields(const std::vector<std::string>& words) {
  // Text order is kept and a repeated key gives two entries, so in both parsers the later readable
  // value wins.
  std::vector<Field> out;
  for (size_t i = 2; i < words.size(); i++) {
    // Only the first "=" divides: "a=b=c" gives key "a" and value "b=c". The value keeps its case.
    size_t eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    out.push_back({common::ToLowerAscii(words[i].substr(0, eq)), words[i].substr(eq + 1)});
  }
  return out;
}

// A number that reads replaces the field; one that does not leaves it.
void ReadNumber(const std::string& value, double* field) {
  if (auto v = hubwords::ParseDecimal(value)) *field = *v;
}

// Unlike ReadNumber this has no unreadable case: a word other than "1" or "true" reads as false
// and overwrites an earlier true.
bool ReadValid(const std::string& value) {
  return value == "1" || common::ToLowerAscii(value) == "true";
}

// One part of "pos": a decimal 32-bit integer; unreadable counts as 0, out of
// range as the nearest limit.
int32_t PosPart(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return 0;
  int64_t v = 0;
  bool saturated = false;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Past 2^32 the value stops growing, which keeps v within int64, but the loop still checks the
    // remaining characters: "99999999999" ends at the upper limit, "99999999999x" at 0.
    if (!saturated) {
      v = v * 10 + (s[i] - '0');
      if (v > (int64_t{1} << 32)) saturated = true;
    }
  }
  // Negated while still 64 bits wide, so "-2147483648" comes out exactly and "-2147483649" is
  // clamped to it.
  if (neg) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// "u,v,w" as three parts; nullopt when it does not have exactly three.
std::optional<std::array<int32_t, 3>> ReadPos(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Empty parts are kept and counted: "1,,3" reads as 1, 0, 3, while "1,2,3," has four parts and
    // is refused.
    size_t comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return std::array<int32_t, 3>{PosPart(parts[0]), PosPart(parts[1]), PosPart(parts[2])};
}

int32_t AddRaw(int32_t origin, int32_t part) {
  // The sum is formed in 64 bits and then clamped, so an origin near the int32 limit saturates
  // instead of wrapping to the other sign.
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{origin} + part,
                                                  std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A scene point (mm, relative to the origin) as an absolute crane point.
TruckPoint3D SceneToCrane(const TruckPoint3D& p, double oxMm, double oyMm, double ozMm) {
  // Crane X follows scene Z, crane Y runs against scene X, and crane Z follows scene Y. The point
  // (100, 200, 300) with origin (1000, 2000, 50) becomes (1300, 1900, 250).
  return TruckPoint3D{p.Z + oxMm, oyMm - p.X, p.Y + ozMm};
}

bool IsZeroPoint(const TruckPoint3D& p) {
  return p.X == 0 && p.Y == 0 && p.Z == 0;  // NaN counts as not zero
}

}  // namespace

// A skipped item leaves no gap, so later points move up: "1,2,3;bad;4,5,6" gives two points.
// Callers that rely on positions must check the count.
std::vector<TruckPoint3D> parsePoints3D(const std::string& text) {
  std::vector<TruckPoint3D> out;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string item = text.substr(start, semi == std::string::npos ? semi : semi - start);
    std::vector<std::string> parts;
    size_t s = 0;
    for (;;) {
      size_t comma = item.find(',', s);
      parts.push_back(item.substr(s, comma == std::string::npos ? comma : comma - s));
      if (comma == std::string::npos) break;
      s = comma + 1;
    }
    if (parts.size() == 3) {
      auto x = hubwords::ParseDecimal(parts[0]);
      auto y = hubwords::ParseDecimal(parts[1]);
      auto z = hubwords::ParseDecimal(parts[2]);
      if (x && y && z) out.push_back(TruckPoint3D{*x, *y, *z});
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

std::optional<MarkerResult> ParseVantorMarker(const std::string& text, OriginRaw origin) {
  const std::vector<std::string> words = hubwords::Split(text);
  if (words.size() < 2) return std::nullopt;
  const int32_t ox = origin.x, oy = origin.y, oz = origin.z;
  MarkerResult m;
  m.Timestamp = WallTime::Now();
  for (const Field& f : Fields(words)) {
    if (f.key == "valid") {
      m.Valid = ReadValid(f.value);
    } else if (f.key == "x") {
      ReadNumber(f.value, &m.X);
    } else if (f.key == "y") {
      ReadNumber(f.value, &m.Y);
    } else if (f.key == "z") {
      ReadNumber(f.value, &m.Z);
    } else if (f.key == "r" || f.key == "radius") {
      ReadNumber(f.value, &m.Radius);
    } else if (f.key == "groundy" || f.key == "ground_y") {
      ReadNumber(f.value, &m.GroundY);
    } else if (f.key == "pos") {
      // All three axes are set together or not at all. The sum is made in whole 0.1 mm units
      // before scaling: origin 1000 and part 234 give raw 1234, or 123.4 mm.
      if (auto p = ReadPos(f.value)) {
        m.CraneXRaw = AddRaw(ox, (*p)[0]);
        m.CraneYRaw = AddRaw(oy, (*p)[1]);
        m.CraneZRaw = AddRaw(oz, (*p)[2]);
        m.CraneX = m.CraneXRaw * 0.1;
        m.CraneY = m.CraneYRaw * 0.1;
        m.CraneZ = m.CraneZRaw * 0.1;
      }
    }
  }
  return m;
}

std::optional<TruckResult> ParseVantorTruck(const std::string& text, OriginRaw origin) {
  const std::vector<std::string> words = hubwords::Split(text);
  if (words.size() < 2) return std::nullopt;
  TruckResult t;
  t.Timestamp = WallTime::Now();
  std::optional<std::array<int32_t, 3>> pos;
  for (const Field& f : Fields(words)) {
    const std::string& k = f.key;
    if (k == "valid") {
      t.Valid = ReadValid(f.value);
    } else if (k == "l" || k == "length") {
      ReadNumber(f.value, &t.Length);
    } else if (k == "w" || k == "width") {
      ReadNumber(f.value, &t.Width);
    } else if (k == "fence" || k == "depth" || k == "fence_height") {
      // One reading sets both fields, so they stay equal whichever of the keys was sent.
      if (auto v = hubwords::ParseDecimal(f.value)) t.FenceHeight = t.Depth = *v;
    } else if (k == "floor" || k == "floor_height" || k == "height_above_ground") {
      ReadNumber(f.value, &t.FloorHeight);
    } else if (k == "rail_top_height" || k == "rail_top_above_ground") {
      ReadNumber(f.value, &t.RailTopHeight);
    } else if (k == "groundy" || k == "ground_y") {
      ReadNumber(f.value, &t.GroundY);
    } else if (k == "floory" || k == "floor_y") {
      ReadNumber(f.value, &t.FloorY);
    } else if (k == "railtopy" || k == "rail_top_y") {
      ReadNumber(f.value, &t.RailTopY);
    } else if (k == "yaw" || k == "yaw_deg") {
      ReadNumber(f.value, &t.YawDeg);
    } else if (k == "cb" || k == "corners_bottom" || k == "ct" || k == "corners_top") {
      auto pts = parsePoints3D(f.value);
      // One unreadable point spoils the whole list, because the remaining ones would land on the
      // wrong corners. The corners held so far then stay.
      if (pts.size() != 4) continue;
      auto& dst = (k == "cb" || k == "corners_bottom") ? t.CornersBottom : t.CornersTop;
      std::copy(pts.begin(), pts.end(), dst.begin());
    } else if (k == "pos") {
      // Kept aside rather than applied here, since the corner step below must know whether a
      // position was given at all.
      if (auto p = ReadPos(f.value)) pos = p;
    }
  }

  const int32_t ox = origin.x, oy = origin.y, oz = origin.z;
  if (pos) {
    const auto [u, v, w] = *pos;
    t.CraneXRaw = AddRaw(ox, u);
    t.CraneYRaw = AddRaw(oy, v);
    t.CraneZRaw = AddRaw(oz, w);
    t.CraneX = t.CraneXRaw * 0.1;
    t.CraneY = t.CraneYRaw * 0.1;
    t.CraneZ = t.CraneZRaw * 0.1;
    // The centre stays relative to the origin and undoes the axis change of SceneToCrane:
    // "pos=300,-100,200" gives the scene centre (10, 20, 30) mm.
    t.CenterX = -(v * 0.1);  // in double: -INT32_MIN does not fit
    t.CenterY = w * 0.1;
    t.CenterZ = u * 0.1;
  }

  const double oxMm = ox / 10.0, oyMm = oy / 10.0, ozMm = oz / 10.0;
  auto convertCorners = [&] {
    for (int i = 0; i < 4; i++) {
      t.CornersBottomCrane[i] = SceneToCrane(t.CornersBottom[i], oxMm, oyMm, ozMm);
      t.CornersTopCrane[i] = SceneToCrane(t.CornersTop[i], oxMm, oyMm, ozMm);
    }
  };
  // Only bottom corners 0 and 1 decide whether corners were sent. Top corners sent without them
  // are overwritten when the box is built. If neither branch applies, the crane corners keep their
  // initial values.
  if (!IsZeroPoint(t.CornersBottom[0]) || !IsZeroPoint(t.CornersBottom[1])) {
    convertCorners();
  } else if (t.Length > 0 && t.Width > 0 && pos) {
    const double a = t.YawDeg * M_PI / 180.0;
    // A level of exactly 0 counts as not given. The floor then falls back to the height from
    // "pos", and the top to the fence height above that floor: 600 over 1200 gives 1800.
    const double floorLevel = t.FloorY != 0 ? t.FloorY : t.CenterY;
    const double topLevel = t.RailTopY != 0 ? t.RailTopY : t.FenceHeight + floorLevel;
    // The signs go round the box, so neighbouring indices share an edge, and bottom and top
    // corners with the same index lie above each other.
    static constexpr int kSigns[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (int i = 0; i < 4; i++) {
      const double u = kSigns[i][0] * t.Length / 2;
      const double v = kSigns[i][1] * t.Width / 2;
      // At yaw 0 the length lies along scene Z and the width along X. With length 8000, width 2400
      // and the centre at 0, corner 0 is at x=-1200, z=4000; at yaw 90 it moves to x=4000, z=1200.
      const double x = t.CenterX + u * std::sin(a) - v * std::cos(a);
      const double z = t.CenterZ + u * std::cos(a) + v * std::sin(a);
      t.CornersBottom[i] = TruckPoint3D{x, floorLevel, z};
      t.CornersTop[i] = TruckPoint3D{x, topLevel, z};
    }
    convertCorners();
  }

  return t;
}

}  // namespace crane
