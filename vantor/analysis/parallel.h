// parallel.h: the analyses' one way to split a loop over the worker pool's
// threads. Internal to the analysis module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantor/analysis/work_pool.h"

namespace vantor {

// Items per slice at least: handing a slice to a pool thread costs about
// what a pass over this many points does.
inline constexpr size_t kSliceItems = 32768;

// The number of slices ParallelSlices uses for n items.
// `minItems`: items per slice at least (fewer for costlier items).
inline int SliceCount(int parts, size_t n, size_t minItems = kSliceItems) {
  return std::max(1, std::min<int>(parts, static_cast<int>((n + minItems - 1) / minItems)));
}

// Runs f(begin, end, part) over contiguous slices of [0, n) (SliceCount of
// them), on the caller and the pool; returns when all are done.
template <typename F>
void ParallelSlices(int parts, size_t n, F&& f, size_t minItems = kSliceItems) {
  parts = SliceCount(parts, n, minItems);
  if (parts == 1) {
    f(size_t{0}, n, 0);
    return;
  }
  RunShared(parts, size_t(parts), 1, [&](size_t p, int) {
    const size_t b = n * p / size_t(parts), e = n * (p + 1) / size_t(parts);
    f(b, e, int(p));
  });
}

// Per-slice counts (slice-major, `keys` per slice) become each slice's first
// place for each key: keys in order, slices in order inside a key, as one
// pass over the items would place them. start[k] (start has at least `keys`
// entries) is key k's first place; returns the total.
// `keysPerChunk`: keys per thread at least.
inline uint32_t SlicePrefix(int threads, std::vector<uint32_t>& count, int slices, size_t keys,
                            std::vector<uint32_t>& start, size_t keysPerChunk = 16384) {
  const int chunks = SliceCount(threads, keys, keysPerChunk);
  std::vector<uint32_t> base(size_t(chunks) + 1, 0);
  ParallelSlices(chunks, keys, [&](size_t b, size_t e, int p) {
    uint32_t at = 0;
    for (size_t k = b; k < e; ++k) {
      for (int t = 0; t < slices; ++t) at += count[size_t(t) * keys + k];
    }
    base[size_t(p) + 1] = at;
  }, keysPerChunk);
  for (int p = 0; p < chunks; ++p) base[size_t(p) + 1] += base[size_t(p)];
  ParallelSlices(chunks, keys, [&](size_t b, size_t e, int p) {
    uint32_t at = base[size_t(p)];
    for (size_t k = b; k < e; ++k) {
      start[k] = at;
      for (int t = 0; t < slices; ++t) {
        uint32_t& c = count[size_t(t) * keys + k];
        const uint32_t m = c;
        c = at;
        at += m;
      }
    }
  }, keysPerChunk);
  return base[size_t(chunks)];
}

// Runs f(begin, end, part) over slices of [0, n), each filling a T of its
// own, and returns those in slice order for the caller to join.
template <typename T, typename F>
std::vector<T> ParallelParts(int parts, size_t n, F&& f) {
  std::vector<T> out(SliceCount(parts, n));
  ParallelSlices(int(out.size()), n, [&](size_t b, size_t e, int p) { f(b, e, out[p]); });
  return out;
}

// Runs f(begin, end, list) over slices of [0, n), each appending to a list of
// its own, and returns the lists joined in slice order: the list one pass
// over [0, n) would give.
template <typename T, typename F>
std::vector<T> ParallelCollect(int parts, size_t n, F&& f, size_t minItems = kSliceItems) {
  const int k = SliceCount(parts, n, minItems);
  std::vector<std::vector<T>> lists(k);
  ParallelSlices(k, n, [&](size_t b, size_t e, int p) { f(b, e, lists[p]); }, minItems);
  if (k == 1) return std::move(lists[0]);
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  std::vector<T> out;
  out.reserve(total);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The items of `from` that keep(item) holds for, in order: each slice counts
// its own, then writes them at its place, so nothing is gathered twice.
// keep must give the same answer both times.
template <typename T, typename P>
std::vector<T> ParallelSelect(int parts, const std::vector<T>& from, P&& keep) {
  const size_t n = from.size();
  const int k = SliceCount(parts, n);
  std::vector<size_t> at(size_t(k) + 1, 0);
  ParallelSlices(k, n, [&](size_t b, size_t e, int p) {
    size_t c = 0;
    for (size_t i = b; i < e; ++i) c += keep(from[i]) ? 1 : 0;
    at[size_t(p) + 1] = c;
  });
  for (int p = 0; p < k; ++p) at[size_t(p) + 1] += at[size_t(p)];
  std::vector<T> out(at[size_t(k)]);
  ParallelSlices(k, n, [&](size_t b, size_t e, int p) {
    T* o = out.data() + at[size_t(p)];
    for (size_t i = b; i < e; ++i) {
      if (keep(from[i])) *o++ = from[i];
    }
  });
  return out;
}

}  // namespace vantor
