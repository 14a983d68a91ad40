#include "downloads/transfer.hpp"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "downloads/files.hpp"
#include "platform/unicode.hpp"

namespace pelto::downloads {

Result<std::string> sanitize_installer_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string kept;
  kept.reserve(name.size());
  for (const char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      kept += c;
    }
  }
  const auto first = kept.find_first_not_of('.');
  if (first == std::string::npos) return fail(kBadInstallerName);
  kept = kept.substr(first, kept.find_last_not_of('.') - first + 1);
  if (kept.size() > kMaxInstallerNameLength) return fail(kBadInstallerName);
  const std::string lower = platform::unicode::ascii_lower(kept);
  for (const std::string_view kind : {".exe", ".msi", ".appimage", ".deb"}) {
    if (lower.ends_with(kind)) return kept;
  }
  return fail(kUnsupportedInstallerKind);
}

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// The six bits of an alphabet character, else kNotInAlphabet; without branches,
// so that a block's characters are classified side by side.
inline std::uint8_t sextet(std::uint8_t c) {
  const std::uint8_t upper = -static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 'A') < 26);
  const std::uint8_t lower = -static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 'a') < 26);
  const std::uint8_t digit = -static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - '0') < 10);
  const std::uint8_t plus = -static_cast<std::uint8_t>(c == '+');
  const std::uint8_t slash = -static_cast<std::uint8_t>(c == '/');
  const std::uint8_t none = ~(upper | lower | digit | plus | slash);
  return static_cast<std::uint8_t>((upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) |
                                   (plus & 62) | (slash & 63) | none);
}

