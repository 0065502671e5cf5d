/*
 * Measures a truck's load bed from the scene's points and can later lower the measured truck to
 * the ground. AnalyzeTruckBed takes the levels from the height spectrum, fits the deck rectangle,
 * passes both to calculateRailTop and hands that rail top on to detectTruckHead. The results meet
 * in scene.Truck, with the report in scene.ProcessResult. Both helpers work in the rectangle's own
 * axes, so yaw does not matter to their zones. DropTruckToGround needs a valid scene.Truck, so it
 * follows a successful analysis, and it shifts stored levels without reading the points again.
 */
#include "vantor/analysis/truck_bed.h"

#include <algorithm>
#include <cmath>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "vantor/analysis/analysis.h"
#include "vantor/analysis/parallel.h"

namespace vantor {

using common::Logf;
using common::Sprintf;

// The list is taken by value because the selection reorders it. Averaging the neighbours of the
// wanted place keeps one stray height from setting the result.
float trimmedPercentile(std::vector<float> values, float p) {
  if (values.empty()) return 0;
  const int n = static_cast<int>(values.size());
  // The place is truncated, not rounded: 20 values at 0.97 give 19.4 and so place 19. The window
  // is then cut to 17..19, the three highest values.
  int k = static_cast<int>(static_cast<float>(n) * p);
  if (k >= n) k = n - 1;
  if (k < 0) k = 0;
  const int lo = std::max(k - 2, 0), hi = std::min(k + 2, n - 1);
  // Only places lo..hi of the sorted order are needed: select them, in
  // order, rather than sort hundreds of thousands of heights.
  std::nth_element(values.begin(), values.begin() + lo, values.end());
  // After the selection nothing behind place lo is smaller than the value there, so sorting the
  // next hi - lo places of the rest completes the window. With a single value this range is empty.
  std::partial_sort(values.begin() + lo + 1, values.begin() + hi + 1, values.end());
  float sum = 0;
  for (int i = lo; i <= hi; ++i) sum += values[i];
  return sum / static_cast<float>(hi - lo + 1);
}

// Tries its sources from the most to the least specific: side walls, all walls, the whole box, a
// few wall points, the spectrum's cut-off and finally a fixed height. The caller always gets a
// level, even for an empty cloud.
float calculateRailTop(const Scene& scene, const Rect3D& rect, float floor) {
  if (!rect.IsValid()) {
    const float spectrum = static_cast<float>(scene.RailTop);
    // Without a rectangle there is no wall to look for. The cut-off is trusted when it is more
    // than 400 mm above the floor; otherwise the bed is taken to be 1200 mm deep.
    return spectrum > floor + 400 ? spectrum : floor + 1200;
  }
  const float cx = rect.Center.X, cz = rect.Center.Z;
  const std::vector<Point3D>& dots = scene.Dots;
  // Slices of the cloud, joined in order: the lists one pass would give.
  struct Lists {
    std::vector<float> side, end, wall, box;
  };
  const std::vector<Lists> part =
      ParallelParts<Lists>(AnalysisThreads(), dots.size(), [&](size_t b, size_t e, Lists& l) {
        for (size_t i = b; i < e; ++i) {
          const Point3D& p = dots[i];
          // The lower limit keeps the deck surface and its noise out of the wall heights, the
          // upper one whatever hangs far above the truck. Written as a negated test, it also drops
          // a NaN height.
          if (!(p.Y >= floor + 150 && p.Y <= floor + 3200)) continue;
          const float dx = p.X - cx, dz = p.Z - cz;
          // The absolute values fold the bed onto one quarter, so a single comparison covers both
          // sides, and another both ends.
          const float along = std::fabs(dx * rect.DirU.X + dz * rect.DirU.Z);
          const float across = std::fabs(dx * rect.DirV.X + dz * rect.DirV.Z);
          if (!(along <= rect.HalfW + 450 && across <= rect.HalfH + 450)) continue;
          l.box.push_back(p.Y);
          // For a half width of 1200 the side band runs from 850 to 1650 across, the outer edge
          // set by the box test above. Sides are tested first, so a corner point counts as side
          // wall and enters the wall list once.
          if (across >= rect.HalfH - 350 && along <= rect.HalfW + 300) {
            l.side.push_back(p.Y);
            l.wall.push_back(p.Y);
          } else if (along >= rect.HalfW - 350 && across <= rect.HalfH + 300) {
            l.end.push_back(p.Y);
            l.wall.push_back(p.Y);
          }
        }
      });
  std::vector<float> side, end, wall, box;
  for (const Lists& l : part) {
    side.insert(side.end(), l.side.begin(), l.side.end());
    end.insert(end.end(), l.end.begin(), l.end.end());
    wall.insert(wall.end(), l.wall.begin(), l.wall.end());
    box.insert(box.end(), l.box.begin(), l.box.end());
  }
  // The counts are logged before the choice below, which moves some of the lists away.
  Logf("[vantor] RailTop wall points: Side=%d End=%d Wall=%d InBox=%d", int(side.size()),
       int(end.size()), int(wall.size()), int(box.size()));
  float value;
  const char* method;
  // With 20 points the 97% place and its window still fall on the three highest values; the
  // minimum keeps a handful of stray points from deciding.
  if (side.size() >= 20) {
    value = trimmedPercentile(std::move(side), 0.97f);
    method = "Side Wall Cloud (97%)";
  } else if (wall.size() >= 20) {
    value = trimmedPercentile(wall, 0.97f);
    method = "Perimeter Wall Cloud (97%)";
  } else if (box.size() >= 20) {
    value = trimmedPercentile(std::move(box), 0.96f);
    method = "Upper Truck Cloud (96%)";
  } else if (wall.size() >= 5) {
    // The lower percentile suits the small list: five points give place 4 and the mean of the
    // three highest.
    value = trimmedPercentile(wall, 0.90f);
    method = "Sparse Wall Cloud (90%)";
  } else if (static_cast<float>(scene.RailTop) > floor + 400) {
    // This still reads the spectrum's value, because AnalyzeTruckBed overwrites scene.RailTop with
    // the measured level only later.
    value = static_cast<float>(scene.RailTop);
    method = "Height Spectrum Cutoff";
  } else {
    value = floor + 1200;
    method = "Standard Truck Default";
  }
  Logf("[vantor] RailTop=%.1f mm (FenceH=%.1f mm), Method: %s", value, value - floor, method);
  return value;
}

namespace {

// Element at trunc(n * 0.95) of the sorted values (n > 0).
float upperValue(std::vector<float> v) {
  const int n = static_cast<int>(v.size());
  int k = static_cast<int>(static_cast<float>(n) * 0.95f);
  if (k > n - 1) k = n - 1;
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace

// Gives both ends of the bed a score from the points beyond them, their heights and the points at
// the end walls, and names an end when it leads clearly. An invalid rectangle returns the
// defaults, with "unknown".
HeadDetection detectTruckHead(const Scene& scene, const Rect3D& rect, float ground, float floor,
                              float railTop) {
  HeadDetection out;
  if (!rect.IsValid()) return out;
  // The fit may point DirU either way along the bed. This sign makes u grow with scene Z, so
  // "negative" means the same end for both.
  const float s = rect.DirU.Z < 0 ? -1.0f : 1.0f;
  // Cab points may lie up to 200 mm below the floor, but must be 600 mm above the ground. With
  // ground 0 and floor 300 the limit is 600, not 100, which keeps low ground clutter out.
  const float cabMin = std::max(floor - 200, ground + 600);
  const float hw = rect.HalfW, hh = rect.HalfH;
  const std::vector<Point3D>& dots = scene.Dots;
  // Slices of the cloud, joined in order: the lists one pass would give.
  struct Zones {
    std::vector<float> negEnd, posEnd, negCab, posCab;
    int negGantry = 0, posGantry = 0, negHigh = 0, posHigh = 0;
  };
  const std::vector<Zones> part =
      ParallelParts<Zones>(AnalysisThreads(), dots.size(), [&](size_t b, size_t e, Zones& z) {
        for (size_t i = b; i < e; ++i) {
          const Point3D& p = dots[i];
          // A coarse height filter for both zones together; each zone tests its own lower limit
          // again below.
          if (!(p.Y <= floor + 3800 && (p.Y >= cabMin || p.Y >= floor + 150))) continue;
          const float dx = p.X - rect.Center.X, dz = p.Z - rect.Center.Z;
          const float u = s * (dx * rect.DirU.X + dz * rect.DirU.Z);
          const float across = std::fabs(dx * rect.DirV.X + dz * rect.DirV.Z);
          if (across <= hh + 250 && p.Y >= floor + 150) {
            // The end zone reaches from 450 mm outside the bed's end to 350 mm inside it, which
            // takes in the end wall and what rises above it.
            if (u >= -hw - 450 && u <= -hw + 350) {
              z.negEnd.push_back(p.Y);
              // A point at least 100 mm above the rail top stands higher than the walls and is
              // counted separately as a sign of the cab end.
              if (p.Y >= railTop + 100) ++z.negGantry;
            } else if (u >= hw - 350 && u <= hw + 450) {
              z.posEnd.push_back(p.Y);
              if (p.Y >= railTop + 100) ++z.posGantry;
            }
          }
          if (across <= hh + 300 && p.Y >= cabMin) {
            // The cab zone starts 200 mm beyond the end and so overlaps the end zone by 250 mm. A
            // point in the overlap can count in both, which is why this is a separate test.
            if (u >= -hw - 3800 && u < -hw - 200) {
              z.negCab.push_back(p.Y);
              if (p.Y >= floor + 200) ++z.negHigh;
            } else if (u > hw + 200 && u <= hw + 3800) {
              z.posCab.push_back(p.Y);
              if (p.Y >= floor + 200) ++z.posHigh;
            }
          }
        }
      });
  std::vector<float> negEnd, posEnd, negCab, posCab;
  int negGantry = 0, posGantry = 0, negHigh = 0, posHigh = 0;
  for (const Zones& z : part) {
    negEnd.insert(negEnd.end(), z.negEnd.begin(), z.negEnd.end());
    posEnd.insert(posEnd.end(), z.posEnd.begin(), z.posEnd.end());
    negCab.insert(negCab.end(), z.negCab.begin(), z.negCab.end());
    posCab.insert(posCab.end(), z.posCab.begin(), z.posCab.end());
    negGantry += z.negGantry;
    posGantry += z.posGantry;
    negHigh += z.negHigh;
    posHigh += z.posHigh;
  }
  auto endHeight = [floor](const std::vector<float>& endList, const std::vector<float>& cabList) {
    // Fewer than five points count as no height at all. The result cannot fall below zero: end
    // points lie at least 150 mm above the floor, and a cab height replaces the value only when it
    // is larger.
    float h = endList.size() >= 5 ? upperValue(endList) - floor : 0.0f;
    if (cabList.size() >= 5) {
      const float c = upperValue(cabList) - floor;
      if (c > h) h = c;
    }
    return h;
  };
  const float negEndH = endHeight(negEnd, negCab);
  const float posEndH = endHeight(posEnd, posCab);
  // A cab point counts 1, and 3.5 in all when it is at least 200 mm above the floor. Tall
  // structures thus outweigh low clutter of the same point count.
  float scoreNeg = float(negCab.size()) + 2.5f * float(negHigh) + 2.5f * float(negGantry);
  float scorePos = float(posCab.size()) + 2.5f * float(posHigh) + 2.5f * float(posGantry);
  // Smaller differences are ignored as noise. A lead of 200 mm adds 50, and any lead over 120 adds
  // more than 30, enough to decide when the scores are otherwise equal.
  if (negEndH - posEndH > 120) {
    scoreNeg += 0.25f * (negEndH - posEndH);
  } else if (posEndH - negEndH > 120) {
    scorePos += 0.25f * (posEndH - negEndH);
  }
  const int negN = static_cast<int>(negEnd.size()), posN = static_cast<int>(posEnd.size());
  // Point counts are weaker evidence than height: a lead of 26 adds just 7.8, and it takes 84
  // points to reach the threshold by this term alone.
  if (negN - posN > 25) {
    scoreNeg += 0.3f * float(negN - posN);
  } else if (posN - negN > 25) {
    scorePos += 0.3f * float(posN - negN);
  }
  // A lead of exactly 25 decides. Below that the answer stays "unknown" rather than favour one
  // end.
  if (scoreNeg - scorePos >= 25) {
    out.dir = "negative";
  } else if (scorePos - scoreNeg >= 25) {
    out.dir = "positive";
  } else {
    out.dir = "unknown";
  }
  out.negCabPoints = static_cast<int>(negCab.size());
  out.posCabPoints = static_cast<int>(posCab.size());
  out.negEndHeight = negEndH;
  out.posEndHeight = posEndH;
  Logf(
      "[vantor] Head detection: HeadDir=%s (scoreNeg=%.1f vs scorePos=%.1f | negEndH=%.1f, "
      "posEndH=%.1f mm | negCabPts=%d, posCabPts=%d | negGantry=%d, posGantry=%d)",
      out.dir.c_str(), scoreNeg, scorePos, negEndH, posEndH, out.negCabPoints, out.posCabPoints,
      negGantry, posGantry);
  return out;
}

// The status line is fixed and t.Valid is not consulted, so the functions here call this only
// after a success. The text ends without a newline.
std::string formatTruckReport(const TruckResult& t) {
  std::string r;
  r += "============ Truck Bed Spatial Analysis Report ============\n";
  r += "Status         : Success\n";
  r += Sprintf("Yaw Angle      : %.2f deg (%s)\n", t.YawDeg, t.YawDeg >= 0 ? "CW" : "CCW");
  r += Sprintf(
      "Head Direction : %s (NegEndH: %.1f mm, PosEndH: %.1f mm, NegCabPts: %d, PosCabPts: %d)\n",
      t.HeadDir.empty() ? "unknown" : t.HeadDir.c_str(), t.NegEndHeight, t.PosEndHeight,
      t.NegCabPoints, t.PosCabPoints);
  r += Sprintf("Inner Size     : Length %.1f mm x Width %.1f mm\n", t.Length, t.Width);
  r += Sprintf("Fence Height   : %.1f mm (%.2f m) [Depth]\n", t.Depth, t.Depth / 1000);
  r += Sprintf("Floor Height   : %.1f mm (%.2f m) [Above Ground]\n", t.HeightAboveGround,
               t.HeightAboveGround / 1000);
  r += Sprintf("Rail Top Height: %.1f mm (%.2f m) [Above Ground]\n", t.RailTopAboveGround,
               t.RailTopAboveGround / 1000);
  r += Sprintf("Ground Elev    : %.1f mm\n", t.GroundY);
  r += Sprintf("Floor Elev     : %.1f mm\n", t.FloorY);
  r += Sprintf("Rail Top Elev  : %.1f mm\n", t.RailTopY);
  r += Sprintf("Floor Center   : (X: %.1f, Y: %.1f, Z: %.1f) mm\n", t.Center.X, t.Center.Y,
               t.Center.Z);
  r += Sprintf("Top Center     : (X: %.1f, Y: %.1f, Z: %.1f) mm\n", t.TopCenter.X, t.TopCenter.Y,
               t.TopCenter.Z);
  r += "Floor 4 Corners:\n";
  for (int k = 0; k < 4; ++k) {
    const Point3D& c = t.CornersBottom[k];
    r += Sprintf("  [%d] X: %8.1f, Y: %8.1f, Z: %8.1f mm\n", k + 1, c.X, c.Y, c.Z);
  }
  r += "Rail Top 4 Corners:\n";
  for (int k = 0; k < 4; ++k) {
    const Point3D& c = t.CornersTop[k];
    r += Sprintf("  [%d] X: %8.1f, Y: %8.1f, Z: %8.1f mm\n", k + 1, c.X, c.Y, c.Z);
  }
  r += Sprintf("Floor Plane    : %.4f*x + %.4f*y + %.4f*z + %.1f = 0\n", t.FloorPlane.A,
               t.FloorPlane.B, t.FloorPlane.C, t.FloorPlane.D);
  r += "===========================================================";
  return r;
}

bool AnalyzeTruckBed(Scene& scene) {
  // Cleared before any check, so that a failed analysis does not leave the previous truck in
  // place.
  scene.Truck = TruckResult::Empty();
  if (scene.Dots.size() < 100) {
    scene.ProcessResult = "[Failed] Insufficient point cloud (<100 points)";
    Logf("[vantor] AnalyzeTruckBed: points too few (<100)");
    return false;
  }
  Logf("[vantor] ================= Analyze Ground & Truck Bed =================");
  // Must come first: it sets the ground, deck and rail top levels that the steps below read from
  // the scene.
  AnalyzeHeightSpectrum(scene);
  Logf("[vantor] Height Spectrum: Ground=%d mm, Deck=%d mm, RailTop=%d mm", scene.Ground,
       scene.Deck, scene.RailTop);
  // A re-analysis must not measure a rectangle left from points that have
  // since changed, so both rectangles start cleared.
  scene.RectGround = Rect3D::Cleared();
  scene.RectDeck = Rect3D::Cleared();
  const float yaw = fitGroundAndDeckPlanes(scene);
  const float floorY = static_cast<float>(scene.Deck);
  const float railTop = calculateRailTop(scene, scene.RectDeck, floorY);
  if (!scene.RectDeck.IsValid()) {
    scene.ProcessResult = "[Failed] Failed to fit truck deck rectangle";
    Logf("[vantor] AnalyzeTruckBed: failed to fit truck deck rectangle");
    return false;
  }
  const float groundY = static_cast<float>(scene.Ground);
  const HeadDetection head = detectTruckHead(scene, scene.RectDeck, groundY, floorY, railTop);

  TruckResult& t = scene.Truck;
  t.Valid = true;
  t.GroundY = groundY;
  t.FloorY = floorY;
  t.RailTopY = railTop;
  t.Depth = t.FenceHeight = railTop - floorY;
  t.HeightAboveGround = floorY - groundY;
  t.RailTopAboveGround = railTop - groundY;
  t.Length = 2 * scene.RectDeck.HalfW;
  t.Width = 2 * scene.RectDeck.HalfH;
  t.YawDeg = yaw;
  t.Center = scene.RectDeck.Center;
  t.TopCenter = {t.Center.X, railTop, t.Center.Z};
  t.FloorPlane = scene.PlaneDeck;
  t.GroundPlane = scene.PlaneGround;
  t.HeadDir = head.dir;
  t.NegEndHeight = head.negEndHeight;
  t.PosEndHeight = head.posEndHeight;
  t.NegCabPoints = head.negCabPoints;
  t.PosCabPoints = head.posCabPoints;
  // Stored after the rail top was computed, since that computation may fall back on the old value.
  // The conversion cuts the fraction towards zero.
  scene.RailTop = static_cast<int>(railTop);
  t.CornersBottom = scene.RectDeck.Vertices();
  for (int k = 0; k < 4; ++k) {
    // The walls are taken as vertical, so a top corner sits straight above its bottom corner, at
    // the common rail top.
    t.CornersTop[k] = {t.CornersBottom[k].X, railTop, t.CornersBottom[k].Z};
  }
  scene.ProcessResult = formatTruckReport(t);
  Logf("\n%s", scene.ProcessResult.c_str());
  return true;
}

// Moves the truck by its own height above ground, so floor and ground levels coincide afterwards.
// Ground level and fence height stay as they are, since floor and rail top go down by the same
// amount.
TruckDrop DropTruckToGround(Scene& scene) {
  if (!scene.Truck.Valid) return {false, "no valid truck carriage detected", 0};
  float h = scene.Truck.HeightAboveGround;
  // A result without a stored height can still be dropped from its two levels. Zero is read as
  // "not set" here, so both levels must differ from it.
  if (h <= 0 && scene.Truck.FloorY != 0 && scene.Truck.GroundY != 0)
    h = scene.Truck.FloorY - scene.Truck.GroundY;
  // The negated form refuses a NaN height too. Nothing in the scene has been changed up to this
  // point.
  if (!(h > 0)) {
    return {false,
            Sprintf("carriage floor is already on or below ground level (HeightAboveGround: %.1f "
                    "mm)",
                    h),
            0};
  }
  TruckResult& t = scene.Truck;
  t.FloorY -= h;
  t.RailTopY -= h;
  t.RailTopAboveGround -= h;
  t.Center.Y -= h;
  t.TopCenter.Y -= h;
  for (auto& c : t.CornersBottom) c.Y -= h;
  for (auto& c : t.CornersTop) c.Y -= h;
  // Zero makes a second call refuse: its fallback finds floor and ground equal and gives zero
  // again.
  t.HeightAboveGround = 0;
  scene.Deck = static_cast<int>(t.FloorY);
  scene.RailTop = static_cast<int>(t.RailTopY);
  scene.RectDeck.Center.Y -= h;

  const double hd = h;
  // Cargo and plans are optional and need not be valid, so each is checked before it is moved
  // along with the truck.
  if (scene.Cargo && scene.Cargo->Valid) {
    scene.Cargo->TruckFloorH = 0;
    scene.Cargo->TruckCenterVantor[1] -= hd;
    for (auto& c : scene.Cargo->Cylinders) c.Y -= hd;
    if (scene.Cargo->LoadingPlan && scene.Cargo->LoadingPlan->Valid) {
      for (auto& s : scene.Cargo->LoadingPlan->Steps) s.SpreaderVantorY -= hd;
    }
  }
  // The scene's plan is a copy of its own, also when it came with the cargo.
  if (scene.Plan && scene.Plan->Valid) {
    for (auto& s : scene.Plan->Steps) s.SpreaderVantorY -= hd;
  }
  // The text is rebuilt last, from the lowered result, so that it does not show the old levels.
  scene.ProcessResult = formatTruckReport(t);
  return {true,
          Sprintf("Carriage dropped to ground: lowered by %.1f mm (floor elevation now %.1f mm)", h,
                  t.FloorY),
          h};
}

}  // namespace vantor
