// lidar_standin: a test-only stand-in for the lidar acquisition program. It
// joins the hub's relay line, follows crane's "pos" texts and, between a
// "pellor start" and a "pellor stop", streams one scan-data line per period:
// a vertical sweep, ray cast against a synthetic truck bed (the TruckSpec of
// truck_cloud.h) at the crane's current travel position.
//
// Output on stdout, one line each, for the tests to wait on:
//   "standin joining <addr> line <n>", "standin connected", "standin streaming",
//   "standin stopped frames=<n>", and "standin rx <text>" for every chat text
//   other than positions, hook reports and crane's periodic status.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/base64.h"
#include "libcommon/flags.h"
#include "liblink/hub_envelope.h"
#include "liblink/link_client.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/scene/geom.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLidarY = 7000;    // the lidar's height above the scene origin
constexpr int kFirstAngle = 14500;  // 145 degrees, in 0.01 degree
constexpr int kSamples = 875;       // 0.08 degree apart: a 70 degree fan centred straight down
constexpr double kMaxRangeMm = 60000;

std::atomic<bool> gQuit{false};
void onSignal(int) {
  gQuit = true;
}

// An axis-aligned box in bed-local coordinates: a along the bed, b across, y up.
struct Box {
  double a0, a1, b0, b1, y0, y1;
};

class TruckModel {
 public:
  explicit TruckModel(const testtools::TruckSpec& s) : s_(s) {
    const double yaw = s.yawDeg * M_PI / 180.0;
    ux_ = std::sin(yaw);
    uz_ = std::cos(yaw);
    vx_ = -uz_;
    vz_ = ux_;
    const double hl = s.length / 2, hw = s.width / 2, w = s.wall;
    const double floorY = s.FloorY(), railY = s.RailTopY();
    const double headSign = (uz_ >= 0) == s.cabAtPlusZ ? 1.0 : -1.0;
    const double outerW = hw + w;
    // The space under the bed is taken as solid: the lidar cannot see it.
    boxes_.push_back({-hl - w, hl + w, -outerW, outerW, s.groundY, floorY});
    for (double side : {-1.0, 1.0}) {
      const double b0 = side > 0 ? hw : -outerW, b1 = side > 0 ? outerW : -hw;
      boxes_.push_back({-hl - w, hl + w, b0, b1, s.groundY, railY});
    }
    for (double end : {-1.0, 1.0}) {
      const double top = railY + (end == headSign && s.cab ? s.headboardExtra : 0);
      const double a0 = end > 0 ? hl : -hl - w, a1 = end > 0 ? hl + w : -hl;
      boxes_.push_back({a0, a1, -outerW, outerW, s.groundY, top});
    }
    if (s.cab) {
      const double c0 = hl + w + 300, c1 = c0 + s.cabLength;
      const double roof = floorY + s.cabHeight;
      if (headSign > 0) {
        boxes_.push_back({c0, c1, -outerW, outerW, s.groundY, roof});
      } else {
        boxes_.push_back({-c1, -c0, -outerW, outerW, s.groundY, roof});
      }
    }
  }

  // Distance from the lidar at scene (x, kLidarY, z) along the scan-plane
  // direction (sin th, cos th, 0) to the first surface; 0 when nothing is hit.
  double Range(double x, double z, double th) const {
    const double dx = std::sin(th), dy = std::cos(th);
    double best = kMaxRangeMm;
    if (dy < -1e-9) best = std::min(best, (s_.groundY - kLidarY) / dy);
    // Into bed-local coordinates.
    const double px = x - s_.centerX, pz = z - s_.centerZ;
    const double oa = px * ux_ + pz * uz_, ob = px * vx_ + pz * vz_;
    const double da = dx * ux_, db = dx * vx_;
    for (const Box& b : boxes_) {
      double t0 = 0, t1 = best;
      if (!slab(oa, da, b.a0, b.a1, t0, t1) || !slab(ob, db, b.b0, b.b1, t0, t1) ||
          !slab(kLidarY, dy, b.y0, b.y1, t0, t1))
        continue;
      best = std::min(best, t0);
    }
    return best >= kMaxRangeMm ? 0 : best;
  }

 private:
  static bool slab(double o, double d, double lo, double hi, double& t0, double& t1) {
    if (std::fabs(d) < 1e-12) return o >= lo && o <= hi;
    double ta = (lo - o) / d, tb = (hi - o) / d;
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    return t0 <= t1;
  }

  testtools::TruckSpec s_;
  double ux_, uz_, vx_, vz_;
  std::vector<Box> boxes_;
};

// The crane's scene position from its "pos" texts, extrapolated between them
// so frames sent in between follow the travel as vantor spreads them. The
// speed is taken over the reports of the last second, not the last two: when
// a program on the way stalls, reports arrive bunched, and one step over the
// few milliseconds between two bunched reports is a wildly wrong speed that
// would cast the following frames far ahead of the crane.
class Follower {
 public:
  void Update(double x, double z) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = Clock::now();
    reports_.push_back({now, z});
    while (reports_.size() > 1 && now - reports_.front().at > kSpeedWindow) reports_.pop_front();
    const double span = std::chrono::duration<double>(now - reports_.front().at).count();
    vz_ = span >= kMinSpeedSpan ? (z - reports_.front().z) / span : 0;
    x_ = x;
    z_ = z;
    at_ = now;
    have_ = true;
  }
  bool At(double* x, double* z) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (!have_) return false;
    const double dt = std::min(0.3, std::chrono::duration<double>(Clock::now() - at_).count());
    *x = x_;
    *z = z_ + vz_ * dt;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kSpeedWindow{1};
  static constexpr double kMinSpeedSpan = 0.2;  // seconds of reports before a speed is trusted
  struct Report {
    Clock::time_point at;
    double z;
  };
  mutable std::mutex mu_;
  bool have_ = false;
  double x_ = 0, z_ = 0, vz_ = 0;
  Clock::time_point at_;
  std::deque<Report> reports_;
};

