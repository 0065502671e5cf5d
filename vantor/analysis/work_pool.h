// work_pool.h: the analyses' worker threads, one pool for the process.
// Internal to the analysis module.
//
// RunShared(threads, count, grab, f) calls f(item, slot) for every item of
// [0, count), `grab` items at a time, on at most `threads` threads: the
// caller and whichever workers are idle. slot (0 for the caller) is unique
// among the threads of one call and below min(threads, count), for scratch
// of their own. The caller takes items like any worker, so a call never
// waits for a worker to come free: it only waits, once no item is left to
// take, for the items other threads are still working on. That makes nested
// calls (a call made from inside an item) and calls from several threads at
// once safe, and the threads at work never exceed the workers plus the
// callers.
//
// Workers start on first need (threads - 1 of them, more when a later call
// asks for more) and live until the process exits. A call with one thread
// or one item runs on the caller alone and starts nothing.
#pragma once

#include <cstddef>
#include <type_traits>

namespace vantor {

namespace pool_detail {
using ItemFn = void (*)(void* ctx, size_t item, int slot);
void RunShared(int threads, size_t count, size_t grab, ItemFn fn, void* ctx);
}  // namespace pool_detail

template <typename F>
void RunShared(int threads, size_t count, size_t grab, F&& f) {
  if (count == 0) return;
  if (threads <= 1 || count == 1) {
    for (size_t k = 0; k < count; ++k) f(k, 0);
    return;
  }
  using Fn = std::remove_reference_t<F>;
  pool_detail::RunShared(
      threads, count, grab,
      [](void* ctx, size_t item, int slot) { (*static_cast<Fn*>(ctx))(item, slot); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Runs a() and b(), side by side when a worker is free; returns when both
// are done.
template <typename A, typename B>
void RunBoth(int threads, A&& a, B&& b) {
  RunShared(threads, 2, 1, [&](size_t item, int) {
    if (item == 0) {
      a();
    } else {
      b();
    }
  });
}

}  // namespace vantor
