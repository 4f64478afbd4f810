#include "protocol/wire/ResponseWriter.h"
#include "tests/protocol/WireFixture.h"

namespace
{

using namespace std::string_literals;
using testing::EndsWith;

constexpr std::uint32_t kFailure = 0x80100069;

class PcscResponses : public WireFixture
{
};

IN_BOTH_HEADER_MODES(PcscResponses);

TEST_P(PcscResponses, AnErrorAnswerCanBeSentAsItIsAndHonoursByteCountOnlyWhereItMay)
{
    struct Case
    {
        std::uint8_t Command;
        std::size_t ZerosAfterResult;
        std::uint8_t Flags;
    };
    const Case cases[] = {
        {6, 0, 0},   {32, 0, 0}, {23, 0, 0},  {25, 0, 0}, {26, 0, 0}, {31, 0, 0},  {22, 4, 0}, {33, 4, 0},
        {28, 12, 0}, {29, 8, 0}, {34, 16, 0}, {18, 4, 4}, {19, 4, 4}, {24, 16, 4}, {30, 4, 4}, {37, 40, 4},
        {38, 4, 4},  {39, 4, 4}, {40, 0, 0},  {41, 4, 0}, {42, 0, 0}, {43, 8, 4},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(+test.Command);
        const MsgSCardH2CSp message = MsgSCardH2C::FactoryFromVcCmd(VcCmd{test.Command});
        auto& request = MessageCast<MsgSCardPrimitiveH2C>(*message);
        request.ExecCtx = kExecCtx;
        request.ResultsByteCountOnly = true;

        std::string body = "8010001D";
        for (std::size_t i = 0; i < test.ZerosAfterResult; ++i)
        {
            body += " 00";
        }
        const MsgSCardPrimitiveC2HSp response = request.CreateResponse(0x8010001D);
        EXPECT_EQ(Write(*response), Packet(test.Command | 0x80, body, test.Flags));

        // What carries its result alone becomes the answer of any other result, with no memory to write it.
        EXPECT_EQ(CarriesResultAlone(response->Type), test.ZerosAfterResult == 0);
        if (CarriesResultAlone(response->Type))
        {
            const NimoIoDataSp written = response->ToVcProtocol(Caps);
            ReplaceResult(*written, 0x8010006D);
            EXPECT_THAT(PacketsOf(written), testing::ElementsAre(Packet(test.Command | 0x80, "8010006D")));
        }
    }
}

TEST_P(PcscResponses, TheByteCountOnlyFlagTravelsFromRequestToResponse)
{
    EXPECT_TRUE(ReadAs<MsgSCardStatusReq>(Packet(24, "card", 0x04))->MakeResponse()->ResultsByteCountOnly);
    EXPECT_FALSE(ReadAs<MsgSCardStatusReq>(Packet(24, "card"))->MakeResponse()->ResultsByteCountOnly);
}

TEST_P(PcscResponses, NewHandlesGetTheNextIdentifierEvenAfterAFailure)
{
    for (const auto& [result, resultText] : {std::pair{0U, "00000000"s}, std::pair{kFailure, "80100069"s}})
    {
        const auto establish = Answer<MsgSCardEstablishContextRsp>(result);
        establish->HContext = 0xA00000001;
        ++ContextId;
        EXPECT_EQ(Write(*establish), Packet(0x85, resultText + " ctx"));
        EXPECT_EQ(Caps.HandleTranslator->TranslateContext(ContextId).Local, 0xA00000001U);

        const auto connect = Answer<MsgSCardConnectRsp>(result);
        connect->HCard = 0xB00000002;
        connect->ActiveProtocol = 2;
        ++CardId;
        EXPECT_EQ(Write(*connect), Packet(0x95, resultText + " card 00000002"));
        EXPECT_EQ(Caps.HandleTranslator->TranslateHandle(CardId).Local, 0xB00000002U);

        EXPECT_THAT(establish->ToString(), EndsWith(L" HContext: 0x0000000A00000001"));
        EXPECT_THAT(connect->ToString(), EndsWith(L" HCard: 0x0000000B00000002 ActiveProtocol: 0x00000002"));
    }
}

TEST_P(PcscResponses, OneNumber)
{
    const auto reconnect = Answer<MsgSCardReconnectRsp>(kFailure);
    reconnect->ActiveProtocol = 0x01020304;
    EXPECT_EQ(Write(*reconnect), GetParam() ? (Bytes{16, 0, 0x96, 0x08, 7, 0, 0, 0, 0x69, 0x00, 0x10, 0x80, 4, 3, 2, 1})
                                            : (Bytes{12, 0, 0x96, 0x00, 0x69, 0x00, 0x10, 0x80, 4, 3, 2, 1}));
    EXPECT_EQ(reconnect->ToString(), L"MsgSCardReconnectRsp: ExecCtx: 7 Result: 0x80100069 ActiveProtocol: 0x01020304");

    const auto device = Answer<MsgSCardGetDeviceTypeIdRsp>();
    device->DeviceTypeId = 0x20;
    EXPECT_EQ(Write(*device), Packet(0xA1, "##0 00000020"));
    EXPECT_THAT(device->ToString(), EndsWith(L" DeviceTypeId: 0x00000020"));
}

TEST_P(PcscResponses, OneItem)
{
    const auto readers = Answer<MsgSCardListReadersRsp>();
    EXPECT_EQ(Write(*readers), Packet(0x93, "##0 #0 #0"));
    readers->MszReaders = L"A\0B\0\0"s;
    EXPECT_EQ(Write(*readers), Packet(0x93, "##0 @12 #10 'A' 0000 'B' 0000 0000"));
    readers->ResultsByteCountOnly = true;
    EXPECT_EQ(Write(*readers), Packet(0x93, "##0 #0 #10", 0x04));
    EXPECT_THAT(readers->ToString(), EndsWith(L" MszReaders: 'A|B' ResultsByteCountOnly: 1"));
    readers->Result = kFailure;
    EXPECT_EQ(Write(*readers), Packet(0x93, "80100069 #0 #0", 0x04));

    const auto groups = Answer<MsgSCardListReaderGroupsRsp>();
    groups->MszGroups = L"G\0\0"s;
    EXPECT_EQ(Write(*groups), Packet(0x92, "##0 @12 #6 'G' 0000 0000"));
    EXPECT_THAT(groups->ToString(), EndsWith(L" MszGroups: 'G' ResultsByteCountOnly: 0"));

    const auto attribute = Answer<MsgSCardGetAttribRsp>();
    attribute->Attr = {1, 2, 3};
    EXPECT_EQ(Write(*attribute), Packet(0x9E, "##0 @12 #3 01 02 03"));
    EXPECT_THAT(attribute->ToString(), EndsWith(L" Attr Size: 3"));
    attribute->Result = kFailure;
    EXPECT_EQ(Write(*attribute), Packet(0x9E, "80100069 #0 #0"));
}

TEST_P(PcscResponses, StatusSendsItsAtrWhateverBecomesOfTheNames)
{
    const auto status = Answer<MsgSCardStatusRsp>();
    status->MszReaderNames = L"R\0\0"s;
    status->State = 6;
    status->Protocol = 2;
    EXPECT_EQ(Write(*status), Packet(0x98, "##0 @24 #6 ##6 ##2 #0 00 00 'R' 0000 0000"));
    status->ATR = {0x3B, 0x80};
    EXPECT_EQ(Write(*status), Packet(0x98, "##0 @24 #6 ##6 ##2 @30 02 00 'R' 0000 0000 3B 80"));
    status->ResultsByteCountOnly = true;
    EXPECT_EQ(Write(*status), Packet(0x98, "##0 #0 #6 ##6 ##2 @24 02 00 3B 80", 0x04));
    status->Result = kFailure;
    EXPECT_EQ(Write(*status), Packet(0x98, "80100069 #0 #0 ##6 ##2 @24 02 00 3B 80", 0x04));
    EXPECT_THAT(status->ToString(), EndsWith(L" MszReaderNames: 'R' State: 0x00000006 Protocol: 0x00000002"
                                             L" ATR: [3B80] ResultsByteCountOnly: 1"));
}

TEST_P(PcscResponses, TransmitSendsItsPciEvenAfterAFailure)
{
    const auto transmit = Answer<MsgSCardTransmitRsp>();
    transmit->RecvBuffer = {0x90, 0x00};
    EXPECT_EQ(Write(*transmit), Packet(0x9C, "##0 #0 #0 @20 #2 ##2 90 00"));
    transmit->RecvPciBuffer = Layout("##2 ##8");
    EXPECT_EQ(Write(*transmit), Packet(0x9C, "##0 @20 #8 @28 #2 ##2 ##2 ##8 90 00"));
    transmit->Result = kFailure;
    EXPECT_EQ(Write(*transmit), Packet(0x9C, "80100069 @20 #8 #0 #0 ##0 ##2 ##8"));
    EXPECT_THAT(transmit->ToString(), EndsWith(L" RecvPciBuffer Size: 8 RecvBuffer Size: 2"));
}

TEST_P(PcscResponses, ControlAndIconAreAllZeroWithoutData)
{
    const auto control = Answer<MsgSCardControlRsp>();
    EXPECT_EQ(Write(*control), Packet(0x9D, "##0 #0 #0 ##0"));
    control->OutBuffer = {1, 2, 3};
    EXPECT_EQ(Write(*control), Packet(0x9D, "##0 @16 #3 ##3 01 02 03"));
    control->Result = kFailure;
    EXPECT_EQ(Write(*control), Packet(0x9D, "80100069 #0 #0 ##0"));
    EXPECT_THAT(control->ToString(), EndsWith(L" OutBuffer Size: 3"));

    const auto icon = Answer<MsgSCardGetReaderIconRsp>();
    icon->CompressorType = 2;
    icon->UncompressedSize = 5000;
    EXPECT_EQ(Write(*icon), Packet(0xA2, "##0 ##0 #0 #0 ##0 ##0"));
    icon->IconBuffer = {0x78, 0x9C};
    EXPECT_EQ(Write(*icon), Packet(0xA2, "##0 ##2 @24 #2 ##2 ##5000 78 9C"));
    icon->Result = 120;
    EXPECT_EQ(Write(*icon), Packet(0xA2, "##120 ##0 #0 #0 ##0 ##0"));
    EXPECT_THAT(icon->ToString(),
                EndsWith(L" Compressor Type: 2 IconBuffer UncompressedSize: 5000 IconBuffer Size: 2"));
}

TEST_P(PcscResponses, WhatItsFieldsCannotDescribeIsRefusedNotTruncated)
{
    const auto attribute = Answer<MsgSCardGetAttribRsp>();
    attribute->Attr = Pattern(65535 - 12 - Shift());
    const Bytes largest = Write(*attribute);
    EXPECT_EQ(largest.size(), 65535U);
    EXPECT_EQ(Bytes(largest.begin(), largest.begin() + 3), Layout("FFFF 9E"));

    attribute->Attr.push_back(0);
    EXPECT_EQ(Write(*attribute), Packet(0x9E, "80100008 #0 #0"));

    attribute->ResultsByteCountOnly = true;
    attribute->Attr.resize(65535);
    EXPECT_EQ(Write(*attribute), Packet(0x9E, "##0 #0 #65535", 0x04));
    attribute->Attr.resize(65536);
    EXPECT_EQ(Write(*attribute), Packet(0x9E, "80100008 #0 #0", 0x04));

    const auto status = Answer<MsgSCardStatusRsp>();
    status->MszReaderNames = L"R\0\0"s;
    status->ATR = Pattern(256);
    EXPECT_EQ(Write(*status), Packet(0x98, "80100008 #0 #0 ##0 ##0 #0 00 00"));
}

TEST_P(PcscResponses, AReceivePciBeyondTheFirstPacketIsRefused)
{
    const auto transmit = Answer<MsgSCardTransmitRsp>();
    transmit->RecvPciBuffer = Pattern(64 - 20 - Shift());
    transmit->RecvBuffer = {0x90, 0x00};
    const std::vector<Bytes> packets = WriteAll(*transmit, 64);
    ASSERT_EQ(packets.size(), 2U);
    EXPECT_EQ(Bytes(packets[0].begin() + 12 + Shift(), packets[0].begin() + 20 + Shift()), Layout("#64 #0 ##2"));
    EXPECT_EQ(packets[1], Layout("#6 9C 00 90 00"));

    const std::vector<Bytes> refusal{Packet(0x9C, "80100008 #0 #0 #0 #0 ##0")};
    transmit->RecvPciBuffer.push_back(0);
    EXPECT_EQ(WriteAll(*transmit, 64), refusal);
    transmit->RecvBuffer.clear();
    EXPECT_EQ(WriteAll(*transmit, 64), refusal);
}

} // namespace
