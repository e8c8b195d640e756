#include <gtest/gtest.h>

#include "update/version_order.h"

using tv::update::is_newer_version;

TEST(UpdateVersionOrder, TableOfHeldAndCandidate) {
  struct Case {
    const char* held;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.27.0-build.58", "0.27.0-build.59", true},
      {"0.27.0-build.59", "0.27.0-build.58", false},
      {"0.27.0-build.58", "0.27.0", true},  // a release orders after its pre-releases
      {"0.27.0", "0.27.0-build.60", false},
      {"0.27.0-build.9", "0.27.0-build.10", true},  // numeric identifiers by value
      {"0.27.0-build.10", "0.27.0-build.9", false},
      {"0.27.0-build", "0.27.0-build.1", true},  // shorter list first
      {"0.27.0-1", "0.27.0-alpha", true},        // numeric before alphanumeric
      {"0.27.0-Beta", "0.27.0-alpha", true},     // ASCII order
      {"0.27.0", "0.27.0", false},
      {"0.9.9", "0.10.0", true},
      {"1.0.0", "0.99.99", false},
      // build metadata breaks ties only, none first
      {"0.27.0", "0.27.0+1", true},
      {"0.27.0+1", "0.27.0", false},
      {"0.27.0+2", "0.27.0+10", true},
      {"0.27.0+a", "0.27.0+b", true},
      {"0.27.0+b", "0.27.0+b", false},
      {"0.27.0+zzz", "0.27.1", true},  // precedence decides before build metadata
      {"0.27.0-build.58+exp.sha.5114f85", "0.27.0-build.58+exp.sha.5114f86", true},
      // not semantic versions: any byte difference
      {"1.2", "1.2", false},
      {"1.2", "1.3", true},
      {"1.3", "1.2", true},
      {"abc", "0.1.0", true},
      {"v1.0.0", "1.0.0", true},
      {"0.1.0", "0.1.0 ", true},
      {"01.0.0", "01.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.held, c.candidate), c.newer) << c.held << " -> " << c.candidate;
}
