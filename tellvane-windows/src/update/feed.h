#pragma once
// The feed document of a release channel (format: FEED.md).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tv::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform = kPlatform);

}  // namespace tv::update
