#include "tests/protocol/WireFixture.h"

namespace
{

class PcscRequests : public WireFixture
{
};

IN_BOTH_HEADER_MODES(PcscRequests);

enum class Names
{
    Nothing,
    Context,
    Card,
};

struct Case
{
    std::uint8_t Command;
    std::size_t MinimumSize;
    Names Handle;
    const char* Body;
    const wchar_t* Fields;
};

// The two that end an identifier come last.
constexpr Case kCases[] = {
    {5, 8, Names::Nothing, "00000002", L" Scope: 0x00000002"},
    {32, 8, Names::Context, "ctx", L""},
    {18, 8, Names::Context, "ctx", L""},
    {19, 12, Names::Context, "ctx @12 #10 'A' 0000 'B' 0000 0000", L" MszGroups: 'A|B'"},
    {21, 20, Names::Context, "ctx @20 #6 00000002 00010003 'R1' 0000",
     L" Reader: 'R1' ShareMode: 0x00000002 PreferredProtocols: 0x00010003"},
    {33, 12, Names::Context, "ctx @12 #6 'R2' 0000", L" ReaderName: 'R2'"},
    {34, 12, Names::Context, "ctx @12 #6 'R3' 0000", L" ReaderName: 'R3'"},
    {22, 20, Names::Card, "card 00000001 00000002 00000003",
     L" ShareMode: 0x00000001 PreferredProtocols: 0x00000002 Initialization: 0x00000003"},
    {24, 8, Names::Card, "card", L""},
    {25, 8, Names::Card, "card", L""},
    {26, 12, Names::Card, "card 00000002", L" Disposition: 0x00000002"},
    {28, 28, Names::Card, "card @24 #8 @32 #3 #8 FFFF ##70000 ##1 ##8 00 A4 04",
     L" SendPciBuffer Size: 8 SendBuffer Size: 3 RecvPciBufferSize: 8 RecvBufferSize: 70000"},
    {29, 24, Names::Card, "card 00313520 @20 #5 ##258 01 02 03 04 05",
     L" ControlCode: 0x00313520 InBuffer Size: 5 OutBufferSize: 258"},
    {30, 12, Names::Card, "card 00090303", L" AttrId: 0x00090303"},
    {31, 16, Names::Card, "card 7FFF0003 @16 #2 01 02", L" AttrId: 0x7FFF0003 Attr Size: 2"},
    {23, 12, Names::Card, "card 00000001", L" Disposition: 0x00000001"},
    {6, 8, Names::Context, "ctx", L""},
};

TEST_P(PcscRequests, ReadEveryField)
{
    for (const Case& test : kCases)
    {
        SCOPED_TRACE(+test.Command);
        const auto request = ReadAs<MsgSCardPrimitiveH2C>(Packet(test.Command, test.Body, 0x41));
        const bool context = test.Handle == Names::Context;
        const bool card = test.Handle == Names::Card;

        std::wstring fields = context ? L" HContext: 0x1122334455667788" : card ? L" HCard: 0x99AABBCCDDEEFF00" : L"";
        EXPECT_EQ(request->ToString(), Headed(request->Name, fields.append(test.Fields)));
        EXPECT_EQ(request->Flags, GetParam() ? 0x49 : 0x41);
        EXPECT_EQ(request->HasHContext(), context);
        EXPECT_EQ(request->GetHContext(), context ? kContext : 0);
        EXPECT_EQ(request->HasHCard(), card);
        EXPECT_EQ(request->GetHCard(), card ? kCard : 0);
    }
}

TEST_P(PcscRequests, NeedTheirMinimumSizeAndNoMore)
{
    for (const Case& test : kCases)
    {
        SCOPED_TRACE(+test.Command);
        Bytes packet = Packet(test.Command, test.Body);
        packet.resize(test.MinimumSize + Shift());
        EXPECT_EQ(ReadError(Bytes(packet.begin(), packet.end() - 1)), kMalformed);
        EXPECT_EQ(ReadError(packet), 0U);
    }
}

// The request is read all the same, so that it can be answered; it names no handle.
TEST_P(PcscRequests, MarkAnUnknownIdentifier)
{
    ++ContextId;
    ++CardId;
    for (const Case& test : kCases)
    {
        SCOPED_TRACE(+test.Command);
        const auto request = ReadAs<MsgSCardPrimitiveH2C>(Packet(test.Command, test.Body));
        EXPECT_EQ(request->NamesNothing, test.Handle != Names::Nothing);
        EXPECT_EQ(request->GetHContext(), 0U);
        EXPECT_EQ(request->GetHCard(), 0U);
    }
    const Bytes malformed = Packet(21, "ctx @19 #2 ##0 ##0 'A'");
    EXPECT_EQ(ReadError(malformed), kMalformed);
}

TEST_P(PcscRequests, OnlyTheNegotiationDecidesAboutTheExecCtxWord)
{
    const Bytes flagged{0x0C, 0x00, 0x05, 0x08, 0x01, 0x02, 0x03, 0x04, 0x02, 0x00, 0x00, 0x00};
    const auto request = ReadAs<MsgSCardEstablishContextReq>(flagged);
    EXPECT_EQ(request->ExecCtx, GetParam() ? 0x04030201U : 0U);
    EXPECT_EQ(request->Scope, GetParam() ? 2U : 0x04030201U);

    Bytes unflagged = flagged;
    unflagged[3] = 0x00;
    EXPECT_EQ(ReadError(unflagged), GetParam() ? kMalformed : 0);
}

// The service may refuse to let go, and then the server must still reach the object. The controller ends the
// identifier once the service has let go.
TEST_P(PcscRequests, ReleaseAndDisconnectLeaveTheIdentifierKnown)
{
    for (int i = 0; i < 2; ++i)
    {
        const auto release = ReadAs<MsgSCardReleaseContextReq>(Packet(6, "ctx"));
        EXPECT_EQ(release->HContext, kContext);
        EXPECT_EQ(release->ContextId, ContextId);
        const auto disconnect = ReadAs<MsgSCardDisconnectReq>(Packet(23, "card 00000000"));
        EXPECT_EQ(disconnect->HCard, kCard);
        EXPECT_EQ(disconnect->CardId, CardId);
        EXPECT_FALSE(release->NamesNothing || disconnect->NamesNothing);
    }
}

TEST_P(PcscRequests, DataMayNotBeginTooEarly)
{
    const std::pair<std::uint8_t, const char*> malformed[] = {
        {19, "ctx @11 #2 'A'"},
        {21, "ctx @19 #2 ##0 ##0 'A'"},
        {33, "ctx @11 #2 'A'"},
        {34, "ctx #0 #2 'A'"},
        {31, "card ##0 @15 #1 01"},
        {29, "card ##0 @19 #1 ##0 ##0"},
        {28, "card @23 #1 #0 #0 #0 #0 ##0 ##0"},
        {28, "card #0 #0 @23 #1 #0 #0 ##0 ##0"},
        {28, "card @24 #8 @31 #1 #0 #0 ##0 ##1 ##8 00"},
        {28, "card @24 #65535 @32 #1 #0 #0 ##0 ##1 ##8 00"},
    };
    for (const auto& [command, body] : malformed)
    {
        EXPECT_EQ(ReadError(Packet(command, body)), kMalformed) << body;
    }
}

TEST_P(PcscRequests, StringsEndAtANulAtTheirRangeOrAtThePacket)
{
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"ctx #2 #0", L""},
        {"ctx @12 #4 'ABC'", L"AB"},
        {"ctx @12 #5 'ABC'", L"AB"},
        {"ctx @12 #8 'AB' 0000 'C'", L"AB"},
        {"ctx @14 #65535 'ABC'", L"BC"},
        {"ctx @18 #2 'ABC'", L""},
        {"ctx #65535 #65535 'ABC'", L""},
        {"ctx @12 #4 20AC D83D", L"\x20AC\xD83D"},
    };
    for (const auto& [body, name] : cases)
    {
        EXPECT_EQ(ReadAs<MsgSCardGetDeviceTypeIdReq>(Packet(33, body))->ReaderName, name) << body;
    }
    EXPECT_EQ(ReadAs<MsgSCardListReadersReq>(Packet(19, "ctx @12 #6 'A' 0000 'B'"))->MszGroups,
              std::wstring(L"A\0B\0\0", 5));
    EXPECT_EQ(ReadAs<MsgSCardListReadersReq>(Packet(19, "ctx #0 #0"))->MszGroups, L"");
}

