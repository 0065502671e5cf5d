// client_ids.h: the pseudo-random ids that mark the sender of relayed
// chunks. An id is never handed out twice while its client lives, since
// routing skips every client that holds the sender's id.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace corvex {

class ClientIds {
 public:
  using Draw = std::function<uint32_t()>;
  // `draw` gives the candidates; by default a SplitMix64 generator seeded
  // from the system's entropy.
  explicit ClientIds(Draw draw = {});

  // A drawn id that no live client holds.
  uint32_t Acquire();
  // The client holding `id` is gone.
  void Release(uint32_t id);

 private:
  std::mutex mu_;
  Draw draw_;
  std::unordered_set<uint32_t> live_;
};

}  // namespace corvex
