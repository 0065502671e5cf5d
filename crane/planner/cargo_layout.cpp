// cargo_layout.cpp: the bag layout on the truck bed.
#include "crane/planner/cargo_layout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/gofmt.h"

namespace crane {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMinBagSize = 100;  // mm; diameter and height must exceed it
// The standard bed, in mm, used when the truck has no usable measurement. With 1000 mm bags and no
// fence gap it gives 12 rows of 2, so 48 bags in two layers.
constexpr double kDefaultBedLength = 12000;
constexpr double kDefaultBedWidth = 2400;
constexpr double kDefaultFenceHeight = 1500;
constexpr double kDefaultFloorY = -1400;
// Rows per layer are capped so that an absurd bed length cannot make the
// capacity, and with it the accepted bag count, unbounded (1 km of 100 mm bags).
constexpr int64_t kMaxRows = 10000;

// Where row i of a run of n rows stands along the bed.
struct RowPlacer {
  // Takes precedence over start_negative; a centred run also ignores bed_length and gap.
  bool centered;
  bool start_negative;
  double bed_length;
  double gap;
  double d;

  // Centre of row i along the bed, measured from the bed's middle, with neighbouring rows one
  // diameter apart. For d = 1000, three centred rows stand at -1000, 0 and 1000. On a 12000 bed
  // with a gap of 200, a negative start gives -5300, -4300 and so on, and a positive start mirrors
  // them. Only the centred case uses n.
  double U(int i, int n) const {
    if (centered) return (i - (n - 1) / 2.0) * d;
    if (start_negative) return -bed_length / 2 + gap + d / 2 + i * d;
    return bed_length / 2 - gap - d / 2 - i * d;
  }
};

std::optional<common::Error> checkBag(int64_t count, double d, double h) {
  // int64_t may be long on some platforms, so the value is widened to match %lld.
  const long long n = count;
  if (n < 1) return common::Error::Format("cylinder quantity must be positive (got %lld)", n);
  // Written as a negated comparison so that NaN is refused too; a diameter of exactly 100 is also
  // refused.
  if (!(d > kMinBagSize)) {
    return common::Error::Format("cylinder diameter must be greater than %.0f mm (got %.1f mm)",
                                 kMinBagSize, d);
  }
  if (!(h > kMinBagSize)) {
    return common::Error::Format("cylinder height must be greater than %.0f mm (got %.1f mm)",
                                 kMinBagSize, h);
  }
  return std::nullopt;
}

// The bed the layout fills: the measured one, or the standard bed when the
// truck was not measured (its fence and floor then default too).
struct Bed {
  double length = 0;
  double width = 0;
  double gap = 0;  // kept free at the bed's start
  // Length left for rows, which is the bed length less the gap.
  double usable = 0;
};

// Besides returning the bed, this fills a missing fence height and floor level into the truck it
// is given, so the caller passes its own copy.
Bed bedOf(TruckResult* truck, double fence_gap, double d) {
  Bed bed;
  bed.length = truck->Length;
  bed.width = truck->Width;
  // NaN and infinite sizes count as unmeasured, like non-positive ones.
  const bool measured = truck->Valid && bed.length > 0 && bed.width > 0 &&
                        std::isfinite(bed.length) && std::isfinite(bed.width);
  if (!measured) {
    bed.length = kDefaultBedLength;
    bed.width = kDefaultBedWidth;
    // Values that were supplied are kept even when the bed size was not usable. Here a floor level
    // of 0 means it is missing.
    if (!(truck->FenceHeight > 0)) truck->FenceHeight = kDefaultFenceHeight;
    if (truck->FloorY == 0) truck->FloorY = kDefaultFloorY;
  }
  // A negative or NaN gap becomes 0.
  bed.gap = fence_gap > 0 ? fence_gap : 0;
  bed.usable = bed.length - bed.gap;
  // The gap is given up when not even one bag fits behind it. On a 1200 bed with a gap of 300 and
  // d = 1000, the usable 900 is too short, so the gap drops to 0 and one row fits.
  if (d > bed.usable) {
    bed.gap = 0;
    bed.usable = bed.length;
  }
  return bed;
}

// Rows and columns of one layer, refused when the bags do not fit.
struct Grid {
  int64_t rows = 0;
  int64_t cols = 0;
};

common::Result<Grid> gridOf(const Bed& bed, int64_t count, double d) {
  const double rows_f = std::floor(bed.usable / d);
  // At most two columns are used however wide the bed is: a width of 2400 with d = 800 has room
  // for three but gives 2.
  const double cols_f = std::min(2.0, std::floor(bed.width / d));
  if (!(rows_f >= 1) || !(cols_f >= 1)) {
    return common::Error::Format(
        "cylinder diameter (%.1f mm) exceeds wagon inner dimensions (Length: %.1f mm, Width: %.1f "
        "mm)",
        d, bed.length, bed.width);
  }
  Grid g;
  // The cap is applied while the value is still a double, because converting one too large for
  // int64_t is undefined.
  g.rows = rows_f > static_cast<double>(kMaxRows) ? kMaxRows : static_cast<int64_t>(rows_f);
  g.cols = static_cast<int64_t>(cols_f);
  const int64_t per_layer = g.rows * g.cols;
  // Compared in 64 bits, before the caller narrows the count to int. With 12 rows of 2, a count of
  // 48 passes and 49 is refused.
  if (count > 2 * per_layer) {
    return common::Error::Format(
        "cylinder quantity (%lld) exceeds wagon maximum 2-layer capacity (%lld: 2 layers of %lld "
        "rows "
        "x %lld cols)",
        static_cast<long long>(count), static_cast<long long>(2 * per_layer),
        static_cast<long long>(g.rows), static_cast<long long>(g.cols));
  }
  return g;
}

// Layer counts, rows and columns; r is the rows of one layer.
void setLayerShapes(CargoPlan* plan, int n1, int n2, int64_t cols, int r) {
  plan->Layers = n2 > 0 ? 2 : 1;
  plan->Layer1Count = n1;
  plan->Layer2Count = n2;
  // An odd count leaves a single bag in the last row, hence the rounding up: 5 bags make 3 rows. A
  // lone bag is laid out as one column even on a wide bed.
  if (cols == 2 && n1 >= 2) {
    plan->Layer1Cols = 2;
    plan->Layer1Rows = (n1 + 1) / 2;
  } else {
    plan->Layer1Cols = 1;
    plan->Layer1Rows = n1;
  }
  if (n2 == 0) {
    plan->Layer2Cols = 0;
    plan->Layer2Rows = 0;
  } else if (n2 <= r) {
    // Up to one bag per row fits in a single column along the bed's middle.
    plan->Layer2Cols = 1;
    plan->Layer2Rows = n2;
    plan->Layer2SingleRows = n2;
  } else {
    // Every row gets one bag and the surplus turns rows into pairs. With r = 12 and n2 = 16 there
    // are 4 double and 8 single rows. This branch needs a two-column grid, so n2 is at most 2r and
    // neither number goes negative.
    plan->Layer2Cols = 2;
    plan->Layer2Rows = r;
    plan->Layer2DoubleRows = n2 - r;
    plan->Layer2SingleRows = r - (n2 - r);
  }
}

// Puts one bag at bed coordinates (u along, v across) of a layer, in the
// scene's and the crane's axes.
class CylinderPlacer {
 public:
  // The placer keeps a reference to the truck and a pointer to the plan, so both must outlive it.
  // The angle and the layer heights are worked out once, as they are the same for all bags.
  CylinderPlacer(const TruckResult& truck, double d, double h, CargoPlan* plan)
      : truck_(truck), d_(d), h_(h), plan_(plan) {
    // A floor level of 0 means none is known, and the truck's centre height serves instead.
    double base = truck.FloorY;
    if (base == 0) base = truck.CenterY;
    // These are bag centres, so the second layer lies one full height above the first. A base of
    // -1400 with h = 1000 gives -900 and 100.
    layer_y_[0] = base + h / 2;
    layer_y_[1] = base + 1.5 * h;
    const double psi = truck.YawDeg * kPi / 180;
    sin_psi_ = std::sin(psi);
    cos_psi_ = std::cos(psi);
  }

