#include "tests/protocol/WireFixture.h"

namespace
{

using testing::ElementsAre;
using testing::EndsWith;

constexpr const char* kEmptyCommon = "##0 #0 #0 #0 #0 ##0 ##0 #0 #0 ##0 ";

class CryptRequests : public WireFixture
{
protected:
    Bytes WithEmptyCommon(std::uint8_t command, const std::string& rest) const
    {
        return Packet(command, kEmptyCommon + rest);
    }

    // These three end in a 32-bit reference, which comes first in the text.
    Bytes SignHash(const std::string& padding) const { return WithEmptyCommon(38, "##0 #0 #0 #0 #0 " + padding); }
    Bytes DecryptKey(const std::string& padding) const { return WithEmptyCommon(39, "##0 ##0 ##0 ##0 " + padding); }
    Bytes DeriveKey(const std::string& params) const { return WithEmptyCommon(43, "#0 #0 ##0 ##0 " + params); }
};

IN_BOTH_HEADER_MODES(CryptRequests);

struct Case
{
    std::uint8_t Command;
    std::uint32_t Level;
    std::size_t FixedSize;
    const char* OwnFields; // Their data begin 16 bytes after the fixed fields.
    const char* OwnData;
    const wchar_t* KeyStorageProviderName;
    const wchar_t* Printed;
};

constexpr Case kCases[] = {
    {37, 0, 32, "", "", L"", L""},
    {37, 1, 32, "", "", L"", L""},
    {37, 2, 36, "@52 #2", "'K'", L"K", L""},
    {40, 1, 32, "", "", L"", L""},
    {40, 3, 36, "@52 #2", "'K'", L"K", L""},
    {38, 1, 40, "##4 @56 #3", "01 02 03", L"", L" HashId: 0x00000004 Hash Size: 3"},
    {38, 2, 52, "##4 @70 #3 @68 #2 @@73 ##16", "'K' 01 02 03 ##16 ##8 ##16 ##32", L"K",
     L" HashId: 0x00000004 Hash Size: 3 PaddingPSS: HashId: 0x00000010 SaltSize: 32"},
    {39, 1, 44, "##16 ##2 @60 #3", "01 02 03", L"",
     L" CipherId: 0x00000010 PaddingId: 0x00000002 EncryptedData Size: 3"},
    {39, 2, 56, "##16 ##4 @74 #3 @72 #2 @@77 ##22", "'K' 01 02 03 ##22 ##4 ##2 ##20 ##2 AA BB", L"K",
     L" CipherId: 0x00000010 PaddingId: 0x00000004 EncryptedData Size: 3 PaddingOAEP: HashId: 0x00000002 Label Size: "
     L"2"},
    {41, 3, 48, "@64 #2 ##3 @@66 ##3", "'K' 01 02 03", L"K", L" PeerPublicKeyFormat: 3 PeerPublicKey Size: 3"},
};

std::string BodyOf(const Case& test)
{
    const auto at = [&](std::size_t offset) { return std::to_string(test.FixedSize + offset); };
    return "##4242 @" + at(0) + " #4 @" + at(4) + " #2 ##2 00010003 @" + at(6) + " #10 00000011 " + test.OwnFields +
           " 'P' 0000 'C' '8765' 0000 " + test.OwnData;
}

TEST_P(CryptRequests, ReadEveryFieldOfEveryLayoutAndNeverPrintThePin)
{
    for (const Case& test : kCases)
    {
        SCOPED_TRACE(testing::Message() << +test.Command << " at level " << test.Level);
        Caps.Level = test.Level;
        const auto request = ReadAs<MsgSCardCryptBaseReq>(Packet(test.Command, BodyOf(test), 0x04));
        EXPECT_THAT(request->Pin, ElementsAre(L'8', L'7', L'6', L'5', L'\0'));
        EXPECT_EQ(request->ToString(),
                  Headed(request->Name, L" ProcessId: 4242 ProviderName: 'P' FullKeyContainerName: 'C' KeyUsageSpec: 2"
                                        L" PinType: 0x00010003 Pin: 'XXXXXX' CryptFlagsBitMask: 0x00000011"
                                        L" KeyStorageProviderName: '") +
                      test.KeyStorageProviderName + L"' ResultsByteCountOnly: 1" + test.Printed);
    }
}

TEST_P(CryptRequests, BlocksArriveUnchanged)
{
    const Bytes data{1, 2, 3};
    EXPECT_EQ(ReadAs<MsgSCardCryptSignHashReq>(Packet(38, BodyOf(kCases[6])))->Hash, data);
    EXPECT_EQ(ReadAs<MsgSCardCryptDecryptKeyReq>(Packet(39, BodyOf(kCases[8])))->EncryptedData, data);
    EXPECT_EQ(ReadAs<MsgSCardCryptCreateSecretAgreementReq>(Packet(41, BodyOf(kCases[9])))->PeerPublicKey, data);
}

TEST_P(CryptRequests, EachLayoutBoundsThePacketAndItsReferences)
{
    struct Size
    {
        std::uint8_t Command;
        std::uint32_t Level;
        std::uint8_t FixedSize;
    };
    const Size sizes[] = {{37, 1, 32}, {37, 2, 36}, {38, 1, 40}, {38, 2, 52}, {39, 1, 44}, {39, 2, 56},
                          {40, 1, 32}, {40, 2, 36}, {41, 3, 48}, {42, 3, 32}, {43, 3, 52}};
    for (const Size& test : sizes)
    {
        SCOPED_TRACE(testing::Message() << +test.Command << " at level " << test.Level);
        Caps.Level = test.Level;
        Bytes packet = Packet(test.Command, "");
        packet.resize(test.FixedSize + Shift() - 1);
        EXPECT_EQ(ReadError(packet), kMalformed);
        packet.push_back(0);
        EXPECT_EQ(ReadError(packet), 0U);

        // The reference to the PIN.
        packet[26 + Shift()] = 2;
        packet[24 + Shift()] = static_cast<std::uint8_t>(packet.size());
        EXPECT_EQ(ReadError(packet), 0U);
        --packet[24 + Shift()];
        EXPECT_EQ(ReadError(packet), kMalformed);
    }
}

TEST_P(CryptRequests, APinIsAlwaysTerminated)
{
    const auto pinOf = [&](const std::string& reference, const std::string& data) {
        return ReadAs<MsgSCardCryptVerifyPinReq>(Packet(40, "##0 ##0 ##0 ##0 ##0 " + reference + " ##0 ##0 " + data))
            ->Pin;
    };
    EXPECT_THAT(pinOf("#0 #0", ""), ElementsAre(0));
    EXPECT_THAT(pinOf("@36 #5", "'123'"), ElementsAre(L'1', L'2', 0));
    EXPECT_THAT(pinOf("@36 #99", "'1' 20AC"), ElementsAre(L'1', 0x20AC, 0));
    EXPECT_THAT(pinOf("@36 #6", "'1' 0000 '2'"), ElementsAre(L'1', 0));
}

TEST_P(CryptRequests, SecretAgreementsNeedLevelThreeBeforeAnythingElse)
{
    for (const std::uint8_t command : Bytes{41, 42, 43})
    {
        for (const std::uint32_t level : {0, 2, 4})
        {
            Caps.Level = level;
            EXPECT_EQ(ReadError(Packet(command, "")), kUnsupportedFeature);
        }
    }
}

TEST_P(CryptRequests, DestroySecretAgreementHasItsOwnLayout)
{
    const auto request = ReadAs<MsgSCardCryptDestroySecretAgreementReq>(
        Packet(42, "##4242 @32 #2 0000ABCD FFFFFFFF 00010002 @34 #4 00000001 'P' '87'"));
    EXPECT_THAT(request->Pin, ElementsAre(L'8', L'7', 0));
    EXPECT_EQ(request->ToString(),
              Headed(request->Name, L" ProcessId: 4242 ProviderName: 'P' PinType: 0x00010002 Pin: 'XXXXXX'"
                                    L" SecretAgreementHandle: 0x0000ABCD CryptFlagsBitMask: 0x00000001"));
}

TEST_P(CryptRequests, EachOperationAllowsItsOwnPaddings)
{
    struct Padding
    {
        const char* Record;
        std::uint32_t Signing;
        std::uint32_t Decrypting;
    };
    const Padding paddings[] = {
        {"##12 ##1 ##4", 0, 0},
        {"##16 ##8 ##4 ##32", 0, kInvalidParameter},
        {"##20 ##4 ##4 ##20 ##0", kInvalidParameter, 0},
        {"##12 ##4 ##4 ##8 ##4", kInvalidParameter, 0},
        {"##8 ##2", kInvalidParameter, kInvalidParameter},
        {"", kMalformed, kMalformed},
        {"##12 0002", kMalformed, kMalformed},
        {"##11 ##1 ##4", kMalformed, kMalformed},
        {"##12 ##1 #4", kMalformed, kMalformed},
        {"##12 ##8 ##4 ##32", kMalformed, kMalformed},
        {"##16 ##8 ##4", kMalformed, kMalformed},
        {"##20 ##4 ##4 ##0", kMalformed, kMalformed},
        {"##21 ##4 ##4 ##20 ##2 AA BB", kMalformed, kMalformed},
        {"##22 ##4 ##4 FFFFFFFF ##2 AA BB", kMalformed, kMalformed},
    };
    for (const Padding& test : paddings)
    {
        EXPECT_EQ(ReadError(SignHash(std::string("@@52 FFFFFFFF ") + test.Record)), test.Signing) << test.Record;
        EXPECT_EQ(ReadError(DecryptKey(std::string("@@56 FFFFFFFF ") + test.Record)), test.Decrypting) << test.Record;
    }
}

TEST_P(CryptRequests, APaddingRecordIsReadWithinItsRegion)
{
    EXPECT_FALSE(ReadAs<MsgSCardCryptSignHashReq>(SignHash("##1 ##0"))->PaddingInfo);
    EXPECT_EQ(ReadError(SignHash("@@51 ##12 ##12 ##1 ##4")), kMalformed);
    EXPECT_EQ(ReadError(SignHash("@@52 ##11 ##12 ##1 ##4")), kMalformed);
    EXPECT_THAT(Read(SignHash("@@52 ##12 ##12 ##1 ##4"))->ToString(), EndsWith(L" PaddingPKCS1: HashId: 0x00000004"));

    const auto request = ReadAs<MsgSCardCryptDecryptKeyReq>(DecryptKey("@@56 ##23 ##24 ##4 ##4 ##21 ##3 AA BB CC DD"));
    EXPECT_EQ(dynamic_cast<SCardCryptPaddingInfoOAEP&>(*request->PaddingInfo).Label, (Bytes{0xBB, 0xCC}));

    Caps.Level = 1;
    EXPECT_FALSE(ReadAs<MsgSCardCryptSignHashReq>(SignHash("@@52 ##12 ##12 ##1 ##4"))->PaddingInfo);
}

TEST_P(CryptRequests, DeriveKeySkipsEmptyAndUnknownParametersAndAPartialDescriptor)
{
    const auto request = ReadAs<MsgSCardCryptDeriveKeyReq>(
        Packet(43, "##4242 ##0 ##0 ##1 ##2 @52 #2 00000001 @54 #2 0000ABCD ##2 @@62 ##54 '8' 'K' ##16 AA BB"
                   " ##4 @@60 ##2  ##2 ##0 ##0  ##99 @@56 ##4  ##1 @@56 ##6  FFFFFFFF FFFF"));
    EXPECT_EQ(request->KeyStorageProviderName, L"K");
    EXPECT_THAT(request->Pin, ElementsAre(L'8', 0));
    EXPECT_EQ(request->ToString(),
              Headed(request->Name, L" ProcessId: 4242 SecretAgreementHandle: 0x0000ABCD"
                                    L" KeyDerivationFunctionId: 'HMAC'(2) KdfParams: [KdfParamHmacKey HmacKey Size: 2,"
                                    L" KdfParamHashAlgorithm: HashId: 0x00000010] CryptFlagsBitMask: 0x00000001"));
    EXPECT_EQ(dynamic_cast<SCardCryptKdfParamHmacKey&>(*request->KdfParams.at(0)).Data, (Bytes{0xAA, 0xBB}));
}

TEST_P(CryptRequests, DeriveKeyRefusesDescriptorsAndDataOutsideTheDataArea)
{
    EXPECT_EQ(ReadError(DeriveKey("@@52 ##12 ##2 @@52 ##12")), 0U);
    for (const char* params : {
             "@@51 ##12 ##2 ##0 ##0",
             "@@52 ##11 ##2 ##0 ##0",
             "@@52 ##24 ##2 ##0 ##0",
             "FFFFFFFC ##12 ##2 ##0 ##0",
             "@@52 ##12 ##2 @@51 ##1",
             "@@52 ##12 ##2 @@52 ##13",
             "@@52 ##12 ##99 @@52 ##13",
             "@@52 ##12 ##2 FFFFFFFF ##2",
             "@@52 ##12 ##1 @@62 ##2",
         })
    {
        EXPECT_EQ(ReadError(DeriveKey(params)), kMalformed) << params;
    }
}

TEST_P(CryptRequests, DeriveKeyCopiesAtMostOneMebibyte)
{
    // Every descriptor points at the same 4 KiB, but for the last one.
    std::string params = "@@52 ##3084";
    for (int i = 0; i < 256; ++i)
    {
        params += " ##2 @@52 ##4096";
    }
    EXPECT_EQ(ReadAs<MsgSCardCryptDeriveKeyReq>(DeriveKey(params + " ##2 @@52 ##0") + Pattern(4096))->KdfParams.size(),
              256U);
    EXPECT_EQ(ReadError(DeriveKey(params + " ##2 @@52 ##1") + Pattern(4096)), kMalformed);
}

TEST_P(CryptRequests, AContinuationKeepsItsWholePacketAndPrintsNoneOfIt)
{
    const Bytes packet = Layout("#4 F6 0A '8765'");
    const auto chunk = ReadAs<MsgSCardAuxiliaryCryptVerifyPinReq>(packet);
    EXPECT_THAT(PacketsOf(chunk->PacketData), ElementsAre(packet));
    EXPECT_EQ(chunk->Flags, 0);
    EXPECT_EQ(chunk->ToString(), L"MsgSCardAuxiliaryCryptVerifyPinReq: ExecCtx: 0 OriginalVcCmd: 0x28");
}

TEST(KdfParams, BytesBecomeBuffersOfTheirCngType)
{
    const std::pair<ULONG, std::wstring> kinds[] = {
        {1, L"SecretPrepend"}, {2, L"SecretAppend"}, {3, L"HmacKey"},     {4, L"TlsPrfLabel"},  {5, L"TlsPrfSeed"},
        {8, L"AlgorithmId"},   {9, L"PartyUInfo"},   {10, L"PartyVInfo"}, {11, L"SuppPubInfo"}, {12, L"SuppPrivInfo"},
    };
    const NimoIoData packet(Pattern(8));
    std::uint32_t id = 2;
    for (const auto& [bufferType, name] : kinds)
    {
        const SCardCryptKdfParamSp param = SCardCryptKdfParam::FactoryFromVcProtocol(KdfParamType{id++}, 3, 5, packet);
        const BCryptBuffer buffer = param->ToBCryptBuffer();
        const auto* const data = static_cast<const std::uint8_t*>(buffer.pvBuffer);
        EXPECT_EQ(buffer.BufferType, bufferType);
        EXPECT_EQ(Bytes(data, data + buffer.cbBuffer), (Bytes{5, 6, 7}));
        EXPECT_EQ(param->ToString(), std::wstring(L"KdfParam").append(name).append(L" ").append(name) + L" Size: 3");
    }
    EXPECT_EQ(SCardCryptKdfParamSecretPrepend().ToBCryptBuffer().pvBuffer, nullptr);
    EXPECT_FALSE(SCardCryptKdfParam::FactoryFromKdfParamId(KdfParamType{0}));
    EXPECT_FALSE(SCardCryptKdfParam::FactoryFromKdfParamId(KdfParamType{12}));
}

TEST(KdfParams, AHashBecomesItsCngName)
{
    const std::pair<std::uint32_t, std::wstring> hashes[] = {
        {1, L"MD5"}, {2, L"SHA1"}, {4, L"SHA256"}, {8, L"SHA384"}, {16, L"SHA512"}};
    SCardCryptKdfParamHashAlgorithm param;
    for (const auto& [id, name] : hashes)
    {
        param.HashId = id;
        const BCryptBuffer buffer = param.ToBCryptBuffer();
        EXPECT_EQ(buffer.BufferType, 0U);
        EXPECT_EQ(buffer.cbBuffer, (name.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(static_cast<const wchar_t*>(buffer.pvBuffer), name);
    }
    param.HashId = 3;
    EXPECT_EQ(ThrownCode([&] { param.ToBCryptBuffer(); }), kInvalidParameter);
}

TEST(KdfParams, FunctionsHaveTheirCngNames)
{
    std::uint32_t id = 0;
    for (const wchar_t* name : {L"<unknown>", L"HASH", L"HMAC", L"TLS_PRF", L"SP800_56A_CONCAT", L"<unknown>"})
    {
        EXPECT_STREQ(KeyDerivationFunctionIdToName(id++), name);
    }
}

} // namespace
