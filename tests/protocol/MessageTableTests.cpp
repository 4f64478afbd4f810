#include "tests/protocol/WireFixture.h"

#include <map>

namespace
{

struct Expected
{
    std::uint32_t Type;
    std::wstring Name;
};

const std::map<unsigned, Expected> kRequests = {
    {0, {7168, L"MsgSCardBindRequest"}},
    {1, {7170, L"MsgSCardBindCommit"}},
    {3, {7172, L"MsgSCardResourceManagerQueryRunning"}},
    {4, {7173, L"MsgSCardResourceManagerQueryRunningCancel"}},
    {5, {8192, L"MsgSCardEstablishContextReq"}},
    {6, {8193, L"MsgSCardReleaseContextReq"}},
    {18, {8196, L"MsgSCardListReaderGroupsReq"}},
    {19, {8195, L"MsgSCardListReadersReq"}},
    {21, {8197, L"MsgSCardConnectReq"}},
    {22, {8199, L"MsgSCardReconnectReq"}},
    {23, {8198, L"MsgSCardDisconnectReq"}},
    {24, {8204, L"MsgSCardStatusReq"}},
    {25, {8200, L"MsgSCardBeginTransactionReq"}},
    {26, {8201, L"MsgSCardEndTransactionReq"}},
    {28, {8202, L"MsgSCardTransmitReq"}},
    {29, {8203, L"MsgSCardControlReq"}},
    {30, {8205, L"MsgSCardGetAttribReq"}},
    {31, {8206, L"MsgSCardSetAttribReq"}},
    {32, {8194, L"MsgSCardIsValidContextReq"}},
    {33, {8207, L"MsgSCardGetDeviceTypeIdReq"}},
    {34, {8208, L"MsgSCardGetReaderIconReq"}},
    {37, {8209, L"MsgSCardCryptGetKeyContainerReq"}},
    {38, {8210, L"MsgSCardCryptSignHashReq"}},
    {39, {8211, L"MsgSCardCryptDecryptKeyReq"}},
    {40, {8212, L"MsgSCardCryptVerifyPinReq"}},
    {41, {8213, L"MsgSCardCryptCreateSecretAgreementReq"}},
    {42, {8214, L"MsgSCardCryptDestroySecretAgreementReq"}},
    {43, {8215, L"MsgSCardCryptDeriveKeyReq"}},
    {241, {8216, L"MsgSCardAuxiliaryTransmitReq"}},
    {242, {8217, L"MsgSCardAuxiliaryControlReq"}},
    {243, {8219, L"MsgSCardAuxiliaryCryptGetKeyContainerReq"}},
    {244, {8220, L"MsgSCardAuxiliaryCryptSignHashReq"}},
    {245, {8221, L"MsgSCardAuxiliaryCryptDecryptKeyReq"}},
    {246, {8222, L"MsgSCardAuxiliaryCryptVerifyPinReq"}},
    {247, {8223, L"MsgSCardAuxiliaryCryptCreateSecretAgreementReq"}},
    {248, {8224, L"MsgSCardAuxiliaryCryptDestroySecretAgreementReq"}},
    {249, {8225, L"MsgSCardAuxiliaryCryptDeriveKeyReq"}},
};

TEST(MessageTable, TheFactoryKnowsExactlyTheCommandsOfTheServer)
{
    for (unsigned byte = 0; byte <= 255; ++byte)
    {
        SCOPED_TRACE(byte);
        const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(static_cast<VcCmd>(byte));
        const auto expected = kRequests.find(byte);
        ASSERT_EQ(static_cast<bool>(request), expected != kRequests.end());
        if (request)
        {
            EXPECT_EQ(static_cast<std::uint32_t>(request->Type), expected->second.Type);
            EXPECT_EQ(request->Name, expected->second.Name);
            EXPECT_EQ(MessageTypeToName(request->Type), expected->second.Name);
            EXPECT_EQ(static_cast<unsigned>(request->GetVcCmd()), byte);
            EXPECT_EQ(request->IsPrimitive(), byte >= 5);
        }
    }
}

TEST(MessageTable, EveryRequestHasItsResponseAndNoContinuationHasOne)
{
    for (const auto& [byte, expected] : kRequests)
    {
        if (byte < 5)
        {
            continue;
        }
        SCOPED_TRACE(byte);
        const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(static_cast<VcCmd>(byte));
        request->ExecCtx = 0x1234;
        const MsgSCardPrimitiveC2HSp response = MessageCast<MsgSCardPrimitiveH2C>(*request).CreateResponse(0x8010001D);
        ASSERT_EQ(static_cast<bool>(response), byte < 241);
        if (response)
        {
            EXPECT_EQ(static_cast<std::uint32_t>(response->Type), expected.Type + 1024);
            EXPECT_EQ(response->Name, expected.Name.substr(0, expected.Name.size() - 3) + L"Rsp");
            EXPECT_EQ(static_cast<unsigned>(response->GetVcCmd()), byte | 0x80);
            EXPECT_EQ(response->ExecCtx, 0x1234U);
            EXPECT_EQ(response->Result, 0x8010001DU);
        }
    }
}

TEST(MessageTable, CryptoCommandsAndTheirContinuationsMapToEachOther)
{
    for (unsigned byte = 0; byte <= 255; ++byte)
    {
        SCOPED_TRACE(byte);
        const auto command = static_cast<VcCmd>(byte);
        const bool request = byte >= 37 && byte <= 43;
        const bool continuation = byte >= 243 && byte <= 249;
        EXPECT_EQ(static_cast<unsigned>(CryptVcCmdToAuxiliaryVcCmd(command)), request ? byte + 206 : 0);
        EXPECT_EQ(static_cast<std::uint32_t>(CryptVcCmdToMessageType(command)),
                  request || continuation ? kRequests.at(byte).Type : 0);
        if (continuation)
        {
            const MsgSCardH2CSp message = MsgSCardH2C::FactoryFromVcCmd(command);
            EXPECT_EQ(static_cast<unsigned>(MessageCast<MsgSCardAuxiliaryCryptBaseReq>(*message).GetOriginalVcCmd()),
                      byte - 206);
        }
    }
}

TEST(MessageTable, SomeTypesHaveIrregularNames)
{
    const Expected names[] = {
        {100, L"MsgInternalResourceManagerStarted"},
        {103, L"<unknown>"},
        {107, L"msgInternalPinEncryptionInfo"},
        {108, L"<unknown>"},
        {7000, L"<unknown>"},
        {7175, L"<unknown>"},
        {7177, L"MsgSCardCryptPinEncryptionInfo"},
        {8218, L"MsgSCardAuxiliaryGetReaderIconReq"},
        {9228, L"MsgSCardStatusRsp"},
        {9229, L"SCardGetAttribRsp"},
        {9230, L"SCardSetAttribRsp"},
        {9231, L"SCardGetDeviceTypeIdRsp"},
        {9232, L"SCardGetReaderIconRsp"},
        {9233, L"SCardCryptGetKeyContainerRsp"},
        {9242, L"MsgSCardAuxiliaryGetReaderIconRsp"},
        {9249, L"MsgSCardAuxiliaryCryptDeriveKeyRsp"},
        {9250, L"<unknown>"},
    };
    for (const Expected& expected : names)
    {
        EXPECT_EQ(MessageTypeToName(MessageType{expected.Type}), expected.Name);
    }
}

TEST(MessageCast, AcceptsTheClassAndItsFamilyOnly)
{
    MsgSCardCryptVerifyPinReq request;
    Message& message = request;
    EXPECT_EQ(&MessageCast<MsgSCardCryptVerifyPinReq>(message), &request);
    EXPECT_EQ(&MessageCast<MsgSCardCryptBaseReq>(message), &request);
    EXPECT_EQ(ThrownCode([&] { MessageCast<MsgSCardCryptSignHashReq>(message); }), kMalformed);
    EXPECT_EQ(ThrownCode([&] { MessageCast<MsgInternal>(message); }), kMalformed);
}

} // namespace
