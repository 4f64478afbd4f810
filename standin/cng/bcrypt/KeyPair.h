#pragma once

#include "standin/cng/bcrypt/Algorithm.h"

namespace standin::cng
{

// A key with or without its private half. The flags and padding records are those of the BCrypt calls.
class KeyPair
{
public:
    // Of no use until it is finalized.
    KeyPair(const Algorithm& algorithm, ULONG bits);
    void Finalize();

    static KeyPair Import(const Algorithm& algorithm, std::wstring_view blobType, ByteSpan blob);
    Bytes Export(std::wstring_view blobType) const;

    ULONG GetBits() const { return Bits; }
    bool IsPrivate() const { return Private; }

    Bytes Sign(ByteSpan digest, const void* padding, ULONG flags) const;
    Bytes Decrypt(ByteSpan ciphertext, const void* padding, ULONG flags) const;
    Bytes Agree(const KeyPair& other) const;

private:
    KeyPair(const Algorithm& algorithm, ssl::Key value, bool isPrivate);

    EVP_PKEY* GetValue() const;
    ssl::KeyContext BeginPrivateOperation(int (*init)(EVP_PKEY_CTX*)) const;

    const Algorithm& Type;
    ULONG Bits;
    bool Private;
    ssl::Key Value;
};

} // namespace standin::cng
