/*
 * Tests how version text is parsed, ordered and written back. The helper V turns text into a
 * Version and reports text that does not parse, so the ordering tests can work on plain strings.
 * One ascending table serves twice: its positions give the expected order, and its entries must
 * pass is_valid_semver.
 */
#include "shell/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Text that does not parse fails the test by name but goes on with a default Version, so later
// failures in the same test may only follow from it.
tv::Version V(const char* s) {
  auto v = tv::Version::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(tv::Version{});
}

// Each entry orders strictly before the next.
const std::vector<const char*> kAscending = {
    "0.0.1",
    "0.9.99",
    "0.26.9",
    "0.27.0-alpha",
    "0.27.0-build",
    "0.27.0-build.9",
    "0.27.0-build.10",
    "0.27.0-build.58",
    "0.27.0-build.58.1",
    "0.27.0-build.59",
    "0.27.0-build.x",
    "0.27.0-rc.1",
    "0.27.0",
    "0.27.1",
    "0.28.0",
    "1.0.0-alpha",
    "1.0.0-alpha.1",
    "1.0.0-alpha.beta",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0",
    "2.0.0",
    "10.0.0",
    "18446744073709551615.0.0",
};

TEST(VersionOrder, PackageVersionOrdersBeforeItsRelease) {
  EXPECT_LT(V("0.27.0-build.58"), V("0.27.0"));
  EXPECT_GT(V("0.27.0"), V("0.27.0-build.58"));
  EXPECT_LT(V("0.27.0-build.58"), V("0.27.0-build.59"));
  EXPECT_GT(V("0.27.0-build.58"), V("0.26.99"));
}

// Pre-release numbers compare as numbers, so build.9 comes before build.10; numbers come before
// words, and a longer list after its own beginning, as with build.58 and build.58.1.
TEST(VersionOrder, AscendingTableIsStrictAndTotal) {
  // Every pair, both ways: the order agrees with the table's positions.
  for (size_t i = 0; i < kAscending.size(); ++i) {
    for (size_t j = 0; j < kAscending.size(); ++j) {
      auto a = V(kAscending[i]), b = V(kAscending[j]);
      EXPECT_EQ((a <=> b) < 0, i < j) << kAscending[i] << " vs " << kAscending[j];
      EXPECT_EQ(a == b, i == j) << kAscending[i] << " vs " << kAscending[j];
    }
  }
}

TEST(VersionOrder, BuildMetadataDoesNotCount) {
  EXPECT_EQ(V("1.0.0+a"), V("1.0.0+b"));
  EXPECT_EQ(V("1.0.0+a"), V("1.0.0"));
  EXPECT_LT(V("1.0.0-rc.1+zzz"), V("1.0.0+aaa"));
  // Equality ignores the metadata, while identical takes it into account.
  EXPECT_FALSE(V("1.0.0+a").identical(V("1.0.0+b")));
  EXPECT_TRUE(V("1.0.0-x+a").identical(V("1.0.0-x+a")));
}

TEST(VersionParse, RoundTripsAndFields) {
  auto v = V("0.27.0-build.58");
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 27u);
  EXPECT_EQ(v.patch, 0u);
  EXPECT_EQ(v.pre_text(), "build.58");
  EXPECT_EQ(v.to_string(), "0.27.0-build.58");
  // Zeros and dashes have to survive unchanged, including the 001 in metadata.
  for (const char* s :
       {"1.2.3", "1.2.3-rc.1+sha.5114f85", "1.0.0+20130313144700", "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0-alpha+001"})
    EXPECT_EQ(V(s).to_string(), s);
}

TEST(VersionParse, RejectsMalformedText) {
  for (const char* s :
       {"",       "1",      "1.2",      "1.2.3.4",    "01.2.3",   "1.02.3",    "1.2.03",
        "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a.", "1.2.3-é",   "v1.2.3",
        " 1.2.3", "1.2.3 ", "1.2.-3",   "1.2.x",      "-1.2.3",   "1.2.3+a+b", "18446744073709551616.0.0",
        "1..3"}) {
    EXPECT_FALSE(tv::Version::parse(s).has_value()) << '"' << s << '"';
    // This number is 2 to the 64th, one more than a field can hold. Its shape is right, so only
    // parse is required to refuse it.
    if (std::string_view(s) != "18446744073709551616.0.0") {
      EXPECT_FALSE(tv::is_valid_semver(s)) << '"' << s << '"';
    }
  }
  for (const char* s : kAscending) EXPECT_TRUE(tv::is_valid_semver(s)) << s;
  // Checked while compiling, so is_valid_semver has to stay usable in constant expressions.
  static_assert(tv::is_valid_semver("0.27.0-build.58"));
  static_assert(!tv::is_valid_semver("0.27"));
  // Leading zeros are allowed in build metadata.
  EXPECT_TRUE(tv::Version::parse("1.2.3+001").has_value());
}

}  // namespace
