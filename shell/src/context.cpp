#include "shell/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "shell/types.hpp"

namespace pelto::shell {
namespace {

// No built-in asset comes near this; a stream that claims more is treated as corrupt.
constexpr std::size_t kMaxExpandedAsset = 64u << 20;

std::optional<std::vector<std::uint8_t>> brotli_expand(std::span<const unsigned char> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // The streaming decoder tells a short output buffer apart from a corrupt stream,
  // so the buffer can grow without guessing the expanded size up front.
  std::vector<std::uint8_t> out(std::max<std::size_t>(input.size() * 4, 1024));
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  std::size_t produced = 0;
  while (true) {
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the asset is not what was stored.
      if (available_in != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or truncated
    if (out.size() >= kMaxExpandedAsset) return std::nullopt;
    out.resize(std::min(out.size() * 2, kMaxExpandedAsset));
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::string PageAddress::to_load_url() const {
  if (kind == Kind::External) return value;
  std::string_view path = value;
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(path);
}

std::optional<std::vector<std::uint8_t>> load_asset(const Context& context, std::string_view path) {
  const auto it = context.assets.find(path);
  if (it == context.assets.end()) return std::nullopt;
  const Asset& asset = it->second;
  if (!asset.brotli) return std::vector<std::uint8_t>(asset.bytes.begin(), asset.bytes.end());
  return brotli_expand(asset.bytes);
}

}  // namespace pelto::shell
