#pragma once

// Between CNG's key blobs and OpenSSL's keys.

#include "standin/cng/bcrypt/Algorithm.h"

namespace standin::cng
{

ssl::Key ReadKeyBlob(const Algorithm& algorithm, ByteSpan blob, bool isPrivate);
Bytes WriteKeyBlob(const Algorithm& algorithm, const EVP_PKEY* key, bool withPrivate);

Bytes ToBigEndian(const BIGNUM* number, std::size_t size);

constexpr ULONG BytesOfBits(ULONG bits)
{
    return (bits + 7) / 8;
}

} // namespace standin::cng
