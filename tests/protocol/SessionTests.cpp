#include "tests/protocol/WireFixture.h"

namespace
{

using testing::ElementsAre;

// None of these messages has the ExecCtx word, so the same bytes hold in both modes.
class SessionMessages : public WireFixture
{
};

IN_BOTH_HEADER_MODES(SessionMessages);

TEST_P(SessionMessages, BindReadsEveryRecordAndIgnoresReservedBytes)
{
    const auto bind = ReadAs<MsgSCardBindRequest>(Layout("#82 00 41 #10 08 FF FFFF"
                                                         " #12 08 FF ##3 0203 FFFF  #8 07 FF FFFFFFFF  #8 06 00 ##0"
                                                         " #8 05 00 ##0  #8 04 00 ##0  #8 03 00 00000107"
                                                         " #12 02 00 02 FF FF FF 000004B0  #8 01 00 #300 FFFF"));
    EXPECT_EQ(bind->Flags, 0x41);
    EXPECT_EQ(bind->ToString(),
              L"MsgSCardBindRequest: ExecCtx: 0 SCardSupportCap: present  (ReadersCount: 300)"
              L" StringEncodingCap: present  (EncodingTypeBitMask: 0x02,  EncodingData: 000004B0)"
              L" ExtendedCmdCap: present  (CmdBitMask: 0x00000107) ReaderPnpCap: present"
              L" ResourceManagerStatusCap: present ConcurrentProtocolCap: present ReaderInfoCap: present"
              L" CryptoRedirectionCap: present  (Level: 0x00000003, PinEncryptionBitMask: 0x0203)");

    EXPECT_EQ(bind->Find<SCardCapNativeOsSCardSupport>()->ToString(),
              L"CapNativeOsSCardSupport: SupportedReaderCount: 300");
    EXPECT_EQ(bind->Find<SCardCapStringEncoding>()->ToString(),
              L"CapStringEncoding: EncodingTypeBitMask: 0x02 EncodingData: 0x000004B0");
    EXPECT_EQ(bind->Find<SCardCapExtendedCommandSupport>()->ToString(),
              L"CapExtendedCommandSupport: CommandBitMask: 0x00000107");
    EXPECT_EQ(bind->Find<SCardCapReaderInfoSupport>()->ToString(), L"CapReaderInfoSupport");
    EXPECT_EQ(bind->Find<SCardCapCryptographicRedirectionSupport>()->ToString(),
              L"CapCryptographicRedirectionSupport: Level: 0x00000003 PinEncryptionBitMask: 0x0203");
}

TEST_P(SessionMessages, BindSkipsUnknownRecordsAndKeepsTheLastOfAType)
{
    const auto commit = ReadAs<MsgSCardBindCommit>(
        Layout("#41 01 00 #8 04 00  #8 03 00 ##1  #5 09 00 FF  #4 00 00  #8 03 00 ##2  #8 06 00 ##0"));
    EXPECT_EQ(commit->GetRecordCount(), 1U);
    EXPECT_EQ(commit->Find<SCardCapExtendedCommandSupport>()->CommandBitMask, 2U);
    EXPECT_FALSE(commit->Has<SCardCapConcurrentProtocolSupport>());

    EXPECT_EQ(ReadAs<MsgSCardBindCommit>(Layout("#8 01 00 FFFF 00 00"))->GetRecordCount(), 0U);
    EXPECT_EQ(ReadAs<MsgSCardBindCommit>(Layout("#12 01 00 #8 FF 00 #0 09 00"))->GetRecordCount(), 0U);
}

TEST_P(SessionMessages, OneBadRecordFailsTheWholeBind)
{
    for (const char* layout : {
             "#7 00 00 #8 00",
             "#8 00 00 FFFF 01 00",
             "#11 00 00 #8 01 00 #4 09",
             "#15 00 00 #8 01 00 #8 04 00 00 00 00",
             "#16 00 00 #8 02 00 #8 04 00 ##0",
             "#16 00 00 #8 01 00 #8 08 00 ##3",
             "#20 00 00 #8 01 00 #8 08 00 ##3 ##0",
             "#20 00 00 #8 01 00 #12 04 00 ##0 ##0",
         })
    {
        EXPECT_EQ(ReadError(Layout(layout)), kMalformed) << layout;
    }
}

TEST_P(SessionMessages, BindResponseListsItsRecordsInTypeOrder)
{
    MsgSCardBindResponse response;
    auto& crypto = response.Add<SCardCapCryptographicRedirectionSupport>();
    crypto.Level = 3;
    crypto.PinEncryptionBitMask = 2;
    response.Add<SCardCapReaderInfoSupport>();
    response.Add<SCardCapConcurrentProtocolSupport>();
    response.Add<SCardCapExtendedCommandSupport>().CommandBitMask = 3;
    auto& encoding = response.Add<SCardCapStringEncoding>();
    encoding.EncodingTypeBitMask = 2;
    encoding.EncodingData = 1200;
    response.Add<SCardCapNativeOsSCardSupport>().SupportedReaderCount = 300;

    EXPECT_EQ(Write(response), Layout("#64 80 00 #8 06 00  #8 01 00 #300 00 00  #12 02 00 02 00 00 00 ##1200"
                                      " #8 03 00 ##3  #8 06 00 ##0  #8 07 00 ##0  #12 08 00 ##3 #2 #0"));
    EXPECT_THAT(response.ToString(), testing::StartsWith(L"MsgSCardBindResponse: ExecCtx: 0 SCardSupportCap: present"));
}

TEST_P(SessionMessages, ResetRestoresTheDefaultsAndKeepsTheHandles)
{
    const NimoCapabilities copy = Caps;
    Caps.CmdBitMask = 7;
    Caps.ReaderPnpCap = Caps.CryptoRedirectionCap = true;
    Caps.Reset();

    EXPECT_EQ(Caps.ToString(), L"Capabilities: SCardSupportCap: 1 (ReadersCount: 0) StringEncodingCap: 1"
                               L" (EncodingTypeBitMask: 0x02, EncodingData: 0x00000000) ExtendedCmdCap: 1"
                               L" (CmdBitMask: 0x00000003) ReaderPnpCap: 0 ResourceManagerStatusCap: 0"
                               L" ConcurrentProtocolCap: 0 ReaderInfoCap: 0 CryptoRedirectionCap: 0"
                               L" (Level: 0x00000000, PinEncryptionBitMask: 0x0000) NegotiationSuccessful: 0");
    EXPECT_EQ(Caps.HandleTranslator->TranslateHandle(CardId).Local, kCard);
    EXPECT_TRUE(copy.HandleTranslator == Caps.HandleTranslator);
}

TEST_P(SessionMessages, ResourceManagerMessagesAreBareHeaders)
{
    EXPECT_EQ(Read(Layout("#4 03 FF"))->ToString(), L"MsgSCardResourceManagerQueryRunning: ExecCtx: 0");
    EXPECT_EQ(Read(Layout("#4 04 FF"))->Flags, 0);
    EXPECT_EQ(ReadError(Layout("#4 03")), kMalformed);

    MsgSCardResourceManagerRunning running;
    running.ExecCtx = kExecCtx;
    EXPECT_EQ(Write(running), Layout("#4 83 00"));
    EXPECT_EQ(Write(MsgSCardResourceManagerStopped()), Layout("#4 84 00"));
}

TEST_P(SessionMessages, ReaderRecordsArePaddedByTheLowBitsOfTheirSize)
{
    const MsgSCardReadersStatus status({
        lumo::MakeRef<ReaderState>(L"R1", 0x12),
        lumo::MakeRef<ReaderState>(L"R2", 0x10022, Bytes{0x3B}),
        lumo::MakeRef<ReaderState>(L"R3", 0x22, Bytes{0x3B, 0x01, 0x02}),
        lumo::MakeRef<ReaderState>(L"", 0),
    });
    EXPECT_EQ(Write(status), Layout("#100 82 00 #8 04 00"
                                    " #24 #16 #6 #22 00 00 #0 00000012 'R1' 0000 00 00"
                                    " #26 #16 #6 #22 01 00 #0 00010022 'R2' 0000 3B 00 00 00"
                                    " #26 #16 #6 #22 03 00 #0 00000022 'R3' 0000 3B 01 02 00"
                                    " #16 #16 #0 #16 00 00 #0 00000000"));
    EXPECT_EQ(Write(MsgSCardReadersStatus()), Layout("#8 82 00 #8 00 00"));
}

TEST_P(SessionMessages, ReaderChangesAreMarkedOnlyIfNegotiated)
{
    const auto state = lumo::MakeRef<ReaderState>();
    const auto mark = [&] { return Write(MsgSCardReadersStatus({state})).at(8 + 9); };
    state->Unplugged = true;
    EXPECT_EQ(mark(), 0);
    Caps.ReaderPnpCap = true;
    EXPECT_EQ(mark(), 2);
    state->Plugged = true;
    EXPECT_EQ(mark(), 1);
}

TEST_P(SessionMessages, ReadersBeyondOneMessageFollowInFurtherOnes)
{
    const auto headsOf = [&](const std::vector<ReaderStateSp>& states) {
        std::vector<Bytes> packets = WriteAll(MsgSCardReadersStatus(states), 64);
        for (Bytes& packet : packets)
        {
            EXPECT_EQ(static_cast<std::size_t>(packet[0] + 256 * packet[1]), packet.size());
            packet.resize(8);
        }
        return packets;
    };
    const auto small = lumo::MakeRef<ReaderState>();
    EXPECT_THAT(headsOf(std::vector(255, small)), ElementsAre(Layout("#4088 82 00 #8 FF 00")));
    EXPECT_THAT(headsOf(std::vector(256, small)),
                ElementsAre(Layout("#4088 82 00 #8 FF 00"), Layout("#24 82 00 #8 01 00")));

    const auto large = lumo::MakeRef<ReaderState>(std::wstring(14991, L'R'), 0); // 30000 bytes
    EXPECT_THAT(headsOf({large, large, large, small}),
                ElementsAre(Layout("#60008 82 00 #8 02 00"), Layout("#30024 82 00 #8 02 00")));

    const auto longName = lumo::MakeRef<ReaderState>(std::wstring(32760, L'R'), 0);
    const auto longAtr = lumo::MakeRef<ReaderState>(L"R", 0, Pattern(256));
    EXPECT_THAT(headsOf({longName, small, longAtr}), ElementsAre(Layout("#24 82 00 #8 01 00")));
}

} // namespace
