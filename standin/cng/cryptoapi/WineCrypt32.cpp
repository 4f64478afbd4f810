// Wine 8 cannot import the key of a certificate on P-521. This crypt32.dll, which a program finds before Wine's, does
// that one thing and passes all else on.

// Has wincrypt.h declare the calls as exports, not as imports.
#define WINIMPM __declspec(dllexport)

#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <span>
#include <string_view>

namespace
{

// 521 bits round up to 66 bytes.
constexpr ULONG kCoordinateSize = 66;

// Both libraries stay for good: were this one unloaded, the name would lead to Wine's from then on.
HMODULE LoadWineLibrary()
{
    HMODULE self = nullptr;
    // An address inside this library identifies it without its name, and the pin keeps it loaded
    // until the process ends.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&LoadWineLibrary), &self);
    // The full path matters: the bare name would find this library, which is already loaded under
    // it.
    return LoadLibraryW(LR"(C:\windows\system32\crypt32.dll)");
}

template <class Function>
Function* FindInWine(const char* name)
{
    // Each function type has its own copy of this static, set on first use. Loading the library
    // again yields the same module.
    static const HMODULE library = LoadWineLibrary();
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Takes the type and the export's name from one word, so the two cannot disagree.
#define WINE(function) FindInWine<decltype(function)>(#function)

bool IsUncompressedP521(const CERT_PUBLIC_KEY_INFO& info)
{
    constexpr BYTE kCurveOid[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    const std::span parameters(info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData);
    // One byte for the form of the point and two coordinates make 1 + 2 * 66 = 133 bytes. The size
    // is tested before the first byte is read. Keys on other curves and points in other forms go
    // to Wine.
    return std::string_view(info.Algorithm.pszObjId) == szOID_ECC_PUBLIC_KEY &&
           std::ranges::equal(parameters, kCurveOid) && info.PublicKey.cbData == 1 + 2 * kCoordinateSize &&
           info.PublicKey.pbData[0] == 4;
}

// Needs 132 readable bytes, x and then y, which IsUncompressedP521 has established.
BOOL ImportP521(const BYTE* coordinates, BCRYPT_KEY_HANDLE* key)
{
    // The head and the coordinates must lie side by side as one blob. Two ULONGs followed by bytes
    // leave no gap, so the size is 8 + 132 = 140.
    struct
    {
        BCRYPT_ECCKEY_BLOB Head{BCRYPT_ECDSA_PUBLIC_P521_MAGIC, kCoordinateSize};
        BYTE Coordinates[2 * kCoordinateSize]{};
    } blob;
    std::copy_n(coordinates, sizeof blob.Coordinates, blob.Coordinates);

    const auto fixedProvider = reinterpret_cast<BCRYPT_ALG_HANDLE>(0x301); // ECDSA on P-521
    const NTSTATUS status = BCryptImportKeyPair(fixedProvider, nullptr, BCRYPT_ECCPUBLIC_BLOB, key,
                                                reinterpret_cast<BYTE*>(&blob), sizeof blob, 0);
    SetLastError(status);
    return BCRYPT_SUCCESS(status);
}

} // namespace

BOOL WINAPI CryptImportPublicKeyInfoEx2(DWORD encoding, CERT_PUBLIC_KEY_INFO* info, DWORD flags, void* reserved,
                                        BCRYPT_KEY_HANDLE* key)
{
    // The information is read before Wine sees it, so it must not be null. The + 1 steps over the
    // byte that names the form of the point.
    return IsUncompressedP521(*info) ? ImportP521(info->PublicKey.pbData + 1, key)
                                     : WINE(CryptImportPublicKeyInfoEx2)(encoding, info, flags, reserved, key);
}

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD size)
{
    // The context is Wine's own object, so CertFreeCertificateContext below has to hand it back to
    // Wine as well.
    return WINE(CertCreateCertificateContext)(encoding, der, size);
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT certificate)
{
    return WINE(CertFreeCertificateContext)(certificate);
}

BOOL WINAPI CryptBinaryToStringW(const BYTE* data, DWORD size, DWORD flags, LPWSTR out, DWORD* length)
{
    // Passed on unchanged, like the calls after it; they are exported because a program that loads
    // this library looks for them here.
    return WINE(CryptBinaryToStringW)(data, size, flags, out, length);
}

BOOL WINAPI CryptStringToBinaryW(LPCWSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skipped,
                                 DWORD* format)
{
    return WINE(CryptStringToBinaryW)(text, length, flags, out, size, skipped, format);
}

BOOL WINAPI CryptEncodeObjectEx(DWORD encoding, LPCSTR type, const void* structure, DWORD flags,
                                CRYPT_ENCODE_PARA* allocator, void* out, DWORD* size)
{
    return WINE(CryptEncodeObjectEx)(encoding, type, structure, flags, allocator, out, size);
}
