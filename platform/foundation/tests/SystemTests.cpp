// Tests of the process and system facts.
#include "platform/foundation/System.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

// Once large blocks are mapped apart, a freed 8 MB block leaves nothing resident, the second and
// third time too: without it the allocator raises its threshold past 8 MB when the first is
// freed, and the later ones come from its heap and stay resident after they are freed.
TEST(System, LargeBlocksMappedApartGoBackWhenFreed) {
  ASSERT_TRUE(pf::mapLargeAllocationsApart(128 * 1024));
  EXPECT_FALSE(pf::mapLargeAllocationsApart(0));
  constexpr std::size_t kBlock = 8 << 20;
  const auto before = pf::residentBytes();
  ASSERT_GT(before, 0u);
  for (int round = 1; round <= 3; ++round) {
    auto* block = static_cast<volatile char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    for (std::size_t k = 0; k < kBlock; k += 4096) block[k] = 1;
    EXPECT_GE(pf::residentBytes(), before + kBlock / 2) << "round " << round;
    std::free(const_cast<char*>(block));
    EXPECT_LT(pf::residentBytes(), before + kBlock / 4) << "round " << round;
  }
}
