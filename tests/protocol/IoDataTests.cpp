#include "tests/protocol/WireFixture.h"

#include <limits>

namespace
{

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

TEST(IoData, WritesLittleEndianAcrossTheEndOfItsFirstBuffer)
{
    NimoIoData packet(Pattern(63));
    packet.WriteUInt16(0xA1B2);
    packet.WriteUInt32(0x11223344);
    packet.Append(nullptr, 0);
    packet.WriteUInt8(0x55);
    packet.AppendVector(Pattern(500));

    EXPECT_EQ(packet.CopyRange(0, kHuge),
              (Pattern(63) + Bytes{0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11, 0x55} + Pattern(500)));
    EXPECT_EQ(packet.ReadUInt32(65), 0x11223344U);
}

TEST(IoData, ReadsEndAtItsSizeNotAtItsBuffer)
{
    const NimoIoData packet(Pattern(63));
    EXPECT_EQ(packet.ReadUInt32(59), 0x3E3D3C3BU);
    EXPECT_EQ(ThrownCode([&] { packet.ReadUInt32(60); }), kMalformed);
    EXPECT_EQ(ThrownCode([&] { packet.ReadUInt16(62); }), kMalformed);
    EXPECT_EQ(ThrownCode([&] { packet.ReadUInt8(63); }), kMalformed);
    EXPECT_EQ(ThrownCode([&] { packet.ReadUInt32(kHuge - 1); }), kMalformed);
}

TEST(IoData, RangesAreCutAtItsEnd)
{
    const NimoIoData packet(Pattern(16));
    EXPECT_EQ(packet.CopyRange(2, 2), (Bytes{2, 3}));
    EXPECT_EQ(packet.CopyRange(10, 20), (Bytes{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(packet.CopyRange(15, kHuge), Bytes{15});
    EXPECT_EQ(packet.CopyRange(16, 1), Bytes{});
    EXPECT_EQ(packet.CopyRange(kHuge, 2), Bytes{});
    EXPECT_EQ(packet.GetRemainingSize(17), 0U);
}

TEST(IoData, PrintsItsContent)
{
    EXPECT_EQ(NimoIoData(Bytes{0x01, 0x02, 0xAB}).ToString(), L"IoData: Size: 3 Data(hex): '0102AB'");
}

} // namespace
