// The chunk decoder on what the page sends: 2 MiB of data as one base64 text
// (about 2.8 MB), on one line and in 76-column lines. Bytes per second count the
// text read; "data_rate" counts the bytes decoded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "downloads/transfer.hpp"

namespace {

constexpr std::size_t kChunkBytes = 2 * 1024 * 1024;

// Base64 text with padding; a `line` of 0 leaves it unbroken, otherwise CRLF separates lines of
// that many characters.
std::string encode(const std::vector<std::uint8_t>& bytes, std::size_t line) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for four characters per whole triple, a CRLF per 76 of them and the padded tail. For 2
  // MiB that is 699050 triples, 2796200 characters and 36792 breaks.
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 3 * 4 / 76 * 2 + 8);
  std::size_t column = 0;
  auto put = [&](char c) {
    // The break goes in ahead of the next character, not after a full line, so the text never ends
    // in CRLF.
    if (line && column == line) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) put(alphabet[(v >> shift) & 63]);
  }
  // 2 MiB leaves two bytes over, so the benchmark's text ends in three characters and one "=".
  if (const auto rest = bytes.size() - i; rest > 0) {
    const unsigned v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    put(alphabet[(v >> 18) & 63]);
    put(alphabet[(v >> 12) & 63]);
    put(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kChunkBytes);
    // The fixed seed gives the same bytes in every run, so runs stay comparable.
    std::mt19937_64 random(11);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  }();
  return bytes;
}

void decode(benchmark::State& state, std::size_t line) {
  const std::string text = encode(data(), line);
  // Checked once outside the timed loop, which then dereferences each result untested because it
  // decodes this same text.
  const auto check = pelto::downloads::decode_chunk_base64(text);
  if (!check || *check != data()) {
    state.SkipWithError("the decoder does not round-trip");
    return;
  }
  std::size_t decoded = 0;
  for (auto _ : state) {
    auto bytes = pelto::downloads::decode_chunk_base64(text);
    decoded += bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  // text.size() includes the CRLF pairs, so this rate and data_rate differ between the two
  // layouts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["data_rate"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1000);
}

void BM_DecodeOneLine(benchmark::State& state) { decode(state, 0); }
BENCHMARK(BM_DecodeOneLine)->Unit(benchmark::kMillisecond);

void BM_DecodeLinesOf76(benchmark::State& state) { decode(state, 76); }
BENCHMARK(BM_DecodeLinesOf76)->Unit(benchmark::kMillisecond);

}  // namespace
