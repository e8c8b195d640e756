#pragma once
// The sidecar's log: bare lines on standard error, no date or time, each written whole in one
// call so concurrent lines never mix.
#include <functional>
#include <string_view>

namespace tv::sfu {

void Log(std::string_view message);

// The last line before the process ends: waits at most 200 ms for a line in progress (a
// host that stopped reading standard error must not hold the exit up).
void LogBeforeExit(std::string_view message);

// Tests capture the log; an empty sink restores standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace tv::sfu
