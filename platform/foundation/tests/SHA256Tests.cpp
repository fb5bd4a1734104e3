// Tests of SHA-256 digests.
#include "platform/foundation/SHA256.h"

#include "platform/foundation/Files.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pf = platform::foundation;

// Compares SHA-256 digests with known values, then checks that hashing in pieces, from a file or
// over raw bytes agrees with hashing one string.
TEST(SHA256, KnownVectors) {
  // The 56-byte input leaves no room for padding and length in its 64-byte block, so a second one
  // is needed; the million bytes fill exactly 15625 blocks.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : vectors) EXPECT_EQ(pf::sha256Hex(input), digest);
}

TEST(SHA256, IncrementalAndFileDigestsMatchOneShot) {
  testsupport::TempDir dir;
  const std::string content(200000, 'q');
  pf::files::writeAtomically(dir / "f", content);

  pf::SHA256 hasher;
  // Four bytes first, so the file's data starts in the middle of a 64-byte block.
  hasher.update("name");
  hasher.updateWithFile(dir / "f");
  EXPECT_EQ(hasher.finalizeHex(), pf::sha256Hex("name" + content));
  EXPECT_EQ(pf::sha256HexOfFile(dir / "f"), pf::sha256Hex(content));
  EXPECT_THROW(pf::sha256HexOfFile(dir / "missing"), pf::FileError);
  const auto raw = pf::sha256(std::as_bytes(std::span(content)));
  EXPECT_EQ(pf::hexString(raw), pf::sha256Hex(content));
}
