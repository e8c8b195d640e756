/*
 * Lets only plain http and https addresses through to an opener that starts the browser.
 * open_external() runs check_external_address() before calling the opener, so a refused address
 * never reaches it; a refusal or a failed start is logged and returned to the caller. The opener
 * is passed in as a function, and system_url_opener() supplies the platform's one.
 */
#include "shell/external_link.h"

#include "platform/url_opener.h"
#include "shell/log.h"

namespace tv::shell {

namespace {

constexpr std::string_view kTarget = "tellvane_windows::link";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> check_external_address(std::string_view url) {
  size_t rest = 0;
  if (starts_with_nocase(url, "https://")) rest = 8;
  else if (starts_with_nocase(url, "http://")) rest = 7;
  else return err("endereço recusado: só http e https");
  if (url.size() > kExternalAddressMax) return err("endereço inválido");
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return err("endereço inválido");
  // A host must follow the "//".
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return err("endereço inválido");
  return {};
}

UrlOpener system_url_opener() {
  return [](const std::string& url) { return platform::start_url_opener(platform::url_opener_program(), url); };
}

Result<void> open_external(const std::string& url, const UrlOpener& opener) {
  if (auto ok = check_external_address(url); !ok) {
    tv::log::warn(kTarget, "Link recusado: " + ok.error());
    return ok;
  }
  auto started = opener(url);
  if (!started) {
    tv::log::warn(kTarget, "Falha ao abrir o link no navegador: " + started.error());
    return started;
  }
  tv::log::info(kTarget, "Link aberto no navegador padrão");
  return {};
}

}  // namespace tv::shell
