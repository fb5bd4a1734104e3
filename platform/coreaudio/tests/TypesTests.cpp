// Tests of the audio server's value types.
#include "platform/coreaudio/Types.h"

#include <gtest/gtest.h>

namespace platform::coreaudio {
namespace {

TEST(Types, FourCharCodesPackBigEndianAndPrint) {
  // The first character lands in the highest byte: 'l', 'i', 'v', 'n' are 6C 69 76 6E, which read
  // as one number give 1818850926.
  EXPECT_EQ(fourCC("livn"), 1818850926u);
  EXPECT_EQ(fourCC("nsrt"), 1853059700u);
  EXPECT_EQ(fourCC("slay"), 1936482681u);
  EXPECT_EQ(fourCCString(fourCC("dev#")), "dev#");
  // A value whose bytes are not printable characters comes out as a decimal number.
  EXPECT_EQ(fourCCString(1), "1");
  EXPECT_EQ(kAudioHardwareBadObjectError, 560947818);
}

TEST(Types, FloatFormatsAndBufferListSizes) {
  const auto mono = makeFloatFormat(44100, 1, false);
  EXPECT_EQ(mono.mBytesPerFrame, 4u);
  EXPECT_TRUE(mono.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  const auto stereo = makeFloatFormat(48000, 2, true);
  // Interleaved frames hold both channels, 2 * 4 bytes.
  EXPECT_EQ(stereo.mBytesPerFrame, 8u);
  EXPECT_EQ(stereo.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  // The header takes 8 bytes with padding and each buffer 16, so two buffers need 8 + 2 * 16 = 40.
  EXPECT_EQ(audioBufferListSize(0), 8u);
  EXPECT_EQ(audioBufferListSize(2), 40u);
}

}  // namespace
}  // namespace platform::coreaudio
