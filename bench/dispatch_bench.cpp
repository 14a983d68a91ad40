// The dispatcher's name lookup: a branch on the length and fixed byte compares.
// The allocation counter shows that a lookup allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dispatcher.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void lookup(benchmark::State& state, const std::vector<std::string>& names) {
  // A counter that counts nothing would report no allocations for any code.
  const long probe = allocations.load();
  benchmark::DoNotOptimize(std::make_unique<int>(1));
  if (allocations.load() == probe) {
    state.SkipWithError("the allocation counter does not see operator new");
    return;
  }
  const long before = allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelto::app::find_command(names[i]));
    i = (i + 1) % names.size();
  }
  state.counters["allocs_per_lookup"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                           static_cast<double>(state.iterations()));
}

void BM_LookupKnownNames(benchmark::State& state) {
  static const std::vector<std::string> names{"tts_stop", "pelto_window_ctl", "pelto_signin_forget_here",
                                              "pelto_lumvar_installed", "pelto_update_chunk"};
  lookup(state, names);
}
BENCHMARK(BM_LookupKnownNames);

void BM_LookupUnknownNames(benchmark::State& state) {
  static const std::vector<std::string> names{"tiko_devtools", "TTS_STOP", "pelto_lumvar_chunkx", "x"};
  lookup(state, names);
}
BENCHMARK(BM_LookupUnknownNames);

}  // namespace