// Eight sextets (character k in byte k) as 48 bits, the first character highest.
inline std::uint64_t pack8(const std::uint8_t* sextets) {
  std::uint64_t v;
  std::memcpy(&v, sextets, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  const std::uint64_t pairs = ((v & 0x003F003F003F003Full) << 6) | ((v >> 8) & 0x003F003F003F003Full);
  const std::uint64_t quads =
      ((pairs & 0x00000FFF00000FFFull) << 12) | ((pairs >> 16) & 0x00000FFF00000FFFull);
  return ((quads & 0xFFFFFF) << 24) | ((quads >> 32) & 0xFFFFFF);
}

// Stores the 6 bytes of `bits48` at o as 8 bytes (the last 2 are overwritten
// later or lie beyond the result).
inline std::uint8_t* store6(std::uint8_t* o, std::uint64_t bits48) {
  std::uint64_t bytes = bits48 << 16;
  if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
  std::memcpy(o, &bytes, 8);
  return o + 6;
}

inline bool is_skipped(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

Result<std::vector<std::uint8_t>> decode_chunk_base64(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::vector<std::uint8_t> out;
  // Three quarters of the length plus 3: room for every byte, and for the two
  // bytes beyond its six that each store of eight characters writes.
  out.resize(n / 4 * 3 + n % 4 * 3 / 4 + 3);
  std::uint8_t* o = out.data();

  // Blocks of characters are classified side by side. Eight alphabet characters
  // with nothing pending before them are packed as they stand; otherwise the
  // alphabet characters join the pending ones and are packed from there, eight
  // at a time.
  std::uint8_t staged[2 * kBlock];
  std::size_t staged_count = 0;
  bool ended = false;  // an '=' was met
  std::size_t i = 0;
  for (; !ended && i + kBlock <= n; i += kBlock) {
    std::uint8_t values[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) values[k] = sextet(in[i + k]);
    for (std::size_t group = 0; !ended && group < kBlock; group += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, values + group, 8);
      if (!(eight & 0x8080808080808080ull)) {
        if (staged_count == 0) {
          o = store6(o, pack8(values + group));
        } else {
          std::memcpy(staged + staged_count, values + group, 8);
          staged_count += 8;
        }
        continue;
      }
      for (std::size_t k = group; k < group + 8; ++k) {
        if (values[k] & 0x80) {
          if (is_skipped(in[i + k])) continue;
          if (in[i + k] != '=') return fail(kBadBase64);
          ended = true;
          break;
        }
        staged[staged_count++] = values[k];
      }
    }
    if (staged_count >= 8) {
      std::size_t packed = 0;
      for (; packed + 8 <= staged_count; packed += 8) o = store6(o, pack8(staged + packed));
      std::memmove(staged, staged + packed, staged_count - packed);
      staged_count -= packed;
    }
  }

  // What is left, one character at a time: each adds 6 bits, and every 8 bits
  // pending make a byte.
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const auto add = [&](std::uint8_t value) {
    acc = (acc << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  };
  for (std::size_t k = 0; k < staged_count; ++k) add(staged[k]);
  for (; !ended && i < n; ++i) {
    const std::uint8_t value = sextet(in[i]);
    if (value != kNotInAlphabet) {
      add(value);
    } else if (in[i] == '=') {
      ended = true;
    } else if (!is_skipped(in[i])) {
      return fail(kBadBase64);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(percent > 100.0 ? 100.0 : percent);
}

nlohmann::ordered_json to_json(const UpdateProgress& progress) {
  nlohmann::ordered_json json;
  json["received"] = progress.received;
  json["total"] = progress.total;
  json["percent"] = progress.percent;
  return json;
}

Status emit_update_progress(shell::AppHandle& app, const UpdateProgress& progress) {
  return app.emit_ordered(kUpdateProgressEvent, to_json(progress));
}

Result<std::string> begin_download(DownloadSlot& slot, std::string_view folder_name,
                                   std::string_view filename, std::optional<std::uint64_t> total) {
  auto name = sanitize_installer_name(filename);
  if (!name) return fail(name.error());
  const std::string folder_path = download_folder(folder_name);
  auto folder = open_download_folder(folder_path, CreateFolder::Yes);
  if (!folder) return fail(folder.error());
  // Created (in place of any earlier file of that name) and closed before the slot is locked.
  if (auto file = create_download_file(*folder, *name); !file) return fail(file.error());
  std::string path = folder_path + "/" + *name;
  auto pending = slot.lock();
  if (!pending) return fail(pending.error());
  // The file that the slot named before stays where it is.
  **pending = PendingDownload{path, total.value_or(0), 0};
  return path;
}

Result<ChunkProgress> append_chunk(DownloadSlot& slot, std::string_view data) {
  auto bytes = decode_chunk_base64(data);
  if (!bytes) return fail(bytes.error());
  auto pending = slot.lock();
  if (!pending) return fail(pending.error());
  if (!(*pending)->path) return fail(kNoDownloadInProgress);
  auto file = open_download_file(*(*pending)->path, O_WRONLY | O_APPEND);
  if (!file) return fail(file.error());
  // A failed write may leave part of the chunk in the file; received stays, so
  // the install's length check finds it out.
  if (auto written = write_all(*file, *bytes); !written) return fail(written.error());
  (*pending)->received += bytes->size();
  file->reset();
  return ChunkProgress{(*pending)->received, (*pending)->expected_total};
}

Result<std::string> update_begin(UpdateDownloadSlot& slot, std::string_view filename,
                                 std::optional<std::uint64_t> total) {
  return begin_download(slot, kUpdateFolder, filename, total);
}

Result<std::uint64_t> update_chunk(shell::AppHandle& app, UpdateDownloadSlot& slot, std::string_view data) {
  auto progress = append_chunk(slot, data);
  if (!progress) return fail(progress.error());
  (void)emit_update_progress(app,
                             UpdateProgress{progress->received, progress->expected_total,
                                            progress_percent(progress->received, progress->expected_total)});
  return progress->received;
}

Result<std::string> lumvar_begin(LumvarDownloadSlot& slot, std::string_view filename,
                                 std::optional<std::uint64_t> total) {
  return begin_download(slot, kLumvarFolder, filename, total);
}

Result<std::uint64_t> lumvar_chunk(LumvarDownloadSlot& slot, std::string_view data) {
  auto progress = append_chunk(slot, data);
  if (!progress) return fail(progress.error());
  return progress->received;
}

Status lumvar_cancel(LumvarDownloadSlot& slot) {
  auto pending = slot.lock();
  if (!pending) return fail(pending.error());
  if (auto path = std::exchange((*pending)->path, std::nullopt)) (void)remove_download_file(*path);
  (*pending)->expected_total = 0;
  (*pending)->received = 0;
  return {};
}

}  // namespace pelto::downloads
