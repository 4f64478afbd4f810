#include "tests/protocol/WireFixture.h"
#include "tests/support/FreeWatch.h"

#include <algorithm>
#include <array>

namespace
{

using namespace std::string_literals;
using testing::EndsWith;

constexpr std::uint32_t kFailure = 0x80090020;

class CryptResponses : public WireFixture
{
};

IN_BOTH_HEADER_MODES(CryptResponses);

TEST_P(CryptResponses, OneItemHasAnOffsetEvenWhenEmpty)
{
    const auto sign = Answer<MsgSCardCryptSignHashRsp>();
    const auto decrypt = Answer<MsgSCardCryptDecryptKeyRsp>();
    const auto derive = Answer<MsgSCardCryptDeriveKeyRsp>();
    const auto expect = [&](const char* narrow, const char* wide, std::uint8_t flags) {
        EXPECT_EQ(Write(*sign), Packet(0xA6, narrow, flags));
        EXPECT_EQ(Write(*decrypt), Packet(0xA7, narrow, flags));
        EXPECT_EQ(Write(*derive), Packet(0xAB, wide, flags));
    };
    expect("##0 @12 #0", "##0 @@16 ##0", 0);

    sign->Signature = {1, 2, 3};
    decrypt->DecryptedData = derive->DecryptedData = {1, 2, 3};
    expect("##0 @12 #3 01 02 03", "##0 @@16 ##3 01 02 03", 0);

    sign->Result = decrypt->Result = derive->Result = kFailure;
    expect("80090020 #0 #0", "80090020 ##0 ##0", 0);

    sign->ResultsByteCountOnly = decrypt->ResultsByteCountOnly = derive->ResultsByteCountOnly = true;
    expect("80090020 #0 #0", "80090020 ##0 ##0", 0x04);

    sign->Result = decrypt->Result = derive->Result = 0;
    expect("##0 #0 #3", "##0 ##0 ##3", 0x04);

    EXPECT_THAT(sign->ToString(), EndsWith(L" Signature Size: 3 ResultsByteCountOnly: 1"));
    EXPECT_THAT(decrypt->ToString(), EndsWith(L" DecryptedData Size: 3 ResultsByteCountOnly: 1"));
    EXPECT_THAT(derive->ToString(), EndsWith(L" DecryptedData Size: 3 ResultsByteCountOnly: 1"));
}

constexpr std::array<std::uint8_t, 8> kKey = {0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C, 0x15};
int FreedWithKey = 0;

void OnFree(ByteSpan block)
{
    FreedWithKey += std::search(block.begin(), block.end(), kKey.begin(), kKey.end()) != block.end() ? 1 : 0;
}

TEST_P(CryptResponses, LeaveNoKeyInFreedMemory)
{
    WATCH_FREED_MEMORY_OR_SKIP(OnFree);
    FreedWithKey = 0;

    // Long enough to be split, with a copy of the key in each packet.
    const auto send = [this](auto response) {
        for (int i = 0; i < 600; ++i)
        {
            response->DecryptedData.insert(response->DecryptedData.end(), kKey.begin(), kKey.end());
        }
        EXPECT_EQ(response->ToVcProtocol(Caps)->Continuations.size(), 2U);
    };
    send(Answer<MsgSCardCryptDecryptKeyRsp>());
    send(Answer<MsgSCardCryptDeriveKeyRsp>());
    EXPECT_EQ(FreedWithKey, 0);
}

TEST_P(CryptResponses, CreateSecretAgreement)
{
    const auto response = Answer<MsgSCardCryptCreateSecretAgreementRsp>();
    response->SecretAgreementHandle = 0xABCD;
    EXPECT_EQ(Write(*response), Packet(0xA9, "##0 0000ABCD"));
    EXPECT_THAT(response->ToString(), EndsWith(L" SecretAgreementHandle: 0x0000ABCD"));
}

TEST_P(CryptResponses, GetKeyContainerKeepsItsSizeAtEveryLevel)
{
    const auto response = Answer<MsgSCardCryptGetKeyContainerRsp>();
    response->PublicKeyFormat = 1;
    response->PublicKey = {0x30, 0x82, 0x01};
    response->SupportedHashFlagsBitMask = 31;
    response->SupportedPaddingBitMask = 15;
    response->SupportedCipherBitMask = 16;
    response->KeyAlgorithmId = 104;
    response->KeyLength = 256;
    response->DetailedKeyUsage = 2;
    response->AssociatedECDHKeyContainerName = L"E";

    Caps.Level = 1;
    EXPECT_EQ(Write(*response), Packet(0xA5, "##0 ##1 @48 #3 ##31 ##15 ##16 ##0 ##0 ##0 ##0 ##0 30 82 01"));
    Caps.Level = 2;
    EXPECT_EQ(Write(*response),
              Packet(0xA5, "##0 ##1 @48 #3 ##31 ##15 ##16 ##104 ##256 ##2 @@51 ##4 30 82 01 'E' 0000"));
    response->ResultsByteCountOnly = true;
    EXPECT_EQ(Write(*response), Packet(0xA5, "##0 ##1 #0 #3 ##31 ##15 ##16 ##104 ##256 ##2 ##0 ##4", 0x04));
    response->Result = kFailure;
    EXPECT_EQ(Write(*response), Packet(0xA5, "80090020 ##1 #0 #0 ##31 ##15 ##16 ##104 ##256 ##2 ##0 ##0", 0x04));

    EXPECT_EQ(response->ToString(),
              L"MsgSCardCryptGetKeyContainerRsp: ExecCtx: 7 Result: 0x80090020 PublicKeyFormat: 1 PublicKey Size: 3"
              L" SupportedHashFlagsBitMask: 0x0000001F SupportedPaddingBitMask: 0x0000000F"
              L" SupportedCipherBitMask: 0x00000010 KeyAlgorithmId: ECDSA_P256 (Id: 104) KeyLength: 256"
              L" DetailedKeyUsage: 0x00000002 AssociatedECDHKeyContainerName: 'E' ResultsByteCountOnly: 1");
}

TEST_P(CryptResponses, WhatItsFieldsCannotDescribeIsRefusedNotTruncated)
{
    const auto sign = Answer<MsgSCardCryptSignHashRsp>();
    sign->Signature = Pattern(65535);
    EXPECT_EQ(WriteAll(*sign).size(), 33U);
    sign->Signature.push_back(0);
    EXPECT_EQ(Write(*sign), Packet(0xA6, "80090028 #0 #0"));

    MsgSCardCryptKeyContainersStatus status;
    status.MszKeyContainerNames = std::wstring(32750, L'N') + L"\0\0"s;
    EXPECT_EQ(ThrownCode([&] { WriteAll(status); }), 0U);
    status.KeyContainerSlots = {1}; // Its offset would be 65540.
    EXPECT_NE(ThrownCode([&] { WriteAll(status); }), 0U);
}

TEST_P(CryptResponses, KeyContainersStatusLeavesOutWhatIsEmptyOrAboveTheLevel)
{
    const MsgInternalKeyContainersStatus found({L"R", {0x3B}, L"P", L"A\0B\0\0"s, 3, L"K", {0x1, 0xA}, {0xC1, 0xC2}});
    MsgSCardCryptKeyContainersStatus status(found);

    Caps.Level = 2;
    EXPECT_EQ(Write(status), Layout("#65 A3 00 #36 #4 #40 #1 #41 #4 #45 #10 ##3 #55 #4 #59 #4 #63 #2"
                                    " 'R' 0000 3B 'P' 0000 'A' 0000 'B' 0000 0000 'K' 0000 0001 000A C1 C2"));

    const std::wstring fields = L" ReaderName: 'R' ATR: [3B] ProviderName: 'P' MszKeyContainerNames: 'A|B'"
                                L" CryptRedirectionSupportLevel: 0x00000003 KeyStorageProviderName: 'K'"
                                L" KeyContainerSlots: [0001000A] CardHolderUniqueId: [C1C2]";
    EXPECT_EQ(found.ToString(), L"MsgInternalKeyContainersStatus" + fields);
    EXPECT_EQ(status.ToString(), L"MsgSCardCryptKeyContainersStatus: ExecCtx: 0" + fields);

    Caps.Level = 1;
    status.ATR.clear();
    EXPECT_EQ(Write(status), Layout("#54 A3 00 #36 #4 #0 #0 #40 #4 #44 #10 ##0 ##0 ##0 ##0"
                                    " 'R' 0000 'P' 0000 'A' 0000 'B' 0000 0000"));
}

TEST_P(CryptResponses, PinEncryptionInfo)
{
    EXPECT_EQ(Write(MsgSCardCryptPinEncryptionInfo()), Layout("#8 A4 00 #0 #0"));

    const MsgSCardCryptPinEncryptionInfo info(L"PEM");
    EXPECT_EQ(Write(info), Layout("#16 A4 00 #8 #8 'PEM' 0000"));
    EXPECT_EQ(info.ToString(), L"MsgSCardCryptPinEncryptionInfo: ExecCtx: 0 PinEncryptionPublicKeySize: 3");
}

} // namespace