  void operator()(int layer, double u, double v) const {
    CylinderCargo c;
    // Numbers start at 1 and follow the order of the calls, so the order in which bags are placed
    // fixes their Index.
    c.Index = static_cast<int>(plan_->Cylinders.size()) + 1;
    c.Layer = layer;
    c.Diameter = d_;
    c.Height = h_;
    c.Radius = d_ / 2;
    c.LocalU = u;
    c.LocalV = v;
    // Turns the bed coordinates by the truck's yaw and moves them to its centre. At yaw 0, u runs
    // along +Z and v along -X; at 90 degrees, u runs along +X and v along +Z.
    c.X = truck_.CenterX + u * sin_psi_ - v * cos_psi_;
    c.Y = layer_y_[layer - 1];
    c.Z = truck_.CenterZ + u * cos_psi_ + v * sin_psi_;
    // The crane's X follows the scene's Z, its Y the reversed X, and its Z the scene's Y. The
    // offsets are chosen so that the truck's scene centre lands exactly on its crane centre.
    c.CraneX = c.Z + (truck_.CraneX - truck_.CenterZ);
    c.CraneY = -c.X + (truck_.CraneY + truck_.CenterX);
    c.CraneZ = c.Y + (truck_.CraneZ - truck_.CenterY);
    plan_->Cylinders.push_back(c);
  }