// "pos X Y Z" in 0.1 mm along the crane axes.
bool parsePos(const std::string& text, double* sx, double* sz) {
  double x, y, z;
  if (std::sscanf(text.c_str(), "pos %lf %lf %lf", &x, &y, &z) != 3) return false;
  const vantor::Point3D p = vantor::CraneToVantor.Mul(
      {static_cast<float>(x * 0.1), static_cast<float>(y * 0.1), static_cast<float>(z * 0.1)});
  *sx = p.X;
  *sz = p.Z;
  return true;
}

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string scanLine(const TruckModel& truck, double x, double z, uint32_t counter,
                     std::mt19937& rng) {
  std::normal_distribution<double> noise(0, 3);
  std::string frame;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  putBE(frame, static_cast<uint64_t>(ms), 8);
  putBE(frame, counter, 4);
  putBE(frame, static_cast<uint16_t>(kFirstAngle), 2);
  putBE(frame, 0, 2);
  for (int i = 0; i < kSamples; ++i) {
    const double th = (kFirstAngle + 8 * i) * 3.1415925 / 100 / 180;
    double r = truck.Range(x, z, th);
    if (r > 0) r += noise(rng);
    const long units = std::lround(std::clamp(r / 2, 0.0, 65535.0));
    putBE(frame, static_cast<uint16_t>(units), 2);
  }
  uLongf size = compressBound(frame.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size,
               reinterpret_cast<const Bytef*>(frame.data()), frame.size()) != Z_OK) {
    packed = frame;  // vantor takes an uncompressed payload as well
  } else {
    packed.resize(size);
  }
  char cls[16];
  std::snprintf(cls, sizeof cls, "%08x ", liblink::kScanDataBit | liblink::kScanDataLowByte);
  return cls + common::Base64Encode(packed) + "\n";
}

bool startsWithAny(const std::string& text, std::initializer_list<const char*> heads) {
  for (const char* h : heads) {
    if (text.rfind(h, 0) == 0) return true;
  }
  return false;
}

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string hub;
  int64_t line = liblink::kDefaultRelayId, periodMs = 10;
  testtools::TruckSpec spec;
  double yaw = spec.yawDeg, cx = spec.centerX, cz = spec.centerZ;
  double length = spec.length, width = spec.width;
  common::FlagSet fs("lidar_standin");
  fs.String("hub", &hub, "corvex address host:port");
  fs.Int("line", &line, "relay line");
  fs.Int("period-ms", &periodMs, "time between scan frames");
  fs.Double("yaw", &yaw, "bed yaw in degrees, from scene +Z toward +X");
  fs.Double("cx", &cx, "bed centre scene X in mm");
  fs.Double("cz", &cz, "bed centre scene Z in mm");
  fs.Double("length", &length, "inner bed length in mm");
  fs.Double("width", &width, "inner bed width in mm");
  const common::Status st = fs.Parse(argc, argv);
  if (!st.ok() || hub.empty() || line < 0 || line > 0xFFFFFFFFll || periodMs < 1 ||
      periodMs > 10000 || length <= 0 || width <= 0) {
    std::fprintf(stderr, "%s\nUsage: lidar_standin -hub HOST:PORT [flags]\n%s",
                 st.ok() ? "missing or bad flag value" : st.error().Message().c_str(),
                 fs.Defaults().c_str());
    return 2;
  }
  spec.yawDeg = static_cast<float>(yaw);
  spec.centerX = static_cast<float>(cx);
  spec.centerZ = static_cast<float>(cz);
  spec.length = static_cast<float>(length);
  spec.width = static_cast<float>(width);
  const TruckModel truck(spec);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  Follower crane;
  std::atomic<bool> streaming{false};
  liblink::Link link(
      {.pause = std::chrono::milliseconds(100), .dial_timeout = std::chrono::seconds(2)});
  say("standin joining " + hub + " line " + std::to_string(line));
  std::jthread runner([&] {
    link.Start(hub, static_cast<uint32_t>(line), liblink::kDefaultReceiveMask,
               [&](const std::string& raw) {
                 const auto text = liblink::AcceptChat(raw);
                 if (!text) return;
                 double x, z;
                 if (parsePos(*text, &x, &z)) {
                   crane.Update(x, z);
                 } else if (text->rfind("pellor start", 0) == 0) {
                   streaming = true;
                 } else if (text->rfind("pellor stop", 0) == 0) {
                   streaming = false;
                 }
                 if (!startsWithAny(*text, {"pos", "vantor hooks", "crane status"}))
                   say("standin rx " + *text);
               });
  });

  std::mt19937 rng(1);
  uint32_t frames = 0;
  bool wasStreaming = false, wasConnected = false;
  auto next = Clock::now();
  while (!gQuit) {
    next += std::chrono::milliseconds(periodMs);
    std::this_thread::sleep_until(next);
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();  // fell behind
    if (!wasConnected && link.IsConnected()) {
      wasConnected = true;
      say("standin connected");
    }
    const bool on = streaming.load();
    if (on && !wasStreaming) {
      frames = 0;
      say("standin streaming");
    } else if (!on && wasStreaming) {
      say("standin stopped frames=" + std::to_string(frames));
    }
    wasStreaming = on;
    double x, z;
    if (!on || !crane.At(&x, &z)) continue;
    link.Send(scanLine(truck, x, z, ++frames, rng));
  }
  link.Stop();
  return 0;
}
