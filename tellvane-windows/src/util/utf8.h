#pragma once
// UTF-8 repair for text that comes from outside (files, child processes, the page).
#include <string>
#include <string_view>

namespace tv {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid subpart
// (a lead byte with the valid part of its sequence, or one stray byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tv
