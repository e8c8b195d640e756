#pragma once
// Web addresses that leave the app for the system's default browser: a chat link the page
// hands over, or the address of a window the page tried to open.
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tv::shell {

inline constexpr size_t kExternalAddressMax = 8192;

// An address the browser may get: http or https (any case), "//" and a host, printable ASCII
// only (the page sends addresses as the URL parser writes them), at most kExternalAddressMax
// bytes. Anything else: "endereço recusado: só http e https" for another scheme,
// "endereço inválido" otherwise.
Result<void> check_external_address(std::string_view url);

// Starts the opener of web addresses with one address.
using UrlOpener = std::function<Result<void>(const std::string& url)>;
// The platform's opener (the desktop's default browser).
UrlOpener system_url_opener();

// Checks `url` and hands it to `opener`; logged without the address.
Result<void> open_external(const std::string& url, const UrlOpener& opener);

}  // namespace tv::shell
