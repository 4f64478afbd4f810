#include "tests/protocol/WireFixture.h"

#include <algorithm>
#include <functional>
#include <sstream>

namespace
{

using testing::ElementsAre;

// Joins the packets as a server would, checking each header, and returns the message without its own header.
Bytes Join(const std::vector<Bytes>& packets, std::uint8_t command, std::uint8_t firstFlags, std::size_t limit)
{
    Bytes joined;
    for (const Bytes& packet : packets)
    {
        const bool first = &packet == &packets.front();
        const bool last = &packet == &packets.back();
        EXPECT_GT(packet.size(), 4U);
        EXPECT_LE(packet.size(), limit);
        EXPECT_TRUE(!first || last || packet.size() == limit);
        EXPECT_EQ(static_cast<std::size_t>(packet[0] + 256 * packet[1]), packet.size());
        EXPECT_EQ(packet[2], command);
        EXPECT_EQ(packet[3], (first ? firstFlags : 0) | (last ? 0 : 0x02));
        joined.insert(joined.end(), packet.begin() + 4, packet.end());
    }
    return joined;
}

template <class... Pieces>
std::string Concat(const Pieces&... pieces)
{
    std::ostringstream text;
    (text << ... << pieces);
    return text.str();
}

class Splitting : public WireFixture
{
protected:
    // The fields that precede data of the given size, of which the first packet has room for so much.
    using Fields = std::function<std::string(std::size_t size, std::size_t inFirstPacket)>;

    // Tries every data size near the ends of the first three packets.
    template <class Buffer>
    void Sweep(const MsgSCardC2H& message, Buffer& field, std::uint8_t command, std::size_t headSize,
               const Fields& fields)
    {
        for (const std::size_t limit : {64, 2043})
        {
            const std::size_t room = limit - headSize - Shift();
            for (const std::size_t boundary : {room, room + limit - 4, room + 2 * (limit - 4)})
            {
                for (std::size_t size = boundary - 6; size <= boundary + 10; ++size)
                {
                    SCOPED_TRACE(Concat("limit ", limit, ", size ", size));
                    const Bytes data = Pattern(size);
                    field.assign(data.begin(), data.end());
                    const std::vector<Bytes> packets = WriteAll(message, limit);
                    const Bytes head = Packet(command, fields(size, std::min(size, room)));
                    ASSERT_EQ(packets.size() == 1, size <= room);
                    ASSERT_EQ(Join(packets, command, head[3], limit), Bytes(head.begin() + 4, head.end()) + data);
                }
            }
        }
    }
};

IN_BOTH_HEADER_MODES(Splitting);

TEST_P(Splitting, PcscResponsesJoinToTheOriginal)
{
    const auto control = Answer<MsgSCardControlRsp>();
    Sweep(*control, control->OutBuffer, 0x9D, 16,
          [](auto size, auto first) { return Concat("##0 @16 #", first, " ##", size); });

    const auto transmit = Answer<MsgSCardTransmitRsp>();
    transmit->RecvPciBuffer = Layout("##2 ##8");
    Sweep(*transmit, transmit->RecvBuffer, 0x9C, 28,
          [](auto size, auto first) { return Concat("##0 @20 #8 @28 #", first, " ##", size, " ##2 ##8"); });

    const auto icon = Answer<MsgSCardGetReaderIconRsp>();
    icon->CompressorType = 2;
    icon->UncompressedSize = 9000;
    Sweep(*icon, icon->IconBuffer, 0xA2, 24,
          [](auto size, auto first) { return Concat("##0 ##2 @24 #", first, " ##", size, " ##9000"); });
}

TEST_P(Splitting, CryptoResponsesJoinToTheOriginal)
{
    const auto sign = Answer<MsgSCardCryptSignHashRsp>();
    Sweep(*sign, sign->Signature, 0xA6, 12, [](auto size, auto) { return Concat("##0 @12 #", size); });

    const auto decrypt = Answer<MsgSCardCryptDecryptKeyRsp>();
    Sweep(*decrypt, decrypt->DecryptedData, 0xA7, 12, [](auto size, auto) { return Concat("##0 @12 #", size); });

    const auto derive = Answer<MsgSCardCryptDeriveKeyRsp>();
    Sweep(*derive, derive->DecryptedData, 0xAB, 16, [](auto size, auto) { return Concat("##0 @@16 ##", size); });

    const auto container = Answer<MsgSCardCryptGetKeyContainerRsp>();
    Sweep(*container, container->PublicKey, 0xA5, 48, [](auto size, auto) {
        return Concat("##0 ##0 @48 #", size, " ##0 ##0 ##0 ##0 ##0 ##0 @@", 48 + size, " ##0");
    });
}

TEST_P(Splitting, TheTwoRulesDifferInTheLastPackets)
{
    struct Case
    {
        std::size_t Remainder;
        std::vector<std::size_t> Pcsc;
        std::vector<std::size_t> Crypto;
    };
    const Case cases[] = {
        {1, {2043, 5}, {2043, 5}},
        {2039, {2043, 2043}, {2043, 2043}},
        {2040, {2043, 2040, 8}, {2043, 2043, 5}},
        {2041, {2043, 2041, 8}, {2043, 2043, 6}},
        {2043, {2043, 2043, 8}, {2043, 2043, 8}},
        {2044, {2043, 2043, 9}, {2043, 2043, 9}},
        {2039 + 2040, {2043, 2043, 2040, 8}, {2043, 2043, 2043, 5}},
    };
    const auto control = Answer<MsgSCardControlRsp>();
    const auto derive = Answer<MsgSCardCryptDeriveKeyRsp>();
    for (const Case& test : cases)
    {
        control->OutBuffer = Pattern(2043 - 16 - Shift() + test.Remainder);
        derive->DecryptedData.resize(control->OutBuffer.size());
        EXPECT_EQ(SizesOf(WriteAll(*control)), test.Pcsc) << test.Remainder;
        EXPECT_EQ(SizesOf(WriteAll(*derive)), test.Crypto) << test.Remainder;
    }
}

TEST_P(Splitting, DataWithA32BitLengthMayExceed64KiB)
{
    const auto control = Answer<MsgSCardControlRsp>();
    control->OutBuffer = Pattern(70000);
    const Bytes head = Packet(0x9D, Concat("##0 @16 #", 2027 - Shift(), " ##70000"));
    EXPECT_EQ(Join(WriteAll(*control), 0x9D, head[3], 2043), Bytes(head.begin() + 4, head.end()) + Pattern(70000));
}

TEST_P(Splitting, CryptoNotificationsAreSplitToo)
{
    const MsgSCardCryptPinEncryptionInfo info(std::wstring(2495, L'K'));
    EXPECT_THAT(SizesOf(WriteAll(info)), ElementsAre(2043, 2043, 922));
    EXPECT_EQ(Join(WriteAll(info), 0xA4, 0, 2043), Layout(Concat("#8 #4992 '", std::string(2495, 'K'), "' 0000")));

    MsgSCardCryptKeyContainersStatus status;
    status.CardHolderUniqueId = Pattern(100);
    EXPECT_EQ(Join(WriteAll(status, 64), 0xA3, 0, 64), Layout("##0 ##0 ##0 ##0 ##0 ##0 ##0 #36 #100") + Pattern(100));
}

TEST_P(Splitting, TheLimitIs2043UnlessItIsConfigured)
{
    const auto control = Answer<MsgSCardControlRsp>();
    control->OutBuffer = Pattern(2028 - Shift());
    EXPECT_THAT(SizesOf(PacketsOf(control->ToVcProtocol(Caps))), ElementsAre(2043, 5));
}

} // namespace
