// Judging one page call against the built-in permission data.
#include <benchmark/benchmark.h>

#include "config/app_context.hpp"
#include "shell/acl.hpp"

namespace {

const pelto::shell::Context& context() {
  static const pelto::shell::Context value = pelto::config::generate_app_context();
  return value;
}

void BM_JudgePermittedCall(benchmark::State& state) {
  const auto& data = context().permissions;
  const pelto::shell::acl::CallOrigin origin{false, "https://deep.sub.pelto.test/app/page?x=1"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelto::shell::acl::judge(data, "tts_speak", "pelto-arena-3", "pelto-arena-3", origin));
  }
}
BENCHMARK(BM_JudgePermittedCall);

void BM_JudgeRefusedCall(benchmark::State& state) {
  const auto& data = context().permissions;
  const pelto::shell::acl::CallOrigin origin{false, "https://foreign.invalid/"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelto::shell::acl::judge(data, "pelto_gate_show", "main", "main", origin));
  }
}
BENCHMARK(BM_JudgeRefusedCall);

// As the channel judges: the sending page's address parsed once per document.
void BM_JudgePermittedCallOfAKnownPage(benchmark::State& state) {
  const auto& data = context().permissions;
  pelto::shell::acl::ParsedAddress cache;
  const pelto::shell::acl::CallOrigin origin{false, "https://deep.sub.pelto.test/app/page?x=1", &cache};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelto::shell::acl::judge(data, "tts_speak", "pelto-arena-3", "pelto-arena-3", origin));
  }
}
BENCHMARK(BM_JudgePermittedCallOfAKnownPage);

void BM_JudgeRefusedCallOfAKnownPage(benchmark::State& state) {
  const auto& data = context().permissions;
  pelto::shell::acl::ParsedAddress cache;
  const pelto::shell::acl::CallOrigin origin{false, "https://foreign.invalid/", &cache};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelto::shell::acl::judge(data, "pelto_gate_show", "main", "main", origin));
  }
}
BENCHMARK(BM_JudgeRefusedCallOfAKnownPage);

}  // namespace
