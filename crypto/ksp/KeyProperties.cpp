#include "crypto/ksp/KeyProperties.h"

#include "crypto/PlatformCalls.h"
#include "protocol/crypt/CryptIds.h"

#include <string_view>

namespace
{

constexpr struct
{
    std::wstring_view CngName;
    std::uint32_t Id;
} kKeyAlgorithms[] = {
    {BCRYPT_RSA_ALGORITHM, CryptKeyAlgorithm::kRsa},
    {BCRYPT_RSA_SIGN_ALGORITHM, CryptKeyAlgorithm::kRsaSign},
    {BCRYPT_ECDH_P256_ALGORITHM, CryptKeyAlgorithm::kEcdhP256},
    {BCRYPT_ECDH_P384_ALGORITHM, CryptKeyAlgorithm::kEcdhP384},
    {BCRYPT_ECDH_P521_ALGORITHM, CryptKeyAlgorithm::kEcdhP521},
    {BCRYPT_ECDSA_P256_ALGORITHM, CryptKeyAlgorithm::kEcdsaP256},
    {BCRYPT_ECDSA_P384_ALGORITHM, CryptKeyAlgorithm::kEcdsaP384},
    {BCRYPT_ECDSA_P521_ALGORITHM, CryptKeyAlgorithm::kEcdsaP521},
};

// A call in the form that ReadSized takes.
auto PropertyReader(NCRYPT_HANDLE object, const wchar_t* property)
{
    return [=](BYTE* out, DWORD room, DWORD* size) {
        if (const auto status = NCryptGetProperty(object, property, out, room, size, NCRYPT_SILENT_FLAG))
        {
            THROW_WIN32(status, "Cannot read the property '" << property << "'");
        }
    };
}

std::uint32_t GetNumber(NCRYPT_HANDLE object, const wchar_t* property)
{
    std::uint32_t value = 0;
    DWORD size = 0;
    PropertyReader(object, property)(reinterpret_cast<BYTE*>(&value), sizeof value, &size);
    return value;
}

std::wstring TextOf(ByteSpan value)
{
    std::vector<wchar_t> units(value.size() / sizeof(wchar_t));
    std::copy_n(value.data(), units.size() * sizeof(wchar_t), reinterpret_cast<BYTE*>(units.data()));
    return TextWithin(units.data(), units.size());
}

} // namespace

UniqueKspProvider OpenProvider(const std::wstring& name)
{
    NCRYPT_PROV_HANDLE provider = 0;
    ThrowIfFailed(NCryptOpenStorageProvider(&provider, name.c_str(), 0), "NCryptOpenStorageProvider");
    return UniqueKspProvider(provider);
}

void SelectReader(NCRYPT_PROV_HANDLE provider, const std::wstring& reader)
{
    const auto size = static_cast<DWORD>((reader.size() + 1) * sizeof(wchar_t));
    ThrowIfFailed(
        NCryptSetProperty(provider, NCRYPT_READER_PROPERTY, AsInput(reader.c_str()), size, NCRYPT_SILENT_FLAG),
        "Selecting the reader");
}

Bytes GetSmartCardGuid(NCRYPT_PROV_HANDLE provider)
{
    Bytes guid;
    TraceExceptions("Reading the card's identifier",
                    [&] { guid = ReadSized(PropertyReader(provider, NCRYPT_SMARTCARD_GUID_PROPERTY)); });
    return guid;
}

std::uint32_t GetKeyAlgorithmId(NCRYPT_KEY_HANDLE key)
{
    const std::wstring name = TextOf(ReadSized(PropertyReader(key, NCRYPT_ALGORITHM_PROPERTY)));
    for (const auto& algorithm : kKeyAlgorithms)
    {
        if (algorithm.CngName == name)
        {
            return algorithm.Id;
        }
    }
    return 0;
}

Bytes GetCertificate(NCRYPT_KEY_HANDLE key, bool resultsByteCountOnly)
{
    return ReadResult(resultsByteCountOnly, PropertyReader(key, NCRYPT_CERTIFICATE_PROPERTY));
}

std::uint32_t GetKeyLength(NCRYPT_KEY_HANDLE key)
{
    return GetNumber(key, NCRYPT_LENGTH_PROPERTY);
}

std::uint32_t GetKeyUsage(NCRYPT_KEY_HANDLE key)
{
    return GetNumber(key, NCRYPT_KEY_USAGE_PROPERTY);
}

std::wstring GetAssociatedEcdhContainer(NCRYPT_KEY_HANDLE key)
{
    // Most keys have none, which is not worth a trace.
    const auto read = [key](BYTE* out, DWORD room, DWORD* size) {
        const auto status = NCryptGetProperty(key, NCRYPT_ASSOCIATED_ECDH_KEY, out, room, size, NCRYPT_SILENT_FLAG);
        return status != NTE_NOT_FOUND && TraceIfFailed(status, "Reading the associated ECDH key");
    };

    // Here a size counts even when it comes with a failure.
    DWORD size = 0;
    read(nullptr, 0, &size);

    std::wstring name;
    TraceExceptions("Reading the associated ECDH key", [&] {
        Bytes value(CheckWantedSize(size));
        if (size != 0 && read(value.data(), SizeOf(value), &size) && size != 0)
        {
            name = TextOf(value);
        }
    });
    return name;
}
