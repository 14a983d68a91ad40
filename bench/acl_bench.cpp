// Judging one page call against the built-in permission data, as the channel
// judges it: a page's first call, and the later calls of the same document.
#include <benchmark/benchmark.h>

#include "config/app_context.hpp"
#include "shell/acl.hpp"

namespace {

const pelto::shell::Context& context() {
  static const pelto::shell::Context value = pelto::config::generate_app_context();
  return value;
}

// A page's first call: the channel keeps what it learns of a page's address per
// document, so a new document starts with nothing remembered and the address is
// parsed and matched against the patterns.
void BM_JudgePermittedFirstCallOfAPage(benchmark::State& state) {
  const auto& data = context().permissions;
  for (auto _ : state) {
    pelto::shell::acl::ParsedAddress fresh;
    const pelto::shell::acl::CallOrigin origin{false, "https://deep.sub.pelto.test/app/page?x=1", &fresh};
    benchmark::DoNotOptimize(
        pelto::shell::acl::judge(data, "tts_speak", "pelto-arena-3", "pelto-arena-3", origin));
  }
}
BENCHMARK(BM_JudgePermittedFirstCallOfAPage);

void BM_JudgeRefusedFirstCallOfAPage(benchmark::State& state) {
  const auto& data = context().permissions;
  for (auto _ : state) {
    pelto::shell::acl::ParsedAddress fresh;
    const pelto::shell::acl::CallOrigin origin{false, "https://foreign.invalid/", &fresh};
    benchmark::DoNotOptimize(pelto::shell::acl::judge(data, "pelto_gate_show", "main", "main", origin));
  }
}
BENCHMARK(BM_JudgeRefusedFirstCallOfAPage);

// Every later call of the same document: the parsed address and the patterns'
// answers are remembered, so this times the judgement on remembered answers.
void BM_JudgePermittedCallRememberedAnswers(benchmark::State& state) {
  const auto& data = context().permissions;
  pelto::shell::acl::ParsedAddress remembered;
  const pelto::shell::acl::CallOrigin origin{false, "https://deep.sub.pelto.test/app/page?x=1", &remembered};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelto::shell::acl::judge(data, "tts_speak", "pelto-arena-3", "pelto-arena-3", origin));
  }
}
BENCHMARK(BM_JudgePermittedCallRememberedAnswers);

void BM_JudgeRefusedCallRememberedAnswers(benchmark::State& state) {
  const auto& data = context().permissions;
  pelto::shell::acl::ParsedAddress remembered;
  const pelto::shell::acl::CallOrigin origin{false, "https://foreign.invalid/", &remembered};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelto::shell::acl::judge(data, "pelto_gate_show", "main", "main", origin));
  }
}
BENCHMARK(BM_JudgeRefusedCallRememberedAnswers);

}  // namespace
