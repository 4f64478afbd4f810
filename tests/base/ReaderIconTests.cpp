/*
 * Compresses sample icons and checks each result by unpacking it with zlib, then checks that an
 * empty icon is refused.
 */
#include "base/ReaderIcon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

namespace
{

TEST(ReaderIcon, TheOutputIsOneWholeStreamAtTheDefaultLevel)
{
    Bytes noise(70'000);
    std::ranges::generate(noise, [random = std::minstd_rand()]() mutable { return static_cast<BYTE>(random() >> 8); });

    // One vector serves all three icons, so what the long noise result left behind must not
    // survive in the shorter ones.
    Bytes compressed;
    for (const Bytes& icon : {noise, Bytes(10'000, 0x55), Bytes{0x42}})
    {
        ASSERT_EQ(CompressReaderIcon(icon, compressed), 0);
        EXPECT_EQ(Bytes(compressed.begin(), compressed.begin() + 2), (Bytes{0x78, 0x9C}));

        Bytes restored(icon.size());
        auto restoredSize = static_cast<uLongf>(restored.size());
        auto used = static_cast<uLong>(compressed.size());
        ASSERT_EQ(uncompress2(restored.data(), &restoredSize, compressed.data(), &used), Z_OK);
        EXPECT_EQ(restored, icon);
        // uncompress2 reports how much input it consumed, so bytes after the end of the stream
        // would show here.
        EXPECT_EQ(used, compressed.size());
    }
}

TEST(ReaderIcon, AnEmptyOneIsRefusedAndLeavesTheOutputAlone)
{
    Bytes compressed = {1, 2};
    EXPECT_EQ(CompressReaderIcon({}, compressed), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(compressed, (Bytes{1, 2}));
}

} // namespace