TEST_P(PcscRequests, BlocksArriveUnchangedAndGrowByContinuations)
{
    const auto transmit = ReadAs<MsgSCardTransmitReq>(Packet(28, "card @24 #2 @27 #5 #0 #0 ##0 01 02 FF 03 04", 0x02));
    transmit->AppendData(ReadAs<MsgSCardAuxiliaryTransmitReq>(Layout("#6 F1 02 05 06"))->RawData);
    transmit->AppendData(ReadAs<MsgSCardAuxiliaryTransmitReq>(Layout("#5 F1 00 07"))->RawData);
    EXPECT_EQ(transmit->SendPciBuffer, (Bytes{1, 2}));
    EXPECT_EQ(transmit->SendBuffer, (Bytes{3, 4, 5, 6, 7}));

    const auto control = ReadAs<MsgSCardControlReq>(Packet(29, "card ##0 @20 #5 ##0 01 02 03 04", 0x02));
    control->AppendData(ReadAs<MsgSCardAuxiliaryControlReq>(Layout("#5 F2 00 05"))->RawData);
    EXPECT_EQ(control->InBuffer, (Bytes{1, 2, 3, 4, 5}));

    EXPECT_EQ(ReadAs<MsgSCardSetAttribReq>(Packet(31, "card ##0 @17 #2 FF 00 01 FF"))->Attr, (Bytes{0, 1}));
}

TEST_P(PcscRequests, AContinuationEndsAtItsLengthOrAtThePacket)
{
    const std::pair<const char*, Bytes> cases[] = {
        {"#4 F1 00", {}},
        {"#0 F1 00 01", {}},
        {"#5 F1 08 01 02", {1}},
        {"#100 F1 02 01 02", {1, 2}},
    };
    for (const auto& [layout, data] : cases)
    {
        const auto chunk = ReadAs<MsgSCardAuxiliaryTransmitReq>(Layout(layout));
        EXPECT_EQ(chunk->RawData, data) << layout;
        EXPECT_EQ(chunk->Flags, Layout(layout)[3]);
    }
    EXPECT_EQ(Read(Layout("#5 F2 08 01"))->ToString(), L"MsgSCardAuxiliaryControlReq: ExecCtx: 0 RawData Size: 1");
    EXPECT_EQ(ReadError(Layout("#4 F1")), kMalformed);
}

} // namespace
