// Linked into the program, whose vectors and exceptions cannot cross into peer.dll under Wine.

#include "standin/cng/Peer.h"

#include "standin/cng/peer/Calls.h"

#include <stdexcept>

namespace standin::peer
{
namespace
{

// Borrows the bytes without copying them, so they must outlive the call. A temporary in the
// argument list does, since it lives until the full expression ends.
Input In(ByteSpan bytes)
{
    return {bytes.data(), bytes.size()};
}

Input In(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Relies on the enumerators of Hash having the wire identifiers as their values.
std::uint32_t Id(Hash hash)
{
    return static_cast<std::uint32_t>(hash);
}

// Makes a call whose last argument is its result.
template <class Result>
Result Call(const char* action, auto call, auto... arguments)
{
    // Starts zeroed, so an Output has Size 0 and a bool is false until the call fills it.
    Result result{};
    if (!call(arguments..., &result))
    {
        // The action completes the sentence, as in "the peer cannot hash", so callers pass a verb
        // phrase.
        throw std::runtime_error(std::string("the peer cannot ") + action);
    }
    return result;
}

Bytes Fetch(const char* action, auto call, auto... arguments)
{
    // The whole fixed buffer comes back from the call, but only its first Size bytes are copied
    // into the result.
    const auto output = Call<Output>(action, call, arguments...);
    return {output.Data, output.Data + output.Size};
}

// Returns false for a signature that does not match and throws when the check itself cannot be
// made. Callers must keep the two apart.
bool Verify(ByteSpan key, Padding padding, ByteSpan digest, ByteSpan signature)
{
    return Call<bool>("verify with this key", PeerVerify, In(key), padding, In(digest), In(signature));
}

Bytes Encrypt(ByteSpan key, Padding padding, ByteSpan plaintext)
{
    return Fetch("encrypt this", PeerEncrypt, In(key), padding, In(plaintext));
}

} // namespace

Bytes Digest(Hash hash, ByteSpan data)
{
    return Fetch("hash", PeerDigest, Id(hash), In(data));
}

Bytes Hmac(Hash hash, ByteSpan key, ByteSpan data)
{
    return Fetch("make an HMAC", PeerHmac, Id(hash), In(key), In(data));
}

Bytes TlsPrf(ByteSpan secret, ByteSpan label, ByteSpan seed)
{
    return Fetch("derive a master secret", PeerTlsPrf, In(secret), In(label), In(seed));
}

Bytes ConcatKdf(Hash hash, ByteSpan secret, ByteSpan otherInfo)
{
    return Fetch("derive a key", PeerConcatKdf, Id(hash), In(secret), In(otherInfo));
}

std::string Base64(ByteSpan data)
{
    const Bytes text = Fetch("encode so much", PeerBase64, In(data));
    return {text.begin(), text.end()};
}

Bytes MakeCertificate(ByteSpan publicBlob, std::string_view commonName)
{
    return Fetch("certify this key", PeerMakeCertificate, In(publicBlob), In(commonName));
}

PublicKey PublicKey::FromCertificate(ByteSpan der)
{
    return PublicKey(Fetch("read the certificate", PeerKeyOfCertificate, In(der)));
}

PublicKey PublicKey::FromPem(std::string_view text)
{
    return PublicKey(Fetch("read the PEM text", PeerKeyOfPem, In(text)));
}

std::uint32_t PublicKey::GetBits() const
{
    return Call<std::uint32_t>("read the key", PeerKeyBits, In(Der));
}

bool PublicKey::VerifyPkcs1(Hash hash, ByteSpan digest, ByteSpan signature) const
{
    // SaltSize and Label keep their zero defaults, as PKCS #1 v1.5 signatures use neither.
    return Verify(Der, {Scheme::Pkcs1, Id(hash)}, digest, signature);
}

bool PublicKey::VerifyPss(Hash hash, std::uint32_t saltSize, ByteSpan digest, ByteSpan signature) const
{
    return Verify(Der, {Scheme::Pss, Id(hash), saltSize}, digest, signature);
}

bool PublicKey::VerifyEcdsa(ByteSpan digest, ByteSpan signature) const
{
    // No hash is named, because ECDSA signs the digest without encoding which hash made it.
    return Verify(Der, {Scheme::Ecdsa}, digest, signature);
}

Bytes PublicKey::EncryptPkcs1(ByteSpan plaintext) const
{
    return Encrypt(Der, {Scheme::Pkcs1}, plaintext);
}

Bytes PublicKey::EncryptOaep(Hash hash, ByteSpan label, ByteSpan plaintext) const
{
    // Designated initializers let this skip SaltSize, which lies between HashId and Label and
    // stays 0. The label is only borrowed, like the other inputs.
    return Encrypt(Der, {.Kind = Scheme::Oaep, .HashId = Id(hash), .Label = In(label)}, plaintext);
}

Bytes PublicKey::EncryptRaw(ByteSpan block) const
{
    return Encrypt(Der, {Scheme::Raw}, block);
}

// The value of a Curve enumerator is passed as the key size in bits, so a new curve needs its size
// as its value.
EcdhKey::EcdhKey(Curve curve) : PrivateDer(Fetch("make a key", PeerMakeEcdhKey, static_cast<std::uint32_t>(curve))) {}

Bytes EcdhKey::GetPublicBlob() const
{
    return Fetch("export its key", PeerEcdhPublicBlob, In(PrivateDer));
}

Bytes EcdhKey::GetCertificate() const
{
    // Certifies the public half only. The temporary blob lives until MakeCertificate() has
    // returned, which is long enough for the borrowed Input made from it.
    return MakeCertificate(GetPublicBlob(), "Peer");
}

Bytes EcdhKey::SharedSecret(const PublicKey& other) const
{
    return Fetch("agree with this key", PeerSharedSecret, In(PrivateDer), In(other.GetDer()));
}

} // namespace standin::peer
