// web_test_server: the viewer's real HTTP server over a fixed, scripted
// scene, for the browser tests. Prints "LISTEN host:port", then one
// "CMD <text>" line per command it receives. Commands starting with "test "
// drive it: "test camera <words>" sends a camera event, "test status" bumps
// the status version. Ends on SIGTERM/SIGINT or when stdin closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "vantor/web_server/web_server.h"

namespace {

using nlohmann::ordered_json;

// The handler does nothing but set this atomic flag; main's wait loop checks it between polls and
// does the shutdown itself.
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop = true;
}

ordered_json Pt(double x, double y, double z) {
  return {{"x", x}, {"y", y}, {"z", z}};
}

// The figures agree with each other: deck -1800 minus ground -3000 gives 1200 above ground, rail
// top -600 gives 2400, and corners at x ±1200 and z ±6000 give width 2400 and length 12000. Change
// them together, and with Points() and the rects in sceneJson.
ordered_json Truck() {
  ordered_json t;
  t["valid"] = true;
  t["groundY"] = -3000;
  t["floorY"] = -1800;
  t["railTopY"] = -600;
  t["depth"] = 1200;
  t["fenceHeight"] = 1200;
  t["heightAboveGround"] = 1200;
  t["railTopAboveGround"] = 2400;
  t["length"] = 12000;
  t["width"] = 2400;
  t["yawDeg"] = 0.5;
  t["center"] = Pt(0, -1800, 0);
  t["topCenter"] = Pt(0, -600, 0);
  t["cornersBottom"] = {Pt(1200, -1800, 6000), Pt(-1200, -1800, 6000), Pt(-1200, -1800, -6000),
                        Pt(1200, -1800, -6000)};
  // Same corner order as cornersBottom, so equal indices lie on one vertical edge.
  t["cornersTop"] = {Pt(1200, -600, 6000), Pt(-1200, -600, 6000), Pt(-1200, -600, -6000),
                     Pt(1200, -600, -6000)};
  return t;
}

ordered_json Marker() {
  ordered_json m;
  m["valid"] = true;
  m["surfaceType"] = "truck_bed";
  m["center"] = Pt(300, -1800, 2000);
  m["centerX"] = 300;
  m["centerZ"] = 2000;
  m["groundY"] = -1800;
  m["surfaceY"] = 0;
  m["radius"] = 410;
  m["pointCount"] = 900;
  m["rmse"] = 3.25;
  m["cranePos"] = Pt(2000, -300, -1800);
  // Ten times cranePos, in the same x, y, z order.
  m["cranePosRaw"] = {20000, -3000, -18000};
  m["report"] = "";
  return m;
}

// dirU runs along z and dirV along x, so halfW is the half extent in z: Rect(6000, 1200, -1800)
// covers exactly the truck's floor corners.
ordered_json Rect(double halfW, double halfH, double y) {
  return {{"center", Pt(0, y, 0)},
          {"dirU", Pt(0, 0, 1)},
          {"dirV", Pt(1, 0, 0)},
          {"halfW", halfW},
          {"halfH", halfH}};
}

ordered_json Cargo() {
  ordered_json c;
  c["valid"] = true;
  c["diameter"] = 1100;
  c["height"] = 1300;
  c["count"] = 4;
  c["layers"] = 1;
  c["layer1_cnt"] = 4;
  c["layer1_cols"] = 2;
  c["layer1_rows"] = 2;
  c["layer2_cnt"] = 0;
  ordered_json cyl = ordered_json::array();
  // i % 2 picks the x side and i < 2 the z row: i = 0 lands at (-560, -3000), i = 3 at (560,
  // 3000). The centre height -1150 is the deck at -1800 plus half of 1300, so the cylinders stand
  // on the floor.
  for (int i = 0; i < 4; ++i) {
    cyl.push_back({{"index", i + 1},
                   {"layer", 1},
                   {"diameter", 1100},
                   {"height", 1300},
                   {"radius", 550},
                   {"x", i % 2 ? 560 : -560},
                   {"y", -1150},
                   {"z", i < 2 ? -3000 : 3000}});
  }
  c["cylinders"] = cyl;
  return c;
}

ordered_json Plan() {
  ordered_json p;
  p["valid"] = true;
  p["diameter"] = 1100;
  p["height"] = 1300;
  p["rope_length"] = 300;
  p["total_cylinders"] = 4;
  p["total_steps"] = 2;
  p["alignment"] = "positive";
  p["steps"] = ordered_json::array();
  // Step s takes the 1-based indices of one row from Cargo(): step 1 has 1 and 2 at z -3000, step
  // 2 has 3 and 4 at z 3000.
  for (int s = 1; s <= 2; ++s) {
    p["steps"].push_back({{"step_number", s},
                          {"layer", 1},
                          {"shape", "直线型"},
                          {"bag_count", 2},
                          {"cylinder_indices", {2 * s - 1, 2 * s}},
                          {"spreader_vantor_x", 0},
                          {"spreader_vantor_y", 500},
                          {"spreader_vantor_z", s == 1 ? -3000 : 3000}});
  }
  return p;
}

