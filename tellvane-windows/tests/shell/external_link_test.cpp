// Which addresses may leave for the system's browser, and what is logged of them.
#include <gtest/gtest.h>

#include "shell/external_link.h"
#include "support/log_capture.h"

using namespace tv;

TEST(ExternalLink, OnlyWebAddressesWithAHostPass) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://example.com/docs?page=2#intro", ""},
      {"http://example.com", ""},
      {"HTTPS://EXAMPLE.COM/A", ""},
      {"https://xn--nxasmq6b.example/%C3%A7?q=$(touch%20x);a|b&c='d'", ""},
      {"javascript:alert(1)", "endereço recusado: só http e https"},
      {"JAVASCRIPT://example.com/%0Aalert(1)", "endereço recusado: só http e https"},
      {"file:///etc/passwd", "endereço recusado: só http e https"},
      {"tellvane://convite/AB12CD34EF", "endereço recusado: só http e https"},
      {"ftp://example.com/", "endereço recusado: só http e https"},
      {"-https://example.com", "endereço recusado: só http e https"},
      {"", "endereço recusado: só http e https"},
      {"https:", "endereço recusado: só http e https"},
      {"https://", "endereço inválido"},
      {"https:///etc/passwd", "endereço inválido"},
      {"https://?q", "endereço inválido"},
      {"https://example.com/a b", "endereço inválido"},
      {"https://example.com/\n--new-window", "endereço inválido"},
      {"https://exämple.com/", "endereço inválido"},
      {"https://example.com/" + std::string(shell::kExternalAddressMax, 'a'), "endereço inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = shell::check_external_address(c.url);
    EXPECT_EQ(r.ok(), c.error.empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(shell::check_external_address("https://a/" + std::string(shell::kExternalAddressMax - 10, 'a')).ok());
}

TEST(ExternalLink, TheOpenerGetsTheAddressAndTheLogDoesNot) {
  test::LogCapture log("tv-link-log");
  std::vector<std::string> got;
  auto opener = [&](const std::string& url) -> Result<void> {
    got.push_back(url);
    return {};
  };
  EXPECT_TRUE(shell::open_external("https://example.com/secret-path?token=abc", opener).ok());
  EXPECT_FALSE(shell::open_external("file:///etc/passwd", opener).ok());
  // The opener's own error comes back to the caller unchanged.
  auto failing = shell::open_external("https://example.com/", [](const std::string&) -> Result<void> {
    return err("xdg-open: Permission denied (os error 13)");
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), "xdg-open: Permission denied (os error 13)");
  // Only the first address is here: the file: one was refused before the opener was called, and
  // the failing call used another opener.
  EXPECT_EQ(got, std::vector<std::string>{"https://example.com/secret-path?token=abc"});
  // The log is shut down before its text is read, so the counts and the absence checks see the
  // finished log.
  tv::log::shutdown();
  auto text = log.text();
  EXPECT_EQ(log.count("Link aberto no navegador padrão"), 1u) << text;
  EXPECT_EQ(log.count("Link recusado: endereço recusado: só http e https"), 1u) << text;
  EXPECT_EQ(log.count("Falha ao abrir o link no navegador: xdg-open: Permission denied (os error 13)"), 1u) << text;
  // The log may tell the outcome and the reason, but no part of the address, accepted or refused.
  EXPECT_EQ(text.find("secret-path"), std::string::npos);
  EXPECT_EQ(text.find("/etc/passwd"), std::string::npos);
}
