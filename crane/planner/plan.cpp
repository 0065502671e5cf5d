// plan.cpp: the grab planner.
#include "crane/planner/plan.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "libcommon/gofmt.h"

namespace crane {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSameU = 0.001;      // mm; closer u values count as one row
constexpr double kMaxTolerance = 30;  // mm
constexpr size_t kMaxLayerBags = 64;  // bits of a coverage mask
// Search states kept at most. A layout from the bed has one state per pair of
// column fronts (about a thousand for 64 bags); only overlapping bags of a
// hand-edited file come near, and they fail instead of exhausting memory.
constexpr size_t kMaxSearchNodes = size_t{1} << 16;
// Candidate checks allowed in one search, for the same reason (a real layout
// needs some ten thousand).
constexpr size_t kMaxSearchWork = size_t{1} << 24;

// Slot names by position on the spreader, with each offset in bag diameters from its centre. The
// index order matters: generateCandidateGrabs picks entries by number, and its spreader positions
// are worked out from these same offsets.
const char* const kLineSlots[4] = {"负X槽1 (-1.5D)", "负X槽2 (-0.5D)", "正X槽3 (+0.5D)",
                                   "正X槽4 (+1.5D)"};
const char* const kSquareSlots[4] = {"负X负Y角 (-0.5D, -0.5D) [Q1]", "负X正Y角 (-0.5D, +0.5D) [Q2]",
                                     "正X负Y角 (+0.5D, -0.5D) [Q3]",
                                     "正X正Y角 (+0.5D, +0.5D) [Q4]"};

// The set of masks already queued: open addressing over a power-of-two table
// that doubles at half load. Mask 0 (the root) is stored like any other.
class MaskSet {
 public:
  MaskSet() : slots_(size_t{1} << kInitialBits, kEmpty) {}
  // True when `mask` was not in the set.
  bool Insert(uint64_t mask) {
    if (mask == kEmpty) {  // all 64 bags: kept beside the table
      const bool fresh = !has_all_;
      has_all_ = true;
      return fresh;
    }
    // Growing before the insert keeps at least half the slots free, so the probe loop in place
    // always reaches a free slot and ends. The first table has 1024 slots and doubles when a 513th
    // mask is to be added.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, mask)) return false;
    ++size_;
    return true;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // marks a free slot
  static constexpr int kInitialBits = 10;
  // Fibonacci hashing: the top bits of the product mix every bit of the mask.
  bool place(std::vector<uint64_t>& slots, uint64_t mask) const {
    // The size is a power of two, so m is an all-ones mask and the & m wraps the probe from the
    // last slot to the first.
    const size_t m = slots.size() - 1;
    for (size_t i = (mask * 0x9E3779B97F4A7C15ull) >> (64 - bits_);; i = (i + 1) & m) {
      if (slots[i] == mask) return false;
      if (slots[i] == kEmpty) {
        slots[i] = mask;
        return true;
      }
    }
  }
  void grow() {
    // bits_ must change before the masks are moved: place derives the start slot from it, and
    // masks stored under the old shift would not be found by later lookups.
    ++bits_;
    std::vector<uint64_t> bigger(slots_.size() * 2, kEmpty);
    for (uint64_t x : slots_) {
      if (x != kEmpty) place(bigger, x);
    }
    slots_.swap(bigger);
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  int bits_ = kInitialBits;
  bool has_all_ = false;
};

uint64_t bit(int pos) {
  // Shifting a 64-bit value by 64 or more is undefined, so such a position gives an empty mask.
  return pos < 64 ? uint64_t{1} << pos : 0;
}

// Toward the packing end: larger first at the positive-u end, smaller first otherwise.
bool before(double a, double b, bool max_u) {
  return max_u ? a > b : a < b;
}

// Appends grabs to a caller's list while keeping cylIndices, slotDescs, bagCount and mask in step.
// The positions given to add index the bag list passed to generateCandidateGrabs; they are not the
// bags' own Index values.
struct Builder {
  std::vector<CandidateGrab>& out;
  void add(const char* shape, const char* orientation, double u, double v,
           std::initializer_list<std::pair<int, const char*>> bags) {
    CandidateGrab g;
    g.shape = shape;
    g.orientation = orientation;
    g.spreaderU = u;
    g.spreaderV = v;
    for (const auto& [pos, slot] : bags) {
      g.cylIndices[g.bagCount] = pos;
      g.slotDescs[g.bagCount] = slot;
      g.mask |= bit(pos);
      ++g.bagCount;
    }
    out.push_back(std::move(g));
  }
};

}  // namespace

// Lists the grabs the spreader could make on one layer: squares of four or two, then lines of
// four, three, two and one. Partial grabs use the slots on the side named by alignment, and the
// spreader centre is placed so that those slots fall on the bags. No bag is assigned here; the
// candidates overlap, and fewestGrabsCover picks among them.
std::vector<CandidateGrab> generateCandidateGrabs(const std::vector<CylinderCargo>& bags,
                                                  const GrabOrientation& alignment,
                                                  bool squares_allowed, double d, double t) {
  std::vector<CandidateGrab> out;
  Builder b{out};
  const bool pos = alignment == kAlignPositive;
  const int n = static_cast<int>(bags.size());
  // Flat copies: the loops below read these many times.
  std::vector<double> us(bags.size()), vs(bags.size());
  for (size_t i = 0; i < bags.size(); ++i) {
    us[i] = bags[i].LocalU;
    vs[i] = bags[i].LocalV;
  }
  auto u = [&us](int i) { return us[i]; };
  auto v = [&vs](int i) { return vs[i]; };
  auto near = [t](double a, double c) { return std::fabs(a - c) <= t; };
  const double h = d / 2;

  // Grabs of several bags need bags one diameter apart. A diameter of 0 (a
  // hand-edited file) would make every bag "follow" every other on the same
  // spot, and the lists grow as n^4; such a layer gets singles only.
  const bool spaced = d > 0;
  if (squares_allowed && spaced) {
    for (int i = 0; i < n; ++i) {
      // The four loops give each bag a fixed corner: i and j share the lower u at v = -d/2 and
      // +d/2, k and l sit one diameter further. Fixed roles keep one square from being listed in
      // several orders. With d = 1000 and bags at u = 0 and 1000, the spreader goes to u = 500, v
      // = 0.
      if (!near(v(i), -h)) continue;
      for (int j = 0; j < n; ++j) {
        if (j == i || !near(u(j), u(i)) || !near(v(j), h)) continue;
        for (int k = 0; k < n; ++k) {
          if (k == i || k == j || !near(u(k), u(i) + d) || !near(v(k), -h)) continue;
          for (int l = 0; l < n; ++l) {
            if (l == i || l == j || l == k || !near(u(l), u(k)) || !near(v(l), h)) continue;
            b.add(kShapeSquare, kAlignCenter, (u(i) + u(k)) / 2, 0,
                  {{i, kSquareSlots[0]},
                   {j, kSquareSlots[1]},
                   {k, kSquareSlots[2]},
                   {l, kSquareSlots[3]}});
          }
        }
      }
    }
    for (int j = 0; j < n; ++j) {
      if (!near(v(j), -h)) continue;
      for (int k = 0; k < n; ++k) {
        if (k == j || !near(u(k), u(j)) || !near(v(k), h)) continue;
        // Two bags side by side fill one half of the square. In the positive slots they sit at
        // +d/2, so the spreader centre is d/2 below their u; in the negative slots it is d/2
        // above.
        if (pos) {
          b.add(kShapeSquare, kAlignPositive, u(j) - h, 0,
                {{j, kSquareSlots[2]}, {k, kSquareSlots[3]}});
        } else {
          b.add(kShapeSquare, kAlignNegative, u(j) + h, 0,
                {{j, kSquareSlots[0]}, {k, kSquareSlots[1]}});
        }
      }
    }
  }

  // succ[i]: the bags that follow bag i in a line (same v, one diameter further
  // along u), in sorted order. The one quadratic pass serves all line families.
  std::vector<std::vector<int>> succ(bags.size());
  for (int i = 0; i < n && spaced; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j != i && near(u(j), u(i) + d) && near(v(j), v(i))) succ[i].push_back(j);
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int j : succ[i]) {
      for (int k : succ[j]) {
        // Each link in succ compares neighbours only, so small v offsets could add up along a
        // chain. With a tolerance of 30, bags at v = 0, 25 and 50 pass pair by pair, but the third
        // is 50 from the first and is dropped here.
        if (k == i || !near(v(k), v(i))) continue;
        for (int l : succ[k]) {
          if (l == i || l == j || !near(v(l), v(i))) continue;
          b.add(kShapeLine, kAlignCenter, u(i) + 1.5 * d, v(i),
                {{i, kLineSlots[0]}, {j, kLineSlots[1]}, {k, kLineSlots[2]}, {l, kLineSlots[3]}});
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int j : succ[i]) {
      for (int k : succ[j]) {
        if (k == i || !near(v(k), v(i))) continue;
        // Three bags leave one end slot empty. Positive alignment fills -0.5D, +0.5D and +1.5D, so
        // the first bag is d/2 below the centre; negative fills -1.5D, -0.5D and +0.5D, so it is
        // 1.5 d below.
        if (pos) {
          b.add(kShapeLine, kAlignPositive, u(i) + h, v(i),
                {{i, kLineSlots[1]}, {j, kLineSlots[2]}, {k, kLineSlots[3]}});
        } else {
          b.add(kShapeLine, kAlignNegative, u(i) + 1.5 * d, v(i),
                {{i, kLineSlots[0]}, {j, kLineSlots[1]}, {k, kLineSlots[2]}});
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int j : succ[i]) {
      // For d = 1000 and bags at u = 2000 and 3000, positive alignment puts the spreader at 1500,
      // with the bags at +500 and +1500; negative puts it at 3500, with them at -1500 and -500.
      if (pos) {
        b.add(kShapeLine, kAlignPositive, u(i) - h, v(i), {{i, kLineSlots[2]}, {j, kLineSlots[3]}});
      } else {
        b.add(kShapeLine, kAlignNegative, u(i) + 1.5 * d, v(i),
              {{i, kLineSlots[0]}, {j, kLineSlots[1]}});
      }
    }
  }
  // Each bag also gets a grab of its own, in the outermost slot. These singles guarantee that a
  // cover exists for a layer of up to 64 bags, so the search can fail there just by reaching its
  // limits.
  for (int i = 0; i < n; ++i) {
    if (pos) {
      b.add(kShapeLine, kAlignPositive, u(i) - 1.5 * d, v(i), {{i, kLineSlots[3]}});
    } else {
      b.add(kShapeLine, kAlignNegative, u(i) + 1.5 * d, v(i), {{i, kLineSlots[0]}});
    }
  }
  return out;
}

// Tells which end of local u is the packing end; the sorting of bags, candidates and chosen grabs
// follows it. A null or centred plan answers false, which means from the smallest u upward.
bool cargoPacksAtMaxU(const CargoPlan* cargo, const CargoSettings& settings) {
  if (cargo == nullptr) return false;
  const LoadAlignment alignment = cargo->Alignment.empty() ? settings.Alignment : cargo->Alignment;
  if (alignment == kAlignCenter) return false;
  // The alignment word names a side that the truck's yaw can turn round: at yaw 0 positive means
  // the larger u, at 180 degrees the smaller. The small margin keeps a yaw of 90 degrees, where
  // rounding may leave the cosine just off zero, on the not-negative side.
  const bool cos_not_negative = std::cos(cargo->TruckYawDeg * kPi / 180) >= -1e-6;
  return alignment == kAlignPositive ? cos_not_negative : !cos_not_negative;
}

// Converts a spreader centre from truck-local u and v to scene and crane coordinates. The height
// comes from the first bag of the layer, so the bags of a layer are taken to stand at one level.
SpreaderTarget computeSpreaderCoords(const CargoPlan& cargo, int layer, double u, double v,
                                     double rope, double settle) {
  const double psi = cargo.TruckYawDeg * kPi / 180;
  const double cx = cargo.TruckCenterVantor[0];
  const double cz = cargo.TruckCenterVantor[2];
  // The two frames differ by a shift and swapped axes: crane X runs with scene Z, crane Y against
  // scene X. Both origins are fixed by the truck centre, known in both frames.
  const double origin_x = cargo.TruckCenterCrane[0] - cz;
  const double origin_y = cargo.TruckCenterCrane[1] + cx;

  const CylinderCargo* ref = nullptr;
  for (const auto& c : cargo.Cylinders) {
    if (c.Layer == layer) {
      ref = &c;
      break;
    }
  }
  double h = cargo.Height;
  // Written as a negated comparison so that a NaN height also falls back to the height of the
  // reference bag.
  if (!(h > 0) && ref != nullptr && ref->Height > 0) h = ref->Height;
  const double ref_y = ref != nullptr ? ref->Y : 0;
  const double ref_crane_z = ref != nullptr ? ref->CraneZ : 0;

  SpreaderTarget t;
  // At yaw 0 this gives scene X = cx - v and Z = cz + u, so in the crane frame u adds to X and v
  // to Y. At 90 degrees u adds to scene X and therefore lowers crane Y.
  t.SceneX = cx + u * std::sin(psi) - v * std::cos(psi);
  t.SceneZ = cz + u * std::cos(psi) + v * std::sin(psi);
  // The reference is a bag's centre, so half a height reaches its top and the rope length reaches
  // the spreader. A centre at crane Z 1500 with height 1000 and rope 2000 gives 4000.
  t.SceneY = ref_y + h / 2 + rope;
  t.CraneZ = ref_crane_z + h / 2 + rope;
  // Only layer 2 is lowered, by the amount its bags settle: with a settle of 50 a height of 4000
  // becomes 3950. Scene Y and crane Z must drop together to describe the same point.
  if (layer == 2 && settle > 0) {
    t.SceneY -= settle;
    t.CraneZ -= settle;
  }
  t.CraneX = origin_x + t.SceneZ;
  t.CraneY = origin_y - t.SceneX;
  return t;
}

namespace {

// The fewest grabs that cover every bag once, breadth first over coverage
// masks; none when there is no cover or the search outgrows its limits.
std::optional<std::vector<const CandidateGrab*>> fewestGrabsCover(
    const std::vector<CandidateGrab>& cands, size_t bag_count) {
  // The candidates that hold each bag, in sorted order: a node branches only
  // on those holding its lowest uncovered bag, so every cover is built once.
  std::vector<std::vector<int>> holding(bag_count);
  for (size_t c = 0; c < cands.size(); ++c) {
    for (int k = 0; k < cands[c].bagCount; ++k)
      holding[cands[c].cylIndices[k]].push_back(static_cast<int>(c));
  }

  // Nodes link to their parent by index because the vector moves its elements when it grows. That
  // is also why the loop below works on a copy of the current node.
  struct Node {
    uint64_t mask;
    int parent;     // index into nodes, -1 for the root
    int candidate;  // grab added to the parent
  };
  const int count = static_cast<int>(bag_count);
  // A count of 64 needs its own case, as shifting by the full width is undefined. For 4 bags the
  // result is binary 1111.
  const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  std::vector<Node> nodes{{0, -1, -1}};
  MaskSet seen;
  seen.Insert(0);
  int answer = -1;
  size_t work = 0;
  // The vector doubles as the queue: nodes are appended at the back and read in order, so all
  // covers of k grabs come before those of k + 1, and the first full mask read uses the fewest.
  for (size_t head = 0; head < nodes.size(); ++head) {
    const Node node = nodes[head];
    if (node.mask == full) {
      answer = static_cast<int>(head);
      break;
    }
    // The lowest zero bit is the first uncovered bag: mask 0111 gives 3. The mask is not full at
    // this point, so the result is below bag_count and there is at least one zero bit for the
    // builtin, which is undefined on 0.
    const int e = __builtin_ctzll(~node.mask);
    work += holding[e].size();
    if (work > kMaxSearchWork) return std::nullopt;
    for (int c : holding[e]) {
      if (cands[c].mask & node.mask) continue;
      const uint64_t mask = node.mask | cands[c].mask;
      // A mask seen before was reached with no more grabs than now, so the later path can be
      // dropped without losing a better answer.
      if (!seen.Insert(mask)) continue;
      if (nodes.size() >= kMaxSearchNodes) return std::nullopt;
      nodes.push_back({mask, static_cast<int>(head), c});
    }
  }
  if (answer < 0) return std::nullopt;

  std::vector<const CandidateGrab*> chosen;
  // Follows the parents from the full mask to the root, which holds no grab and is left out, so
  // the list comes out last grab first. The pointers refer into cands, which must stay unchanged
  // while they are in use.
  for (int at = answer; nodes[at].parent >= 0; at = nodes[at].parent)
    chosen.push_back(&cands[nodes[at].candidate]);
  std::reverse(chosen.begin(), chosen.end());
  return chosen;
}

// The chosen grabs from the packing end: by their outermost bag, then by
// the spreader's position.
void orderFromPackingEnd(std::vector<const CandidateGrab*>& chosen,
                         const std::vector<CylinderCargo>& bags, bool max_u) {
  // The outermost bag is the one nearest the packing end: the largest u of the grab when max_u is
  // set, otherwise the smallest.
  auto extreme = [&](const CandidateGrab* g) {
    double best = bags[g->cylIndices[0]].LocalU;
    for (int k = 1; k < g->bagCount; ++k) {
      const double bu = bags[g->cylIndices[k]].LocalU;
      best = max_u ? std::max(best, bu) : std::min(best, bu);
    }
    return best;
  };
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const CandidateGrab* a, const CandidateGrab* b) {
                     const double ea = extreme(a), eb = extreme(b);
                     if (std::fabs(ea - eb) > kSameU) return before(ea, eb, max_u);
                     if (std::fabs(a->spreaderU - b->spreaderU) > kSameU)
                       return before(a->spreaderU, b->spreaderU, max_u);
                     return a->spreaderV < b->spreaderV;
                   });
}

// The loading step of one chosen grab.
LoadingStep stepOf(const CargoPlan& cargo, int layer, const CandidateGrab& g,
                   const std::vector<CylinderCargo>& bags, double rope, double settle) {
  // The same u and v give the target and the relative offsets below, so the step's crane position
  // and slot offsets describe one spreader placement.
  const SpreaderTarget target =
      computeSpreaderCoords(cargo, layer, g.spreaderU, g.spreaderV, rope, settle);
  LoadingStep s;
  s.Layer = layer;
  s.Shape = g.shape;
  s.Orientation = g.orientation;
  s.BagCount = g.bagCount;
  for (int k = 0; k < g.bagCount; ++k) {
    const CylinderCargo& bag = bags[g.cylIndices[k]];
    // Here list positions turn back into the bags' own Index values, the numbers used in reports
    // and in the description.
    s.CylinderIndices.push_back(bag.Index);
    GrabbedCylinderInfo info;
    info.Index = bag.Index;
    info.Layer = layer;
    info.LocalU = bag.LocalU;
    info.LocalV = bag.LocalV;
    info.CraneX = bag.CraneX;
    info.CraneY = bag.CraneY;
    info.CraneZ = bag.CraneZ;
    // Offset of the bag from the spreader centre. A single bag in the -1.5D slot has its spreader
    // at u + 1.5 d, so RelU is -1.5 d.
    info.RelU = bag.LocalU - g.spreaderU;
    info.RelV = bag.LocalV - g.spreaderV;
    info.SlotDesc = g.slotDescs[k];
    s.Cylinders.push_back(std::move(info));
  }
  s.SpreaderLocalU = g.spreaderU;
  s.SpreaderLocalV = g.spreaderV;
  s.SpreaderCraneX = target.CraneX;
  s.SpreaderCraneY = target.CraneY;
  s.SpreaderCraneZ = target.CraneZ;
  s.SpreaderVantorX = target.SceneX;
  s.SpreaderVantorY = target.SceneY;
  s.SpreaderVantorZ = target.SceneZ;
  s.Description = common::Sprintf("L%d %s [%s] %d bags: %s at Spreader Local(%.1f, %.1f mm)", layer,
                                  s.Shape.c_str(), s.Orientation.c_str(), s.BagCount,
                                  common::FormatIntList(s.CylinderIndices).c_str(),
                                  s.SpreaderLocalU, s.SpreaderLocalV);
  return s;
}

}  // namespace

// Plans one layer: sorts the bags from the packing end, lists candidate grabs, searches for the
// fewest that cover each bag once, then orders those and turns them into steps. StepNumber is left
// for the caller, who knows how many steps come before. An empty layer gives an empty list, not an
// error.
common::Result<std::vector<LoadingStep>> solveLayerGrabs(
    const CargoPlan& cargo, const std::vector<CylinderCargo>& layer_bags, int layer,
    const GrabOrientation& alignment, double rope, double settle, const CargoSettings& settings) {
  std::vector<LoadingStep> steps;
  if (layer_bags.empty()) return steps;
  const int count = static_cast<int>(layer_bags.size());
  auto coverFailure = [&]() {
    return common::Error::Format(
        "failed to cover all %d cylinders on layer %d with valid grab patterns", count, layer);
  };
  // A mask has one bit per bag; a bigger layer cannot be searched at all.
  if (layer_bags.size() > kMaxLayerBags) return coverFailure();

  const bool max_u = cargoPacksAtMaxU(&cargo, settings);
  // The sorted copy fixes the numbering: bit k of a mask and each entry of cylIndices mean
  // position k in it. The later helpers must get this same list, not layer_bags.
  std::vector<CylinderCargo> bags = layer_bags;
  std::stable_sort(bags.begin(), bags.end(),
                   [max_u](const CylinderCargo& a, const CylinderCargo& b) {
                     if (std::fabs(a.LocalU - b.LocalU) > kSameU)
                       return before(a.LocalU, b.LocalU, max_u);
                     return a.LocalV < b.LocalV;
                   });

  const double d = cargo.Diameter;
  // The tolerance is a quarter of the diameter but at most 30 mm: a diameter of 100 gives 25, one
  // of 1000 gives 30.
  const double tolerance = std::min(0.25 * d, kMaxTolerance);
  // A centre gap in layer 1 rules out square grabs altogether, even where both columns would still
  // be within tolerance of half a diameter from the middle.
  const bool squares = !(layer == 1 && cargo.Layer1CenterGap > 1e-6);
  std::vector<CandidateGrab> cands = generateCandidateGrabs(bags, alignment, squares, d, tolerance);
  if (cands.empty()) {
    return common::Error::Format("no valid candidate grabs found for %d cylinders on layer %d",
                                 count, layer);
  }
  // The order decides between covers of equal size, since the search tries candidates as listed
  // and keeps the first path to a mask: more bags first, then squares before lines, then nearer
  // the packing end. The sort is stable, so remaining ties keep the order in which they were
  // generated.
  std::stable_sort(
      cands.begin(), cands.end(), [max_u](const CandidateGrab& a, const CandidateGrab& b) {
        if (a.bagCount != b.bagCount) return a.bagCount > b.bagCount;
        const bool sa = a.shape == kShapeSquare, sb = b.shape == kShapeSquare;  // same pointers
        if (sa != sb) return sa;
        if (std::fabs(a.spreaderU - b.spreaderU) > kSameU)
          return before(a.spreaderU, b.spreaderU, max_u);
        return false;
      });

  auto chosen = fewestGrabsCover(cands, bags.size());
  if (!chosen) return coverFailure();
  orderFromPackingEnd(*chosen, bags, max_u);
  for (const CandidateGrab* g : *chosen) {
    steps.push_back(stepOf(cargo, layer, *g, bags, rope, settle));
  }
  return steps;
}

// Plans layer 1 and then layer 2 with the same alignment and joins the steps. If either layer
// fails, the error names the layer and no partial plan is returned.
common::Result<LoadingPlan> ComputeLoadingPlanWithOptions(
    const CargoPlan* cargo, double rope, double settle, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment) {
  if (cargo == nullptr || !cargo->Valid || cargo->Cylinders.empty()) {
    return common::Error("no valid cargo placement plan found");
  }
  // A negative or NaN rope means use the configured length; 0 is kept as given.
  if (rope < 0 || std::isnan(rope)) rope = settings.RopeLengthMm;
  // The negated test also catches NaN, which compares false with everything.
  if (!(settle >= 0)) settle = 0;
  GrabOrientation alignment = settings.PlanAlignment;
  // Only the first override is read, and just the negative and positive words count. Anything
  // else, such as the centre word, leaves the configured alignment in force.
  if (!override_alignment.empty() &&
      (override_alignment[0] == kAlignNegative || override_alignment[0] == kAlignPositive)) {
    alignment = override_alignment[0];
  }

  std::vector<CylinderCargo> layer1, layer2;
  for (const auto& c : cargo->Cylinders) {
    if (c.Layer == 1) layer1.push_back(c);
    if (c.Layer == 2) layer2.push_back(c);
  }
  auto steps1 = solveLayerGrabs(*cargo, layer1, 1, alignment, rope, settle, settings);
  if (!steps1.ok()) return steps1.error().Wrap("layer 1 planning failed");
  std::vector<LoadingStep> steps2;
  if (!layer2.empty()) {
    auto solved = solveLayerGrabs(*cargo, layer2, 2, alignment, rope, settle, settings);
    if (!solved.ok()) return solved.error().Wrap("layer 2 planning failed");
    steps2 = std::move(*solved);
  }

  LoadingPlan plan;
  plan.Valid = true;
  plan.Diameter = cargo->Diameter;
  plan.Height = cargo->Height;
  plan.RopeLength = rope;
  plan.Layer2Settle = settle;
  plan.TotalCylinders = cargo->Count;
  plan.Layers = cargo->Layers;
  plan.Layer1Steps = static_cast<int>(steps1->size());
  plan.Layer2Steps = static_cast<int>(steps2.size());
  plan.Alignment = alignment;
  // Layer 1 goes first because layer 2 stands on it. Its step count is taken above, before this
  // move empties the list.
  plan.Steps = std::move(*steps1);
  for (auto& s : steps2) plan.Steps.push_back(std::move(s));
  // Numbering runs over the joined list, so layer 2 continues from layer 1: with 3 steps below,
  // the first one above is number 4.
  for (size_t i = 0; i < plan.Steps.size(); ++i) plan.Steps[i].StepNumber = static_cast<int>(i) + 1;
  plan.TotalSteps = static_cast<int>(plan.Steps.size());
  plan.Timestamp = FormatRfc3339(WallTime::Now());
  plan.Description = common::Sprintf(
      "Loading Plan: %d cylinders in %d grabs (L1: %d grabs, L2: %d grabs, Rope: %.1f mm, L2 "
      "Settle: "
      "%.1f mm, Alignment: %s)",
      cargo->Count, plan.TotalSteps, plan.Layer1Steps, plan.Layer2Steps, rope, settle,
      alignment.c_str());
  return plan;
}

// Takes the layer 2 settle from the settings; a rope that is negative or NaN is still replaced
// further down the call.
common::Result<LoadingPlan> ComputeLoadingPlanWithRope(
    const CargoPlan* cargo, double rope, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment) {
  return ComputeLoadingPlanWithOptions(cargo, rope, settings.Layer2SettleMm, settings,
                                       override_alignment);
}

common::Result<LoadingPlan> ComputeLoadingPlan(
    const CargoPlan* cargo, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment) {
  return ComputeLoadingPlanWithRope(cargo, settings.RopeLengthMm, settings, override_alignment);
}

}  // namespace crane
