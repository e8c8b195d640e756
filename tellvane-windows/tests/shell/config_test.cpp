/*
 * Fixes the built-in configuration value by value, so a change to one of these settings has to be
 * made here too. The Config tests read it through config(), main_window() and package_info(), and
 * change nothing. The Paths test hands its own variable lookup to data_dir and logs_dir, so its
 * results do not depend on the environment of the machine.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/paths.h"

namespace {

using namespace tv::config;

TEST(Config, IdentityAndPackage) {
  const Config& c = config();
  EXPECT_EQ(c.product_name, "Tellvane");
  EXPECT_EQ(c.main_binary_name, "Tellvane");
  EXPECT_EQ(c.version, "0.27.0-build.58");
  EXPECT_EQ(c.identifier, "com.quorvenhallet.tellvane");
  const PackageInfo& p = package_info();
  EXPECT_EQ(p.name, "Tellvane");
  EXPECT_EQ(version_text(), "0.27.0-build.58");
  // The version text is a valid semantic version that orders before its release.
  auto parsed = tv::Version::parse(kVersion);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->identical(p.version));
  // In semantic versioning a pre-release comes before the plain version with the same numbers, so
  // 0.27.0-build.58 is older than 0.27.0.
  EXPECT_LT(p.version, *tv::Version::parse("0.27.0"));
  EXPECT_TRUE(p.authors.empty());
  EXPECT_EQ(p.description, "Tellvane - transmissão de tela P2P");
  EXPECT_EQ(p.project_name, "tellvane-windows");
}

TEST(Config, MainWindow) {
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowConfig& w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "/");
  EXPECT_EQ(w.title, "Tellvane");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  // No upper limit is an absent value, not a zero, and the same goes for the position.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.data_directory.has_value());
  EXPECT_FALSE(w.proxy_url.has_value());
  // The two literals join into one string, and the space at the end of the first keeps the two
  // switches apart.
  EXPECT_EQ(w.additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--allow-loopback-in-peer-connection");
}

TEST(Config, SecurityAndBundle) {
  const Config& c = config();
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.inject_host_api);
  EXPECT_EQ(c.bundle.icons.size(), 6u);
  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle.icons.back(), "icons/icon.ico");
  EXPECT_EQ(c.bundle.icon_group_id, 32512u);
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"../../tellvane-sfu/dist/tellvane-sfu"});
  EXPECT_FALSE(c.bundle.fixed_webview_runtime.has_value());
  EXPECT_EQ(c.build.frontend_dist, "../../tellvane-frontend/dist/windows");
}

TEST(Config, PluginSettings) {
  const auto& plugins = config().plugins;
  // Exactly two entries, in this order, with the scheme, the feed, the key and the mode.
  std::string expected = std::string(R"({"deep-link":{"desktop":{"schemes":["tellvane"]}},)") +
                         R"("updater":{"endpoints":[")" + stable_feed_url() + R"("],"pubkey":")" +
                         std::string(kUpdaterPubkey) + R"(","windows":{"installMode":"passive"}}})";
  // Comparing the dumped text also catches an extra entry or a changed order, which lookups by
  // name would miss.
  EXPECT_EQ(plugins.dump(), expected);
  // The expected text above is built from the same feed and key values, so it cannot notice a
  // wrong one. The lengths and the fixed start and end check them independently.
  EXPECT_EQ(stable_feed_url().size(), 62u);
  EXPECT_EQ(stable_feed_url().rfind("https://", 0), 0u);
  EXPECT_TRUE(stable_feed_url().ends_with("/stable/latest.json"));
  EXPECT_EQ(kUpdaterPubkey.size(), 152u);
}

TEST(Paths, DataAndLogsFolders) {
  // The returned lambda holds its own copy of the map, so it stays valid after the braced argument
  // is gone. A missing name gives nullopt, while a name set to "" gives an empty string; the cases
  // below need both.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* name) -> std::optional<std::string> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // With both variables set, an absolute XDG_DATA_HOME wins over HOME.
  auto d = tv::config::data_dir(env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->string(), "/x/data/com.quorvenhallet.tellvane");
  // Without XDG_DATA_HOME the folder falls back to .local/share under HOME.
  d = tv::config::data_dir(env({{"HOME", "/home/u"}}));
  EXPECT_EQ(d->string(), "/home/u/.local/share/com.quorvenhallet.tellvane");
  // A relative or empty XDG_DATA_HOME is ignored.
  d = tv::config::data_dir(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}));
  EXPECT_EQ(d->string(), "/home/u/.local/share/com.quorvenhallet.tellvane");
  d = tv::config::data_dir(env({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}));
  EXPECT_EQ(d->string(), "/home/u/.local/share/com.quorvenhallet.tellvane");
  // HOME is left out on purpose: an absolute XDG_DATA_HOME is enough, and the logs sit inside the
  // data folder.
  auto l = tv::config::logs_dir(env({{"XDG_DATA_HOME", "/x/data"}}));
  EXPECT_EQ(l->string(), "/x/data/com.quorvenhallet.tellvane/logs");
}

}  // namespace
