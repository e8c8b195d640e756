#pragma once
// Plain records shared by the updater's pieces.
#include <optional>
#include <string>

namespace tv::update {

// A newer release named by the feed. Moved, not shared, between check, download and install.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;              // installer address for this platform
  std::string signature;        // Base64 of the installer's minisign signature file
  std::string current_version;  // the version that was running when it was found
};

struct DownloadedUpdate {
  AvailableUpdate update;
  std::string bytes;  // the whole installer, already verified against its signature
};

}  // namespace tv::update
