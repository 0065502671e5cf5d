// cargo_layout.cpp: the bag layout on the truck bed.
#include "crane/planner/cargo_layout.h"

#include <algorithm>
#include <cmath>

#include "libcommon/gofmt.h"

namespace crane {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMinBagSize = 100;  // mm; diameter and height must exceed it
constexpr double kDefaultBedLength = 12000;
constexpr double kDefaultBedWidth = 2400;
constexpr double kDefaultFenceHeight = 1500;
constexpr double kDefaultFloorY = -1400;
// Rows per layer are capped so that an absurd bed length cannot make the
// capacity, and with it the accepted bag count, unbounded (1 km of 100 mm bags).
constexpr int64_t kMaxRows = 10000;

// Where row i of a run of n rows stands along the bed.
struct RowPlacer {
  bool centered;
  bool start_negative;
  double bed_length;
  double gap;
  double d;

  double U(int i, int n) const {
    if (centered) return (i - (n - 1) / 2.0) * d;
    if (start_negative) return -bed_length / 2 + gap + d / 2 + i * d;
    return bed_length / 2 - gap - d / 2 - i * d;
  }
};

}  // namespace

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

common::Result<CargoPlan> ComputeCargoPlacementWithOptions(const TruckResult& truck_in,
                                                           int64_t count, double d, double h,
                                                           std::string_view alignment_in,
                                                           double fence_gap, double center_gap,
                                                           const CargoSettings& settings) {
  const long long n = count;
  if (n < 1) return common::Error::Format("cylinder quantity must be positive (got %lld)", n);
  if (!(d > kMinBagSize)) {
    return common::Error::Format("cylinder diameter must be greater than %.0f mm (got %.1f mm)",
                                 kMinBagSize, d);
  }
  if (!(h > kMinBagSize)) {
    return common::Error::Format("cylinder height must be greater than %.0f mm (got %.1f mm)",
                                 kMinBagSize, h);
  }

  LoadAlignment alignment(alignment_in);
  if (alignment != kAlignNegative && alignment != kAlignPositive && alignment != kAlignCenter) {
    alignment = settings.Alignment;
  }

  TruckResult truck = truck_in;
  double bed_length = truck.Length;
  double bed_width = truck.Width;
  // NaN and infinite sizes count as unmeasured, like non-positive ones.
  const bool measured = truck.Valid && bed_length > 0 && bed_width > 0 &&
                        std::isfinite(bed_length) && std::isfinite(bed_width);
  if (!measured) {
    bed_length = kDefaultBedLength;
    bed_width = kDefaultBedWidth;
    if (!(truck.FenceHeight > 0)) truck.FenceHeight = kDefaultFenceHeight;
    if (truck.FloorY == 0) truck.FloorY = kDefaultFloorY;
  }

  double gap = fence_gap > 0 ? fence_gap : 0;
  double usable = bed_length - gap;
  if (d > usable) {
    gap = 0;
    usable = bed_length;
  }

  const double rows_f = std::floor(usable / d);
  const double cols_f = std::min(2.0, std::floor(bed_width / d));
  if (!(rows_f >= 1) || !(cols_f >= 1)) {
    return common::Error::Format(
        "cylinder diameter (%.1f mm) exceeds wagon inner dimensions (Length: %.1f mm, Width: %.1f "
        "mm)",
        d, bed_length, bed_width);
  }
  const int64_t rows =
      rows_f > static_cast<double>(kMaxRows) ? kMaxRows : static_cast<int64_t>(rows_f);
  const int64_t cols = static_cast<int64_t>(cols_f);
  const int64_t per_layer = rows * cols;
  if (count > 2 * per_layer) {
    return common::Error::Format(
        "cylinder quantity (%lld) exceeds wagon maximum 2-layer capacity (%lld: 2 layers of %lld "
        "rows "
        "x %lld cols)",
        n, static_cast<long long>(2 * per_layer), static_cast<long long>(rows),
        static_cast<long long>(cols));
  }
  // From here every count is at most 2 * kMaxRows * 2 and fits an int.
  const int total = static_cast<int>(count);
  const int r = static_cast<int>(rows);
  const int n1 = static_cast<int>(std::min<int64_t>(count, per_layer));
  const int n2 = total - n1;

  CargoPlan plan;
  plan.Valid = true;
  plan.Diameter = d;
  plan.Height = h;
  plan.Count = total;
  plan.Layers = n2 > 0 ? 2 : 1;
  plan.Layer1Count = n1;
  plan.Layer2Count = n2;
  if (cols == 2 && n1 >= 2) {
    plan.Layer1Cols = 2;
    plan.Layer1Rows = (n1 + 1) / 2;
  } else {
    plan.Layer1Cols = 1;
    plan.Layer1Rows = n1;
  }
  if (n2 == 0) {
    plan.Layer2Cols = 0;
    plan.Layer2Rows = 0;
  } else if (n2 <= r) {
    plan.Layer2Cols = 1;
    plan.Layer2Rows = n2;
    plan.Layer2SingleRows = n2;
  } else {
    plan.Layer2Cols = 2;
    plan.Layer2Rows = r;
    plan.Layer2DoubleRows = n2 - r;
    plan.Layer2SingleRows = r - (n2 - r);
  }

  bool start_negative = !truck.Valid || std::cos(truck.YawDeg * kPi / 180) >= -1e-6;
  if (alignment == kAlignPositive) start_negative = !start_negative;
  const RowPlacer row{alignment == kAlignCenter, start_negative, bed_length, gap, d};

  double base = truck.FloorY;
  if (base == 0) base = truck.CenterY;
  const double layer_y[2] = {base + h / 2, base + 1.5 * h};

  const double psi = truck.YawDeg * kPi / 180;
  const double sin_psi = std::sin(psi);
  const double cos_psi = std::cos(psi);
  plan.Cylinders.reserve(static_cast<size_t>(total));
  auto place = [&](int layer, double u, double v) {
    CylinderCargo c;
    c.Index = static_cast<int>(plan.Cylinders.size()) + 1;
    c.Layer = layer;
    c.Diameter = d;
    c.Height = h;
    c.Radius = d / 2;
    c.LocalU = u;
    c.LocalV = v;
    c.X = truck.CenterX + u * sin_psi - v * cos_psi;
    c.Y = layer_y[layer - 1];
    c.Z = truck.CenterZ + u * cos_psi + v * sin_psi;
    c.CraneX = c.Z + (truck.CraneX - truck.CenterZ);
    c.CraneY = -c.X + (truck.CraneY + truck.CenterX);
    c.CraneZ = c.Y + (truck.CraneZ - truck.CenterY);
    plan.Cylinders.push_back(c);
  };

  double gc = 0;
  if (plan.Layer1Cols == 1) {
    for (int i = 0; i < n1; ++i) place(1, row.U(i, n1), 0);
  } else {
    gc = std::min(std::max(0.0, center_gap), std::max(0.0, bed_width - 2 * d));
    if (!(gc >= 0)) gc = 0;  // a NaN gap
    const double half = (gc + d) / 2;
    const int n_rows = plan.Layer1Rows;
    int left = n1;
    for (int i = 0; i < n_rows; ++i) {
      if (left == 1) {
        place(1, row.U(i, n_rows), 0);
        left = 0;
      } else {
        place(1, row.U(i, n_rows), -half);
        place(1, row.U(i, n_rows), half);
        left -= 2;
      }
    }
  }

  if (plan.Layer2Cols == 1) {
    for (int i = 0; i < n2; ++i) place(2, row.U(i, n2), 0);
  } else if (plan.Layer2Cols == 2) {
    std::vector<bool> is_double(static_cast<size_t>(r), false);
    if (alignment == kAlignCenter) {
      const std::vector<int> order = getCenterOutwardRowOrder(r);
      for (int k = 0; k < plan.Layer2DoubleRows; ++k) is_double[order[k]] = true;
    } else {
      for (int k = 0; k < plan.Layer2DoubleRows; ++k) is_double[k] = true;
    }
    const int n_rows = plan.Layer1Rows;
    for (int i = 0; i < r; ++i) {
      if (is_double[i]) {
        place(2, row.U(i, n_rows), -d / 2);
        place(2, row.U(i, n_rows), d / 2);
      } else {
        place(2, row.U(i, n_rows), 0);
      }
    }
  }

  plan.Alignment = alignment;
  plan.FenceGap = gap;
  plan.Layer1CenterGap = gc;
  plan.TruckLength = bed_length;
  plan.TruckWidth = bed_width;
  plan.TruckFenceH = truck.FenceHeight;
  plan.TruckFloorH = truck.FloorHeight;
  plan.TruckYawDeg = truck.YawDeg;
  plan.TruckCenterVantor = {truck.CenterX, truck.CenterY, truck.CenterZ};
  plan.TruckCenterCrane = {truck.CraneX, truck.CraneY, truck.CraneZ};
  plan.Timestamp = WallTime::Now();

  const std::string head =
      common::Sprintf("Cylinders D:%.0fmm H:%.0fmm N:%d in wagon (L:%.0f, W:%.0f) -> ", d, h, total,
                      bed_length, bed_width);
  if (n2 == 0) {
    plan.Description = head + common::Sprintf("1 layer (L1:%d, %s)", n1, alignment.c_str());
  } else if (plan.Layer2Cols == 1) {
    plan.Description =
        head + common::Sprintf("L1:%d, L2:%d (single-col, %s)", n1, n2, alignment.c_str());
  } else {
    plan.Description =
        head + common::Sprintf("L1:%d, L2:%d (%d double rows, %d single rows, %s)", n1, n2,
                               plan.Layer2DoubleRows, plan.Layer2SingleRows, alignment.c_str());
  }
  return plan;
}

}  // namespace crane
