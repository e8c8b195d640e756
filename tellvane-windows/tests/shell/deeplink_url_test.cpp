// The URL subset against Node's URL as the oracle, and the deep-link rule of a command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/deep_link.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using tv::deep_link::parse_url;

const std::vector<std::string> kInputs = {
    "tellvane://convite/AB12CD34EF",
    "TELLVANE://convite/AB12CD34EF",
    "  tellvane://convite/AB12CD34EF \n",
    "tell\tvane://con\nvite/AB12",
    "tellvane://Convite/AB 12?x=a b#f g",
    "tellvane://convite/a/./b/../c",
    "tellvane://convite/a/%2e%2E/c/.",
    "tellvane://convite/..",
    "tellvane://convite/a/..",
    "tellvane://convite/a/../..",
    "tellvane:/..",
    "tellvane:/a/..",
    "tellvane://convite",
    "tellvane://convite/",
    "tellvane:///x",
    "tellvane:",
    "tellvane:opaque path?q#f",
    "tellvane:/a/b",
    "tellvane:/.//a",
    "tellvane:/a/..//b",
    "tellvane://u:p@convite:0080/x",
    "tellvane://u@v@convite/x",
    "tellvane://convite:65535/x",
    "tellvane://convite:65536/x",
    "tellvane://convite:8a/x",
    "tellvane://con vite/x",
    "tellvane://con<vite/x",
    "tellvane://con%20vite/x",
    "tellvane://:80/x",
    "tellvane://@host/x",
    "tellvane://user@/x",
    "tellvane://convite/\xc3\xa9\xe2\x82\xac",
    "tellvane://h\xc3\xa9st/x",
    "tellvane://convite/{a}`b`\"c\"<d>",
    "tellvane://convite/x?{'a'}`\"#<`>\"",
    "tellvane://convite/a\\b",
    "tellvane://convite/%zz%",
    "x-y+z.w:stuff",
    "1tellvane://x",
    "tellvane//x",
    "://x",
    "https://example.com/",
    "HTTP://example.com",
    "mailto:a@b",
};

// Node parses the whole list in one run, and its answers are compared by index with those of
// parse_url. Without Node the test is skipped, not failed.
TEST(DeepLinkUrl, MatchesNodeUrl) {
  std::string node = tv::test::find_program("node");
  if (node.empty()) GTEST_SKIP() << "node missing";
  tv::test::TempDir dir("tv-url");
  // dump() throws on text that is not valid UTF-8, so new inputs must be valid; the escaped bytes
  // above are.
  nlohmann::json in = kInputs;
  tv::test::write_file(dir / "in.json", in.dump());
  // The script gives null for an address Node refuses, else the scheme without its colon and the
  // normalized address.
  tv::test::write_file(dir / "oracle.js",
                       "const xs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
                       "console.log(JSON.stringify(xs.map((x) => { try { const u = new URL(x);"
                       " return [u.protocol.slice(0, -1), u.href]; } catch { return null; } })));\n");
  tv::test::Process p({node, (dir / "oracle.js").string(), (dir / "in.json").string()});
  p.close_stdin();
  // JSON escapes line breaks inside strings, so the whole answer is one line and a single read
  // takes it.
  auto line = p.read_stdout_line(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  auto want = nlohmann::json::parse(*line);
  // A different length would pair inputs with the wrong answers.
  ASSERT_EQ(want.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    auto got = parse_url(kInputs[i]);
    if (want[i].is_null()) {
      // Special schemes give only their scheme here, whatever the rest.
      EXPECT_TRUE(!got || got->special) << kInputs[i] << " -> " << (got ? got->href : "");
      continue;
    }
    ASSERT_TRUE(got) << kInputs[i];
    EXPECT_EQ(got->scheme, want[i][0].get<std::string>()) << kInputs[i];
    // For special schemes such as https only the scheme is compared, since href is not held to
    // Node's there.
    if (!got->special) {
      EXPECT_EQ(got->href, want[i][1].get<std::string>()) << kInputs[i];
    }
  }
}

TEST(DeepLinkUrl, CommandLineRule) {
  const std::vector<std::string> schemes = {"tellvane"};
  using tv::deep_link::deep_link_of;
  EXPECT_EQ(deep_link_of({"/app", "tellvane://convite/AB12CD34EF"}, schemes), "tellvane://convite/AB12CD34EF");
  EXPECT_EQ(deep_link_of({"/app", "TellVane://convite/X"}, schemes), "tellvane://convite/X");
  EXPECT_FALSE(deep_link_of({"/app"}, schemes));
  EXPECT_FALSE(deep_link_of({"/app", "tellvane://convite/X", "--more"}, schemes));
  EXPECT_FALSE(deep_link_of({"/app", "https://tellvane.example/convite/X"}, schemes));
  EXPECT_FALSE(deep_link_of({"/app", "not a url"}, schemes));
  EXPECT_FALSE(deep_link_of({"/app", "tellvane://bad host/X"}, schemes));
}

}  // namespace