// A small cloud: the truck floor (deck), the fences (rail) and ground.
std::string Points(uint32_t version) {
  // Coordinates must fit in 16 signed bits; the largest used here is 12000.
  struct P {
    int16_t x, y, z;
    uint8_t cls;
  };
  std::vector<P> pts;
  for (int x = -1200; x <= 1200; x += 100) {
    for (int z = -6000; z <= 6000; z += 200) pts.push_back({int16_t(x), -1800, int16_t(z), 1});
  }
  for (int z = -6000; z <= 6000; z += 100) {
    for (int y = -1800; y <= -600; y += 150) {
      pts.push_back({-1200, int16_t(y), int16_t(z), 2});
      pts.push_back({1200, int16_t(y), int16_t(z), 2});
    }
  }
  for (int x = -3500; x <= 3500; x += 250) {
    for (int z = -12000; z <= 12000; z += 400) pts.push_back({int16_t(x), -3000, int16_t(z), 3});
  }
  // Layout: the point count and the version as 4-byte little-endian words, then 6 bytes of x, y, z
  // per point, then one class byte per point. That makes 7 bytes per point after the 8-byte
  // header.
  std::string out(8 + 7 * pts.size(), '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xff);
  };
  put32(0, uint32_t(pts.size()));
  put32(4, version);
  size_t at = 8;
  for (const auto& p : pts) {
    // Little-endian two's complement; the unsigned cast keeps the shift from extending the sign.
    // For example -3000 is 0xF448 and goes out as 48 F4.
    for (int16_t v : {p.x, p.y, p.z}) {
      out[at++] = char(uint16_t(v) & 0xff);
      out[at++] = char(uint16_t(v) >> 8);
    }
  }
  for (const auto& p : pts) out[at++] = char(p.cls);
  return out;
}

}  // namespace

int main() {
  // Without this, a write to a peer that has closed its end would kill the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  std::atomic<uint64_t> statusVer{3};
  std::mutex outMu;
  // Null until the server exists: the callbacks are built first and capture this variable by
  // reference, so they see the later assignment.
  vantor::WebServer* webPtr = nullptr;

  vantor::WebBackend b;
  b.statusJson = [&] {
    ordered_json j;
    j["version"] = statusVer.load();
    // Must equal the version in sceneJson, as pointsVer must equal the number passed to Points().
    j["sceneVer"] = 2;
    j["pointsVer"] = 5;
    j["dots"] = 12345;
    j["rxCount"] = 77;
    j["lastCh"] = 100;
    j["lastLength"] = 1400;
    j["lastZ"] = 2500;
    j["hasTarget"] = true;
    j["target"] = Pt(1000, 2000, 3000);
    j["targetAgeMs"] = 500;
    j["truck"] = Truck();
    j["marker"] = Marker();
    j["cargo"] = Cargo();
    j["plan"] = Plan();
    j["pointOffset"] = Pt(0, 0, 0);
    j["analyzing"] = false;
    j["lastSaved"] = "";
    j["hub"] = ordered_json{{"connected", false}, {"addr", ""}, {"lineNo", 0}, {"rxBytes", 0}};
    j["viewers"] = 0;
    j["appVersion"] = "vantor 2.0.0";
    return j;
  };
  b.sceneJson = [] {
    ordered_json j;
    j["version"] = 2;
    j["workspace"] = {-4000, 8000, -3000, 8000, -12500, 25000};
    j["ground"] = -3000;
    j["deck"] = -1800;
    j["railTop"] = -600;
    j["pointOffset"] = Pt(0, 0, 0);
    j["spectrum"] = {{-3000, 800}, {-1800, 1500}, {-600, 400}};
    j["rectGround"] = Rect(11000, 3500, -3000);
    j["rectDeck"] = Rect(6000, 1200, -1800);
    // Coefficients of ax + by + cz + d = 0: y + 3000 = 0 is the ground at y = -3000.
    j["planeGround"] = {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 3000}};
    j["planeDeck"] = {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1800}};
    j["truck"] = Truck();
    j["marker"] = Marker();
    j["cargo"] = Cargo();
    j["plan"] = Plan();
    j["report"] = "[Truck] L=12.00m W=2.40m";
    return j;
  };
  b.pointsBinary = [] { return Points(5); };
  b.statusVersion = [&] { return statusVer.load(); };
  b.formatScanDiag = [] { return std::string("scan diag\nline two"); };
  b.execCommand = [&](const std::string& cmd) -> std::string {
    {
      // Keeps each line and its flush together when callbacks run on several threads.
      std::lock_guard<std::mutex> lk(outMu);
      std::printf("CMD %s\n", cmd.c_str());
      std::fflush(stdout);
    }
    if (cmd.rfind("test camera ", 0) == 0) {
      // 12 is the length of "test camera " with its trailing space.
      if (webPtr) webPtr->OnCamera(cmd.substr(12));
      return "";
    }
    if (cmd == "test status") {
      // Raised before Kick(), so a reader woken by it finds the new version.
      ++statusVer;
      if (webPtr) webPtr->Kick();
      return "";
    }
    if (cmd == "vnx diag") return "scan diag\nline two";
    return "ok " + cmd;
  };
  b.writePcd = [](const vantor::ByteSink& sink, bool binary) {
    return sink(vantor::EncodePCD({{1, 2, 3}}, binary));
  };
  b.clear = [] {};
  b.loadPoints = [&](const std::vector<vantor::Point3D>& p, const std::string& src) {
    std::lock_guard<std::mutex> lk(outMu);
    std::printf("LOAD %zu %s\n", p.size(), src.c_str());
    std::fflush(stdout);
  };

  vantor::WebServerOptions opt;
  opt.staticRootCandidates = {};  // always the embedded application
  vantor::WebServer web(b, opt);
  webPtr = &web;
  // Port 0 lets the system pick a free port, which the LISTEN line then reports.
  auto addr = web.Serve("127.0.0.1:0");
  if (!addr.ok()) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", addr.value().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    // The 100 ms limit bounds how long a stop signal goes unnoticed. Input bytes are discarded;
    // only end of file or a read error ends the loop.
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  web.Stop();
  return 0;
}
