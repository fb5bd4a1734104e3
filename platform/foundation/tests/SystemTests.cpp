// Tests of the process and system facts.
#include "platform/foundation/System.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unistd.h>

namespace pf = platform::foundation;

TEST(System, UUIDTextIsCanonicalUpperCaseVersion4AndUnique) {
  const std::regex canonical(
      "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto text = pf::randomUUIDString();
    ASSERT_TRUE(std::regex_match(text, canonical)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(System, ProcessFacts) {
  EXPECT_EQ(pf::processIdentifier(), static_cast<int>(::getpid()));
  const auto page = pf::pageSize();
  EXPECT_GE(page, 4096u);
  EXPECT_EQ(page & (page - 1), 0u) << "a power of two";
}
