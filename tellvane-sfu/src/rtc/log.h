#pragma once
// The transport's own error reports: one whole line each, on standard error unless redirected.
#include <functional>
#include <string_view>

namespace tv::rtc {

void log(std::string_view message);
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace tv::rtc
