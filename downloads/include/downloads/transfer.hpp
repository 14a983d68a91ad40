#pragma once
// Chunked transfer: the page announces a download (begin), sends its bytes as
// base64 chunks that the shell appends to a file of its own, and may give it up
// (cancel). The update slot reports each chunk to every page as an event.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/slots.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"

namespace pelto::downloads {

inline constexpr const char* kBadInstallerName = "bad installer name";
inline constexpr const char* kUnsupportedInstallerKind = "unsupported installer kind";
inline constexpr const char* kBadBase64 = "bad base64";
inline constexpr const char* kNoDownloadInProgress = "no download in progress";
inline constexpr std::size_t kMaxInstallerNameLength = 128;
inline constexpr std::string_view kUpdateProgressEvent = "pelto://update-progress";

// The page's file name reduced to its last path element's letters, digits, "-",
// "." and "_", without leading or trailing dots. It must end (in any case) with
// ".exe", ".msi", ".appimage" or ".deb".
Result<std::string> sanitize_installer_name(std::string_view name);

// Standard base64 in one pass: tab, line feed, carriage return and space are
// skipped, the first "=" ends the data, fewer than 8 bits left over are dropped.
// Any other byte fails the chunk with "bad base64".
Result<std::vector<std::uint8_t>> decode_chunk_base64(std::string_view text);

// -1 without a total, else received / total in percent, rounded half away from
// zero and at most 100.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

// {"received":…,"total":…,"percent":…}, members in this order.
nlohmann::ordered_json to_json(const UpdateProgress& progress);

// Emits "pelto://update-progress" to every listening page of every window.
Status emit_update_progress(shell::AppHandle& app, const UpdateProgress& progress);

// Begin: creates the file `filename` empty in the folder `folder_name` of the
// temporary folder (an earlier file of that name is replaced, not emptied), then
// makes it the slot's download. The full path.
Result<std::string> begin_download(DownloadSlot& slot, std::string_view folder_name,
                                   std::string_view filename, std::optional<std::uint64_t> total);

struct ChunkProgress {
  std::uint64_t received = 0;
  std::uint64_t expected_total = 0;
};

// Chunk: decodes data and appends it to the slot's file, holding the slot's lock
// across the open, the write and the close.
Result<ChunkProgress> append_chunk(DownloadSlot& slot, std::string_view data);

// The commands (the dispatcher reads their inputs).
Result<std::string> update_begin(UpdateDownloadSlot& slot, std::string_view filename,
                                 std::optional<std::uint64_t> total);
// The event goes out once the slot's lock is released; its failure is ignored.
Result<std::uint64_t> update_chunk(shell::AppHandle& app, UpdateDownloadSlot& slot, std::string_view data);
Result<std::string> lumvar_begin(LumvarDownloadSlot& slot, std::string_view filename,
                                 std::optional<std::uint64_t> total);
Result<std::uint64_t> lumvar_chunk(LumvarDownloadSlot& slot, std::string_view data);
// Empties the catalogue slot and deletes its file (a failure to delete is ignored).
Status lumvar_cancel(LumvarDownloadSlot& slot);

}  // namespace pelto::downloads
