/*
 * Passes plain structs and pointers through C-linkage functions, so that no C++ container or
 * exception has to cross the library's edge. The caller lends its bytes as Input and supplies the
 * Output that receives the result.
 */
#pragma once

// What peer.dll exports; standin/cng/Peer.h is the way to use it. Keys are DER. A hash is its wire identifier.
// Each call returns false when it fails.

#include "standin/cng/Export.h"

#include <cstddef>
#include <cstdint>

namespace standin::peer
{

struct Input
{
    const std::uint8_t* Data;
    std::size_t Size;
};

struct Output
{
    // How many bytes of Data count. A result of more than 8192 bytes has no room here.
    std::size_t Size;
    std::uint8_t Data[8192];
};

enum class Scheme : std::uint32_t
{
    Raw,
    Pkcs1,
    Oaep,
    Pss,
    Ecdsa,
};

// Fields that a scheme does not need stay zero: for ECDSA the wrappers set Kind alone.
struct Padding
{
    Scheme Kind;
    std::uint32_t HashId = 0;
    std::uint32_t SaltSize = 0;
    Input Label{};
};

extern "C"
{
STANDIN_CNG_API bool PeerDigest(std::uint32_t hash, Input data, Output* digest);
STANDIN_CNG_API bool PeerHmac(std::uint32_t hash, Input key, Input data, Output* mac);
STANDIN_CNG_API bool PeerTlsPrf(Input secret, Input label, Input seed, Output* derived);
STANDIN_CNG_API bool PeerConcatKdf(std::uint32_t hash, Input secret, Input otherInfo, Output* derived);
STANDIN_CNG_API bool PeerBase64(Input data, Output* text);

STANDIN_CNG_API bool PeerMakeCertificate(Input publicBlob, Input commonName, Output* certificate);
STANDIN_CNG_API bool PeerKeyOfCertificate(Input certificate, Output* publicKey);
STANDIN_CNG_API bool PeerKeyOfPem(Input text, Output* publicKey);
STANDIN_CNG_API bool PeerKeyBits(Input publicKey, std::uint32_t* bits);
// Two answers: the return value tells whether the check could be made, *valid whether the
// signature matched.
STANDIN_CNG_API bool PeerVerify(Input publicKey, Padding padding, Input digest, Input signature, bool* valid);
STANDIN_CNG_API bool PeerEncrypt(Input publicKey, Padding padding, Input plaintext, Output* ciphertext);

STANDIN_CNG_API bool PeerMakeEcdhKey(std::uint32_t bits, Output* privateKey);
STANDIN_CNG_API bool PeerEcdhPublicBlob(Input privateKey, Output* publicBlob);
STANDIN_CNG_API bool PeerSharedSecret(Input privateKey, Input publicKey, Output* secret);
}

} // namespace standin::peer
