// The viewer's points route over real HTTP on 127.0.0.1: a 2 M point payload
// (14 MB) fetched plain and gzip-compressed at level 1. Prints milliseconds
// per request (best of five) and the bytes on the wire. Goal: the compressed
// fetch well under the browser's 500 ms points spacing.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "libcommon/logger.h"
#include "vantor/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A scan-like payload: points on a truck-sized surface, mm grid, few classes.
std::string Payload(uint32_t n) {
  std::string out(8 + 7 * size_t{n}, '\0');
  std::memcpy(out.data(), &n, 4);
  uint32_t ver = 1;
  std::memcpy(out.data() + 4, &ver, 4);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-15, 15);
  size_t at = 8;
  for (uint32_t i = 0; i < n; ++i) {
    int16_t x = static_cast<int16_t>(-1200 + static_cast<int>(i % 2400));
    int16_t z = static_cast<int16_t>(-12000 + static_cast<int>((i / 2400) * 24 % 24000));
    int16_t y = static_cast<int16_t>(-1800 + noise(rng));
    for (int16_t v : {x, y, z}) {
      std::memcpy(out.data() + at, &v, 2);
      at += 2;
    }
  }
  for (uint32_t i = 0; i < n; ++i) out[at++] = static_cast<char>(i % 7 == 0 ? 2 : 1);
  return out;
}

}  // namespace

int main() {
  common::Logger::Get().SetSink([](const std::string&) {});
  const std::string payload = Payload(2'000'000);
  vantor::WebBackend be;
  be.pointsBinary = [&payload] { return payload; };
  vantor::WebServerOptions opt;
  opt.staticRootCandidates = {};
  vantor::WebServer web(be, opt);
  auto addr = web.Serve("127.0.0.1:0");
  if (!addr.ok()) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  const int port = std::stoi(addr.value().substr(addr.value().rfind(':') + 1));
  for (bool gzip : {false, true}) {
    httplib::Client c("127.0.0.1", port);
    c.set_decompress(false);
    httplib::Headers h;
    if (gzip) h.emplace("Accept-Encoding", "gzip");
    double best = 1e18;
    size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      const auto t = Clock::now();
      auto res = c.Get("/api/points", h);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!res || res->status != 200) {
        std::fprintf(stderr, "request failed\n");
        return 1;
      }
      bytes = res->body.size();
      best = std::min(best, ms);
    }
    std::printf("points 2M %-5s %8.1f ms  %9zu bytes\n", gzip ? "gzip" : "plain", best, bytes);
  }
  web.Stop();
  return 0;
}
