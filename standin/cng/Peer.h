#pragma once

// The cryptography of the other side: the server, its ECDH peer, and whoever issued the cards. It is OpenSSL's, and
// shares no code with the BCrypt stand-in. Link the target standin_peer.
//
// Numbers, signatures and ciphertexts are big-endian. What cannot be done throws std::runtime_error.

#include "base/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace standin::peer
{

// The values are those on the wire.
enum class Hash : std::uint32_t
{
    Md5 = 1,
    Sha1 = 2,
    Sha256 = 4,
    Sha384 = 8,
    Sha512 = 16,
};

enum class Curve : std::uint32_t
{
    P256 = 256,
    P384 = 384,
    P521 = 521,
};

Bytes Digest(Hash hash, ByteSpan data);
Bytes Hmac(Hash hash, ByteSpan key, ByteSpan data);

// The 48 bytes of a TLS 1.0 master secret.
Bytes TlsPrf(ByteSpan secret, ByteSpan label, ByteSpan seed);

// The one-step derivation of SP 800-56A, as long as one hash.
Bytes ConcatKdf(Hash hash, ByteSpan secret, ByteSpan otherInfo);

// On one line.
std::string Base64(ByteSpan data);

// A DER certificate for a CNG public-key blob, RSA or elliptic, from an issuer that lives only for this call.
Bytes MakeCertificate(ByteSpan publicBlob, std::string_view commonName);

class PublicKey
{
public:
    static PublicKey FromCertificate(ByteSpan der);
    static PublicKey FromPem(std::string_view text);

    std::uint32_t GetBits() const;

    bool VerifyPkcs1(Hash hash, ByteSpan digest, ByteSpan signature) const;
    bool VerifyPss(Hash hash, std::uint32_t saltSize, ByteSpan digest, ByteSpan signature) const;
    bool VerifyEcdsa(ByteSpan digest, ByteSpan signature) const; // r and s, of equal size

    Bytes EncryptPkcs1(ByteSpan plaintext) const;
    Bytes EncryptOaep(Hash hash, ByteSpan label, ByteSpan plaintext) const;
    Bytes EncryptRaw(ByteSpan block) const; // as long as the modulus, and less than it

    // The SubjectPublicKeyInfo.
    const Bytes& GetDer() const { return Der; }

private:
    explicit PublicKey(Bytes der) : Der(std::move(der)) {}

    Bytes Der;
};

// A fresh key pair.
class EcdhKey
{
public:
    explicit EcdhKey(Curve curve);

    Bytes GetPublicBlob() const;
    Bytes GetCertificate() const;

    // The X coordinate, as long as the curve's field.
    Bytes SharedSecret(const PublicKey& other) const;

private:
    Bytes PrivateDer;
};

} // namespace standin::peer
