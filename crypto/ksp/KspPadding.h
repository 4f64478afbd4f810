#pragma once

#include "crypto/Handles.h"
#include "protocol/crypt/CryptRequests.h"

#include <cstdint>
#include <variant>

// A request's padding as NCrypt takes it. It may point into the request.
struct KspPadding
{
    static KspPadding ForSigning(const MsgSCardCryptSignHashReq& request, std::uint32_t level);
    static KspPadding ForDecryption(const MsgSCardCryptDecryptKeyReq& request, std::uint32_t level);

    // Null for a padding that needs none.
    void* GetInfo();

    DWORD Flags = 0;
    std::variant<std::monostate, BCRYPT_PKCS1_PADDING_INFO, BCRYPT_PSS_PADDING_INFO, BCRYPT_OAEP_PADDING_INFO> Info{};
};
