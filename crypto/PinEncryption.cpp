#include "crypto/CryptSelector.h"

#include "crypto/PlatformCalls.h"

#include <utility>

// The selector's RSA key pair. The server is sent the public half once, and from then on encrypts PINs to it.

namespace
{

struct Encoding
{
    UniqueLocalBytes Data;
    DWORD Size = 0;
};

Encoding EncodeDer(const char* structureType, const void* structure)
{
    Encoding der;
    ThrowIfFalse(CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structureType, structure,
                                     CRYPT_ENCODE_ALLOC_FLAG, nullptr, der.Data.Put(), &der.Size),
                 "CryptEncodeObjectEx");
    return der;
}

// In lines of 64 characters, each ended by CR LF.
std::wstring EncodeBase64(const Encoding& der)
{
    const auto text = ReadSized<std::vector<wchar_t>>(
        [&](wchar_t* out, DWORD /*room*/, DWORD* length) {
            ThrowIfFalse(CryptBinaryToStringW(der.Data.Get(), der.Size, CRYPT_STRING_BASE64, out, length),
                         "CryptBinaryToStringW");
        },
        NTE_BAD_PUBLIC_KEY);
    return TextWithin(text.data(), text.size());
}

Bytes ExportPublicBlob(BCRYPT_KEY_HANDLE key)
{
    return ReadSized(
        [key](BYTE* out, DWORD room, DWORD* size) {
            ThrowIfNtError(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, out, room, size, 0), "BCryptExportKey");
        },
        NTE_FAIL);
}

} // namespace

// The key is made once, and the server hears of it once. Until the controller has sent it, each commit that agrees on
// encrypted PINs posts it again: the post or the send may have failed, or the commit that posted it, which leaves the
// machine short of Active.
void NimoCryptSelector::AnnouncePinEncryptionKey() noexcept
{
    if (PinKeyAnnounced)
    {
        return;
    }
    if (PinPublicKey.empty())
    {
        GeneratePinEncryptionKey();
    }
    if (PinPublicKey.empty())
    {
        return;
    }
    TraceExceptions("Posting the PIN-encryption key", [this] {
        const auto info = lumo::MakeRef<MsgInternalPinEncryptionInfo>();
        info->PinEncryptionPublicKey = PinPublicKey;
        info->Binding = Driver.GetBindingNumber(); // On the state machine, which alone moves to the next binding.
        Driver.PostMessage(info);
    });
}

void NimoCryptSelector::OnPinKeyAnnounced() noexcept
{
    PinKeyAnnounced = true;
}

// The workers may be running, and read the key under the lock. It is there before the server hears of it.
void NimoCryptSelector::GeneratePinEncryptionKey() noexcept
{
    TraceExceptions("Making the PIN-encryption key", [this] {
        UniqueBCryptAlgorithm algorithm;
        UniqueBCryptKey key;
        ThrowIfNtError(BCryptOpenAlgorithmProvider(algorithm.Put(), BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0),
                       "BCryptOpenAlgorithmProvider");
        ThrowIfNtError(BCryptGenerateKeyPair(algorithm.Get(), key.Put(), PinKeyBits, 0), "BCryptGenerateKeyPair");
        ThrowIfNtError(BCryptFinalizeKeyPair(key.Get(), 0), "BCryptFinalizeKeyPair");

        std::wstring publicKey = PublicBlobToPem(ExportPublicBlob(key.Get()));
        lumo::CriticalSectionLock lock(PinLock);
        PinAlgorithm = std::move(algorithm);
        PinKey = std::move(key);
        PinPublicKey = std::move(publicKey);
    });
}

// Whatever the current binding says of PIN encryption: the key may stem from an earlier one.
void NimoCryptSelector::ResetPinEncryption() noexcept
{
    ReleasePinEncryptionKey();
}

void NimoCryptSelector::ReleasePinEncryptionKey() noexcept
{
    lumo::CriticalSectionLock lock(PinLock);
    PinKey.Reset();
    PinAlgorithm.Reset();
    PinPublicKey.clear();
    PinKeyAnnounced = false;
}

std::wstring NimoCryptSelector::PublicBlobToPem(ByteSpan rsaPublicBlob)
{
    const Encoding rsaPublicKey = EncodeDer(CNG_RSA_PUBLIC_KEY_BLOB, rsaPublicBlob.data());

    char algorithm[] = szOID_RSA_RSA;
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = algorithm;
    info.PublicKey.pbData = rsaPublicKey.Data.Get();
    info.PublicKey.cbData = rsaPublicKey.Size;

    // The body ends in a line break of its own, so an empty line follows it. That is the form the server expects.
    return L"-----BEGIN PUBLIC KEY-----\n" + EncodeBase64(EncodeDer(X509_PUBLIC_KEY_INFO, &info)) +
           L"\n-----END PUBLIC KEY-----\n";
}

lumo::SecretVector<std::uint8_t> NimoCryptSelector::DecryptPinToBytes(const RequestPin& pin)
{
    lumo::CriticalSectionLock lock(PinLock);
    return WithOutOfMemoryCode(NTE_NO_MEMORY, [&] { return DecryptPin(PinKey.Get(), pin); });
}

lumo::SecretVector<wchar_t> NimoCryptSelector::DecryptPinToString(const RequestPin& pin)
{
    return WithOutOfMemoryCode(NTE_NO_MEMORY, [&] {
        const lumo::SecretVector<std::uint8_t> bytes = DecryptPinToBytes(pin);
        lumo::SecretVector<wchar_t> units(bytes.size() / 2);
        for (std::size_t i = 0; i < units.size(); ++i)
        {
            units[i] = static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
        return units;
    });
}

lumo::SecretVector<std::uint8_t> NimoCryptSelector::DecryptPin(BCRYPT_KEY_HANDLE key, const RequestPin& pin)
{
    if (pin.IsEmpty())
    {
        THROW_WIN32(NTE_INVALID_PARAMETER, "There is no PIN to decrypt");
    }
    if (!key)
    {
        THROW_WIN32(NTE_FAIL, "The PIN is encrypted, but there is no PIN-encryption key");
    }

    Bytes ciphertext = DecodeBase64(pin.GetText());
    if (!pin.IsInCngByteOrder())
    {
        SwapByteOrder(ciphertext);
    }

    BCRYPT_OAEP_PADDING_INFO oaep{BCRYPT_SHA1_ALGORITHM, nullptr, 0};
    void* const paddingInfo = pin.UsesOaep() ? &oaep : nullptr;
    const DWORD padding = pin.UsesOaep() ? BCRYPT_PAD_OAEP : BCRYPT_PAD_PKCS1;
    return ReadSized<lumo::SecretVector<std::uint8_t>>([&](BYTE* out, DWORD room, DWORD* size) {
        ThrowIfNtError(BCryptDecrypt(key, ciphertext.data(), SizeOf(ciphertext), paddingInfo, nullptr, 0, out, room,
                                     size, padding),
                       "BCryptDecrypt");
    });
}

Bytes NimoCryptSelector::DecodeBase64(const PinText& text)
{
    return ReadSized([&text](BYTE* out, DWORD /*room*/, DWORD* size) {
        ThrowIfFalse(
            CryptStringToBinaryW(text.data(), SizeOf(text) - 1, CRYPT_STRING_BASE64, out, size, nullptr, nullptr),
            "CryptStringToBinaryW");
    });
}
