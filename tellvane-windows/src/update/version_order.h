#pragma once
// The updater's version order: semantic-version precedence (tv::Version), then build
// metadata as a last tie-breaker, so two builds of one version still have an order.
#include <compare>
#include <string_view>

#include "shell/version.h"

namespace tv::update {

// Precedence, then build metadata: none orders first; identifiers left to right, numeric ones
// by value (then length) and before alphanumeric ones, alphanumeric by bytes, shorter first.
std::strong_ordering update_order(const Version& a, const Version& b);

// True when `candidate` should replace `held`: strictly later when both are semantic
// versions, otherwise when the texts differ in any byte.
bool is_newer_version(std::string_view held, std::string_view candidate);

}  // namespace tv::update
