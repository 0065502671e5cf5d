/*
 * Hands out 32-bit ids by drawing candidates until one is not in the live set; one mutex guards
 * the set and the draws.
 */
#include "corvex/client_ids.h"

#include <memory>
#include <random>

namespace corvex {
namespace {

ClientIds::Draw SplitMix() {
  std::random_device rd;
  auto state = std::make_shared<uint64_t>((static_cast<uint64_t>(rd()) << 32) ^ rd());
  return [state] {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  };
}

}  // namespace

ClientIds::ClientIds(Draw draw) : draw_(draw ? std::move(draw) : SplitMix()) {}

uint32_t ClientIds::Acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  // The draw must sooner or later leave the live set: the mutex stays held, so Release cannot free
  // an id meanwhile.
  for (;;) {
    uint32_t id = draw_();
    if (live_.insert(id).second) return id;
  }
}

void ClientIds::Release(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  live_.erase(id);
}

}  // namespace corvex
