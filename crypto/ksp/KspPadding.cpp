#include "crypto/ksp/KspPadding.h"

#include "crypto/CryptFlags.h"
#include "crypto/PlatformCalls.h"

namespace
{

// Values of a decryption's PaddingId field, beside those that have a record.
constexpr std::uint32_t kPaddingUnstated = 0;
constexpr std::uint32_t kPaddingPkcs1Encryption = 2;

// Empty for an unknown hash, which the provider then refuses with a code of its own.
const wchar_t* KspHashNameFromId(std::uint32_t hashId) noexcept
{
    const wchar_t* name = HashIdToCngName(hashId);
    return name ? name : L"";
}

KspPadding Pkcs1Signature(std::uint32_t hashId)
{
    return {BCRYPT_PAD_PKCS1, BCRYPT_PKCS1_PADDING_INFO{KspHashNameFromId(hashId)}};
}

KspPadding Oaep(std::uint32_t hashId, ByteSpan label = {})
{
    return {BCRYPT_PAD_OAEP,
            BCRYPT_OAEP_PADDING_INFO{KspHashNameFromId(hashId), AsInput(DataOrNull(label)), SizeOf(label)}};
}

KspPadding ForBasicLevelDecryption(const MsgSCardCryptDecryptKeyReq& request)
{
    switch (request.PaddingId)
    {
    case kPaddingUnstated:
        if (request.CryptFlagsBitMask & CryptFlag::kCngByteOrder)
        {
            return {BCRYPT_PAD_NONE};
        }
        [[fallthrough]];
    case CryptPadding::kPkcs1:
    case kPaddingPkcs1Encryption:
        return {BCRYPT_PAD_PKCS1};
    case CryptPadding::kOaep:
        return Oaep(CryptHash::kSha1);
    default:
        return {BCRYPT_PAD_NONE};
    }
}

} // namespace

KspPadding KspPadding::ForSigning(const MsgSCardCryptSignHashReq& request, std::uint32_t level)
{
    if (level == kCryptLevelBasic)
    {
        return Pkcs1Signature(request.HashId);
    }
    const SCardCryptPaddingInfo* record = request.PaddingInfo.Get();
    if (const auto* pss = dynamic_cast<const SCardCryptPaddingInfoPSS*>(record))
    {
        return {BCRYPT_PAD_PSS, BCRYPT_PSS_PADDING_INFO{KspHashNameFromId(pss->HashId), pss->SaltSize}};
    }
    // An ECDSA signature has no record, and wants no padding flag at all.
    return record ? Pkcs1Signature(record->HashId) : KspPadding{};
}

KspPadding KspPadding::ForDecryption(const MsgSCardCryptDecryptKeyReq& request, std::uint32_t level)
{
    if (level == kCryptLevelBasic)
    {
        return ForBasicLevelDecryption(request);
    }
    const SCardCryptPaddingInfo* record = request.PaddingInfo.Get();
    if (const auto* oaep = dynamic_cast<const SCardCryptPaddingInfoOAEP*>(record))
    {
        return Oaep(oaep->HashId, oaep->Label);
    }
    return record ? KspPadding{BCRYPT_PAD_PKCS1} : KspPadding{BCRYPT_PAD_NONE};
}

void* KspPadding::GetInfo()
{
    return std::holds_alternative<std::monostate>(Info) ? nullptr
                                                        : std::visit([](auto& info) -> void* { return &info; }, Info);
}