  double diameter() const { return d_; }

 private:
  const TruckResult& truck_;
  const double d_, h_;
  CargoPlan* const plan_;
  double layer_y_[2] = {0, 0};
  double sin_psi_ = 0, cos_psi_ = 1;
};

// The first layer, one or two columns; returns the centre gap it used.
double placeLayer1(const CylinderPlacer& place, const RowPlacer& row, const CargoPlan& plan, int n1,
                   double center_gap, double bed_width) {
  const double d = place.diameter();
  if (plan.Layer1Cols == 1) {
    for (int i = 0; i < n1; ++i) place(1, row.U(i, n1), 0);
    return 0;
  }
  // The gap is limited to the width left beside two bags. On a 2400 bed with d = 1000, a request
  // for 600 becomes 400, which puts the columns at -700 and 700 with their outer edges on the
  // bed's sides.
  double gc = std::min(std::max(0.0, center_gap), std::max(0.0, bed_width - 2 * d));
  if (!(gc >= 0)) gc = 0;  // a NaN gap
  const double half = (gc + d) / 2;
  const int n_rows = plan.Layer1Rows;
  int left = n1;
  for (int i = 0; i < n_rows; ++i) {
    // Only the last row of an odd count gets here, and its bag stands on the centre line.
    if (left == 1) {
      place(1, row.U(i, n_rows), 0);
      left = 0;
    } else {
      place(1, row.U(i, n_rows), -half);
      place(1, row.U(i, n_rows), half);
      left -= 2;
    }
  }
  return gc;
}

// The second layer: one column, or double rows in the gaps of the first,
// from the bed's start or, centred, from the middle outward.
void placeLayer2(const CylinderPlacer& place, const RowPlacer& row, const CargoPlan& plan, int n2,
                 int r, bool centered) {
  const double d = place.diameter();
  // A single column is a run of its own, so when centred it is centred over its n2 rows and not
  // over the first layer's.
  if (plan.Layer2Cols == 1) {
    for (int i = 0; i < n2; ++i) place(2, row.U(i, n2), 0);
    return;
  }
  if (plan.Layer2Cols != 2) return;
  // Double rows are picked in one order but placed in another: the flags let the loop below go
  // through the rows in sequence, which keeps the bag numbers rising along the run.
  std::vector<bool> is_double(static_cast<size_t>(r), false);
  if (centered) {
    // With r = 4 the order is 2, 1, 3, 0, so three double rows are rows 2, 1 and 3.
    // Layer2DoubleRows never exceeds r, which keeps the index in range.
    const std::vector<int> order = getCenterOutwardRowOrder(r);
    for (int k = 0; k < plan.Layer2DoubleRows; ++k) is_double[order[k]] = true;
  } else {
    for (int k = 0; k < plan.Layer2DoubleRows; ++k) is_double[k] = true;
  }
  // A second layer exists only when the first is full, so this equals r here and both layers share
  // the same row positions.
  const int n_rows = plan.Layer1Rows;
  for (int i = 0; i < r; ++i) {
    if (is_double[i]) {
      // The pair touches at the centre line, whatever centre gap the first layer has.
      place(2, row.U(i, n_rows), -d / 2);
      place(2, row.U(i, n_rows), d / 2);
    } else {
      place(2, row.U(i, n_rows), 0);
    }
  }
}

// Reads the plan's counts, sizes and alignment, so it must run after they are set.
std::string describe(const CargoPlan& plan, const Bed& bed) {
  const int n1 = plan.Layer1Count, n2 = plan.Layer2Count;
  const std::string head =
      common::Sprintf("Cylinders D:%.0fmm H:%.0fmm N:%d in wagon (L:%.0f, W:%.0f) -> ",
                      plan.Diameter, plan.Height, plan.Count, bed.length, bed.width);
  if (n2 == 0) return head + common::Sprintf("1 layer (L1:%d, %s)", n1, plan.Alignment.c_str());
  if (plan.Layer2Cols == 1) {
    return head + common::Sprintf("L1:%d, L2:%d (single-col, %s)", n1, n2, plan.Alignment.c_str());
  }
  return head + common::Sprintf("L1:%d, L2:%d (%d double rows, %d single rows, %s)", n1, n2,
                                plan.Layer2DoubleRows, plan.Layer2SingleRows,
                                plan.Alignment.c_str());
}

}  // namespace

