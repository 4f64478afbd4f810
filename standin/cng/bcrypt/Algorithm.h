#pragma once

#include "standin/cng/OpenSsl.h"
#include "standin/cng/bcrypt/Call.h"

namespace standin::cng
{

enum class Family
{
    Hash,
    Rsa,
    Ecdsa,
    Ecdh,
};

struct Algorithm
{
    std::wstring_view Name;
    Family Kind;
    const char* SslName; // Of the hash, the key type or the curve.
    ULONG PublicMagic = 0;
    ULONG PrivateMagic = 0;
    ULONG CurveBits = 0;
    std::uintptr_t FixedHandle = 0; // A provider that is always open. Keys from certificates are imported with it.
};

std::span<const Algorithm> GetAlgorithms();

// Refuses a name that is no hash's as not supported.
const EVP_MD* FindHash(std::wstring_view name);

Bytes Digest(const EVP_MD* hash, ByteSpan data);

} // namespace standin::cng
