#include "tests/protocol/WireFixture.h"

namespace
{

TEST(InternalMessages, ACloneSharesNoReaderState)
{
    const auto state = lumo::MakeRef<ReaderState>(L"R1", 0x22, Bytes{0x3B, 0x80});
    state->Plugged = state->Unplugged = true;
    const auto clone = MsgInternalReadersStatus({state, lumo::MakeRef<ReaderState>(L"R2", 0x12)}).Clone();
    *state = ReaderState();

    const std::wstring states = L" ReaderStates: [ReaderState Reader: 'R1' State: 0x00000022 ATR: [3B80]"
                                L" ReaderState Reader: 'R2' State: 0x00000012 ATR: []]";
    EXPECT_EQ(clone->ToString(), L"MsgInternalReadersStatus" + states);
    EXPECT_EQ(MsgSCardReadersStatus(clone->ReaderStates).ToString(), L"MsgSCardReadersStatus: ExecCtx: 0" + states);
    EXPECT_TRUE(clone->ReaderStates[0]->Plugged);
    EXPECT_TRUE(clone->ReaderStates[0]->Unplugged);
}

TEST(InternalMessages, PrintTheirNameAndFields)
{
    EXPECT_EQ(MsgInternalResetCryptSubsystem().ToString(), L"MsgInternalResetCryptSubsystem");

    MsgInternalReaderUnplugged unplugged;
    unplugged.Reader = L"R";
    EXPECT_EQ(unplugged.ToString(), L"MsgInternalReaderUnplugged Reader: 'R'");

    MsgInternalPinEncryptionInfo info;
    info.PinEncryptionPublicKey = L"PEM";
    EXPECT_EQ(info.ToString(), L"MsgInternalPinEncryptionInfo PinEcryptionPublicKey: 'PEM'");

    MsgInternalDiscoveredCard card;
    card.Reader = L"R";
    card.ATR = {0x3B};
    card.CardName = L"Card";
    card.SelectedProviderType = SelectedProviderType{3};
    card.KspProviderName = L"K";
    card.CspProviderName = L"C";
    EXPECT_EQ(card.ToString(), L"MsgInternalDiscoveredCard Reader: 'R ' CardName: 'Card' SelectedProviderType: CSP-Only"
                               L" KspProviderName: 'K' CspProviderName: 'C' ATR: [3B]");
}

} // namespace