// Lists each row from 0 to n - 1 once, starting at the middle and alternating sides with the
// higher row first. For n = 5 it gives 2, 3, 1, 4, 0 and for n = 4 it gives 2, 1, 3, 0; zero or
// less gives an empty list.
std::vector<int> getCenterOutwardRowOrder(int n) {
  std::vector<int> order;
  if (n <= 0) return order;
  order.reserve(static_cast<size_t>(n));
  if (n % 2 == 1) {
    const int m = (n - 1) / 2;
    order.push_back(m);
    for (int k = 1; k <= m; ++k) {
      order.push_back(m + k);
      order.push_back(m - k);
    }
  } else {
    const int m = n / 2;
    for (int k = 0; k < m; ++k) {
      order.push_back(m + k);
      order.push_back(m - 1 - k);
    }
  }
  return order;
}

// Checks come first, so a refused request returns an error and no partial plan. The layer shapes
// are then set, the bags placed from them, and the summary fields filled last.
common::Result<CargoPlan> ComputeCargoPlacementWithOptions(const TruckResult& truck_in,
                                                           int64_t count, double d, double h,
                                                           std::string_view alignment_in,
                                                           double fence_gap, double center_gap,
                                                           const CargoSettings& settings) {
  if (auto bad = checkBag(count, d, h)) return *bad;

  LoadAlignment alignment(alignment_in);
  // An unknown alignment falls back to the configured one without an error.
  if (alignment != kAlignNegative && alignment != kAlignPositive && alignment != kAlignCenter) {
    alignment = settings.Alignment;
  }

  TruckResult truck = truck_in;
  const Bed bed = bedOf(&truck, fence_gap, d);
  auto grid = gridOf(bed, count, d);
  if (!grid.ok()) return grid.error();
  // From here every count is at most 2 * kMaxRows * 2 and fits an int.
  const int total = static_cast<int>(count);
  const int r = static_cast<int>(grid->rows);
  // The first layer is filled before the second gets any bag: 30 bags on a grid of 12 rows by 2
  // split into 24 and 6.
  const int n1 = static_cast<int>(std::min<int64_t>(count, grid->rows * grid->cols));
  const int n2 = total - n1;

  CargoPlan plan;
  plan.Valid = true;
  plan.Diameter = d;
  plan.Height = h;
  plan.Count = total;
  // Must come before placing, since both placement functions read the rows and columns from the
  // plan.
  setLayerShapes(&plan, n1, n2, grid->cols, r);

  // Picks the bed end with the smaller scene Z: the negative end at yaw 0, the positive one at
  // 180. The small tolerance keeps a truck standing square at 90 or 270 degrees from switching
  // ends through rounding of the cosine.
  bool start_negative = !truck.Valid || std::cos(truck.YawDeg * kPi / 180) >= -1e-6;
  if (alignment == kAlignPositive) start_negative = !start_negative;
  const RowPlacer row{alignment == kAlignCenter, start_negative, bed.length, bed.gap, d};

  CylinderPlacer place(truck, d, h, &plan);
  plan.Cylinders.reserve(static_cast<size_t>(total));
  // The first layer goes first so that its bags get the lower Index values.
  const double gc = placeLayer1(place, row, plan, n1, center_gap, bed.width);
  placeLayer2(place, row, plan, n2, r, alignment == kAlignCenter);

  plan.Alignment = alignment;
  // The gap and bed sizes recorded are those actually used, after defaults and limits, and may
  // differ from the request.
  plan.FenceGap = bed.gap;
  plan.Layer1CenterGap = gc;
  plan.TruckLength = bed.length;
  plan.TruckWidth = bed.width;
  plan.TruckFenceH = truck.FenceHeight;
  plan.TruckFloorH = truck.FloorHeight;
  plan.TruckYawDeg = truck.YawDeg;
  plan.TruckCenterVantor = {truck.CenterX, truck.CenterY, truck.CenterZ};
  plan.TruckCenterCrane = {truck.CraneX, truck.CraneY, truck.CraneZ};
  plan.Timestamp = FormatRfc3339(WallTime::Now());
  plan.Description = describe(plan, bed);
  return plan;
}

}  // namespace crane
