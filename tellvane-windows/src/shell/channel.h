#pragma once
// The release channel: `stable` (default) or `beta`, saved in <data dir>/channel.json, read
// once at start and fixed for the life of the process.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace tv {

enum class Channel : std::uint8_t { Stable = 0, Beta = 1 };

// "stable" or "beta".
std::string_view to_string(Channel channel);
// Exact, case-sensitive: "stable" or "beta"; nullopt for anything else.
std::optional<Channel> parse_channel(std::string_view text);

// The exact bytes of channel.json: {"channel":"stable"} (20) or {"channel":"beta"} (18).
std::string_view channel_file_bytes(Channel channel);
// The channel a channel.json holds: one JSON object (UTF-8, no BOM, at most
// kMaxChannelFileBytes), nothing but white space after it, exactly one `channel` key with
// "stable" or "beta"; other keys ignored. nullopt when the document is not valid.
inline constexpr std::size_t kMaxChannelFileBytes = 64 * 1024;
std::optional<Channel> parse_channel_file(std::string_view bytes);

// <data_dir>/channel.json; nullopt when the data folder is unknown.
std::optional<std::filesystem::path> channel_file_path(const std::optional<std::filesystem::path>& data_dir);
// Reads the saved channel; every fault (no folder, no file, unreadable, not UTF-8, invalid)
// gives Stable. Never fails, never logs, never writes. The first call also fixes the channel in
// force that get_channel() returns.
Channel load_channel(const std::optional<std::filesystem::path>& data_dir);
// Same, resolving the application data folder.
Channel load_channel();
// The channel in force: the result of the first load_channel() (Stable before it).
Channel get_channel();

// Writes channel.json (creating the data folder and its parents) through a temporary file in
// the same folder and a rename, so a crash mid-write leaves the old file whole. Errors are the
// platform's texts ("... (os error N)"). An existing read-only channel.json is refused with the
// access-denied text, as on the platform the host was designed for. Does not log or restart.
Result<void> save_channel(const std::filesystem::path& data_dir, Channel channel);
// Same, resolving the data folder; "pasta de dados do app indisponível" when it cannot be.
Result<void> save_channel(Channel channel);

}  // namespace tv
