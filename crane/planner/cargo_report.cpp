// cargo_report.cpp: the cargo and loading-plan tables.
#include "crane/planner/cargo_report.h"

#include <algorithm>
#include <cmath>

#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {
namespace {

using common::Sprintf;

size_t codePoints(const std::string& s) {
  size_t n = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so counting the
  // other bytes counts code points: a three-byte Chinese character adds 1, as does an ASCII
  // letter.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// "%-Ns" and "%Ns" with the width in code points; longer texts are not cut.
std::string padRight(const std::string& s, size_t width) {
  const size_t n = codePoints(s);
  // The test must come before the subtraction: both sizes are unsigned, so width - n would wrap to
  // a huge count for a text longer than its column.
  return n >= width ? s : s + std::string(width - n, ' ');
}
std::string padLeft(const std::string& s, size_t width) {
  const size_t n = codePoints(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string triple(double a, double b, double c) {
  return Sprintf("(%7.1f, %7.1f, %7.1f)", a, b, c);
}
// Each number takes at least 7 places, so the text is 18 wide, the width of the Local column in
// the cargo table, for values from -9999.9 to 99999.9.
std::string pair(double a, double b) {
  return Sprintf("(%7.1f, %7.1f)", a, b);
}

}  // namespace

// Builds the table by appending to one string: header lines, the gaps at the bed ends, then one
// row per bag in the order stored in the plan. A null or invalid plan gives the notice instead, so
// nothing below has to test the pointer again.
std::string FormatCargoTable(const CargoPlan* plan) {
  if (plan == nullptr || !plan->Valid) return "No active cargo placement plan.";
  const CargoPlan& p = *plan;
  // A plan without an alignment word is shown with the negative one. The same text is used in the
  // Layout line and in the layer 2 rule, so the two agree.
  const std::string align = p.Alignment.empty() ? std::string(kAlignNegative) : p.Alignment;
  std::string out =
      "\n============================ CARGO PLACEMENT PLAN ============================\n";
  out +=
      Sprintf("Item Spec   : Diameter: %.1f mm (%.2f m) | Height: %.1f mm (%.2f m) | Count: %d\n",
              p.Diameter, p.Diameter / 1000, p.Height, p.Height / 1000, p.Count);
  out += Sprintf("Wagon Bed   : Length: %.1f mm | Width: %.1f mm | Fence: %.1f mm | Yaw: %.2f°\n",
                 p.TruckLength, p.TruckWidth, p.TruckFenceH, p.TruckYawDeg);
  out += Sprintf(
      "Layout      : Layers: %d  (Layer 1: %d pcs, %d cols x %d rows | Layer 2: %d pcs, %d cols x "
      "%d "
      "rows) | Align: %s | Fence Gap: %.1f mm | L1 Center Gap: %.1f mm\n",
      p.Layers, p.Layer1Count, p.Layer1Cols, p.Layer1Rows, p.Layer2Count, p.Layer2Cols,
      p.Layer2Rows, align.c_str(), p.FenceGap, p.Layer1CenterGap);
  if (p.Layer2Count > 0) {
    if (p.Layer2Cols == 1) {
      out += Sprintf("Layer 2 Rule: Single-column placement (%s单列放置, 数量=%d)\n", align.c_str(),
                     p.Layer2Count);
    } else {
      out += Sprintf(
          "Layer 2 Rule: Double-column expansion (%s双列排布, %d排双列, %d排单列, 数量=%d)\n",
          align.c_str(), p.Layer2DoubleRows, p.Layer2SingleRows, p.Layer2Count);
    }
  }
  // The gaps come from the outer edges of the bags, centre minus or plus radius, taken over both
  // layers. The running minimum and maximum start from the first bag, which is why an empty list
  // is skipped.
  if (!p.Cylinders.empty()) {
    double min_edge = p.Cylinders[0].LocalU - p.Cylinders[0].Radius;
    double max_edge = p.Cylinders[0].LocalU + p.Cylinders[0].Radius;
    for (const auto& c : p.Cylinders) {
      min_edge = std::min(min_edge, c.LocalU - c.Radius);
      max_edge = std::max(max_edge, c.LocalU + c.Radius);
    }
    // Local u is zero at the middle of the bed, so its ends lie at plus and minus half the length.
    // On a 12000 mm bed with outer edges at -6000 and 5000, front is 0 and rear is 1000. A bag
    // reaching past an end shows 0, not a negative gap.
    const double front = std::max(0.0, min_edge + p.TruckLength / 2);
    const double rear = std::max(0.0, p.TruckLength / 2 - max_edge);
    out += Sprintf("Bulkhead Gap: Front (Negative): %.1f mm | Rear (Positive): %.1f mm\n", front,
                   rear);
  }
  out += std::string(99, '-') + "\n";
  out += " " + padRight("No.", 4) + " | " + padRight("Layer", 6) + " | " +
         padLeft("Local (U, V mm)", 18) + " | " + padLeft("Crane Center (X, Y, Z mm)", 26) + " | " +
         padLeft("Vantor Center (X, Y, Z mm)", 26) + "\n";
  out +=
      "------+--------+--------------------+----------------------------+-------------------------"
      "--\n";
  for (const auto& c : p.Cylinders) {
    out += Sprintf(" #%-3d | L%-5d | ", c.Index, c.Layer) + padLeft(pair(c.LocalU, c.LocalV), 18) +
           " | " + padLeft(triple(c.CraneX, c.CraneY, c.CraneZ), 26) + " | " +
           padLeft(triple(c.X, c.Y, c.Z), 26) + "\n";
  }
  out += std::string(99, '=') + "\n";
  return out;
}

// Turns a plan into header lines, a progress line and one row per step. An empty step list is
// refused here because the path check below reads the first and last step without testing.
std::string FormatLoadingPlanTable(const LoadingPlan* plan) {
  if (plan == nullptr || !plan->Valid || plan->Steps.empty())
    return "No active cylinder loading plan.";
  const LoadingPlan& p = *plan;
  const int n = static_cast<int>(p.Steps.size());
  // A grab takes at most four bags, so this is the lower bound on grabs: 10 bags give 2.5, rounded
  // up to 3. Dividing by 4.0 keeps the fraction that an integer division would drop.
  const long long minimum = static_cast<long long>(std::ceil(p.TotalCylinders / 4.0));

  std::string out =
      "\n========================================= LOADING PLAN "
      "=========================================\n";
  out += Sprintf(
      "Cargo Spec   : Diameter: %.1f mm (%.2f m) | Height: %.1f mm (%.2f m) | Rope Length: %.1f mm "
      "(%.2f m) | L2 Settle: %.1f mm | Cylinders: %d\n",
      p.Diameter, p.Diameter / 1000, p.Height, p.Height / 1000, p.RopeLength, p.RopeLength / 1000,
      p.Layer2Settle, p.TotalCylinders);
  out += Sprintf(
      "Optimization : Total Steps: %d grabs (Layer 1: %d grabs, Layer 2: %d grabs) [Theoretical "
      "Min: "
      "%lld]\n",
      p.TotalSteps, p.Layer1Steps, p.Layer2Steps, minimum);
  out += Sprintf(
      "Alignment    : %s (fixed for all asymmetric grabs; cannot change during operation)\n",
      common::VisibleText(p.Alignment).c_str());  // read back from a file
  // With 10 bags the bound is 3: a plan of 4 grabs gets the first text, a plan of 3 the second.
  if (minimum < p.TotalSteps) {
    out += Sprintf("Efficiency   : Optimal under geometric constraints (%d grabs)\n", p.TotalSteps);
  } else {
    out += "Efficiency   : ★★★ 100% Optimal (Minimum grab operations achieved)\n";
  }

  // The path runs from the first step toward the last of layer 1 (or of the plan).
  bool toward_negative = false;
  const double first_u = p.Steps.front().SpreaderLocalU;
  // Layer 2 starts again at the packing end, so the last step of the whole plan may lie near the
  // first; the last step of layer 1 shows the direction better. The upper bound keeps the index
  // inside Steps when the stored count does not match the list.
  if (p.Layer1Steps >= 2 && p.Layer1Steps <= n) {
    toward_negative = first_u - p.Steps[p.Layer1Steps - 1].SpreaderLocalU > 0.001;
  } else if (n >= 2) {
    toward_negative = first_u - p.Steps.back().SpreaderLocalU > 0.001;
  }
  out += Sprintf("Loading Path : %s\n",
                 toward_negative ? "Sequential unidirectional loading from head end (+U -> -U)"
                                 : "Sequential unidirectional loading from head end (-U -> +U)");

  const int done = CountCompletedSteps(&p);
  const int next = FirstIncompleteStepIndex(&p);
  // A completed plan is reported first, whatever its single steps say. The index next counts from
  // 0 while the operator sees steps from 1, hence the + 1 in the texts below.
  if (p.Completed) {
    out +=
        Sprintf("Progress     : COMPLETED (%d/%d steps finished, final grab(0) released)\n", n, n);
  } else if (HasUnfinishedProgress(&p)) {
    // The range test has to precede the element access, since next may equal n, the case left when
    // just the final release remains.
    if (next < n && p.Steps[next].Grabbed) {
      out += Sprintf(
          "Progress     : PAUSED/RESUMABLE (%d/%d steps placed; next: Step #%d [Grabbed, resume "
          "from "
          "lift Z to MAX])\n",
          done, n, next + 1);
    } else if (next < n) {
      out += Sprintf(
          "Progress     : PAUSED/RESUMABLE (%d/%d steps placed; next: Step #%d [Pending grab])\n",
          done, n, next + 1);
    } else {
      out += Sprintf(
          "Progress     : PAUSED/RESUMABLE (%d/%d steps placed; next: Final grab(0) release)\n",
          done, n);
    }
  } else {
    out += Sprintf("Progress     : Ready (0/%d steps completed)\n", n);
  }

  out += std::string(108, '-') + "\n";
  out += " " + padRight("Step", 4) + " | " + padRight("Layer", 5) + " | " + padRight("Shape", 6) +
         " | " + padRight("Alignment", 8) + " | " + padRight("Bags", 4) + " | " +
         padRight("Cylinders", 12) + " | " + padRight("Spreader Crane (X, Y, Z mm)", 28) + " | " +
         padRight("Spreader Local (U, V mm)", 22) + " | " + padRight("Status", 10) + "\n";
  out +=
      "------+-------+--------+-----------+------+--------------+------------------------------+---"
      "---"
      "------------------+------------\n";
  for (const auto& s : p.Steps) {
    std::string bags;
    for (size_t i = 0; i < s.CylinderIndices.size(); ++i) {
      // The first index gets no comma, so bags 1, 2, 5 and 6 read #1,#2,#5,#6.
      bags += (i ? ",#" : "#") + std::to_string(s.CylinderIndices[i]);
    }
    // Completed is tested before Grabbed, so a step with both flags set shows DONE.
    const char* status = s.Completed ? "DONE" : (s.Grabbed ? "GRABBED" : "PENDING");
    // Shape and orientation are made printable before padding, so the width is measured on the
    // text that is shown.
    out += Sprintf(" #%-3d | L%-4d | ", s.StepNumber, s.Layer) + padRight(common::VisibleText(s.Shape), 6) +
           " | " + padRight(common::VisibleText(s.Orientation), 8) + Sprintf(" |  %-3d | ", s.BagCount) + padRight(bags, 12) +
           " | " + padRight(triple(s.SpreaderCraneX, s.SpreaderCraneY, s.SpreaderCraneZ), 28) +
           " | " + padRight(pair(s.SpreaderLocalU, s.SpreaderLocalV), 22) + " | " +
           padRight(status, 10) + "\n";
  }
  out += std::string(108, '=') + "\n";
  return out;
}

}  // namespace crane
