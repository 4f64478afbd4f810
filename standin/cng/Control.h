#pragma once

// bcrypt.dll on OpenSSL, and what a test can ask of it. Link the target standin_cng.
//
// It has the calls of standin/posix/include/bcrypt.h on both targets, and any thread may make them:
//   algorithms  RSA, ECDSA and ECDH on P-256, P-384 and P-521; MD5, SHA1, SHA256, SHA384 and SHA512 without a key
//   blobs       "PUBLICBLOB" and "PRIVATEBLOB", or the same under their RSA and ECC names
//   signing     PKCS #1 (no DigestInfo when the algorithm is null), PSS, and ECDSA as r and s
//   decryption  PKCS #1, OAEP and raw; the size query decrypts, and gives the exact size
//   agreement   an ECDH private key with any public key on its curve: a certificate's key is imported as ECDSA
//   derivation  of the big-endian secret Z; a smaller buffer gets the leading bytes; other parameters are ignored
//     "HASH"              H(prepends, Z, appends), by default with SHA-1
//     "HMAC"              the HMAC of the same, keyed with the parameter or, by the flag, with Z
//     "TLS_PRF"           48 bytes of the TLS 1.0 function; needs a label and a seed of 64 bytes
//     "SP800_56A_CONCAT"  H(00000001, Z, algorithm, party U, party V, public, private); needs the first three, and
//                         the curve chooses H: SHA-256, SHA-384 or SHA-512
//     "TRUNCATE"          Z itself, least significant byte first
//
// On Linux the same library has the calls of wincrypt.h. Under Wine those are Wine's own, but for the import of a
// certificate's P-521 key, which cryptoapi/WineCrypt32.cpp adds.

#include "standin/cng/Export.h"

#include <cstdint>

namespace standin
{

struct CngCounts
{
    // What is open now, in the whole process: the simulated cards' keys are among it.
    std::uint32_t Providers;
    std::uint32_t Keys;
    std::uint32_t Secrets;
    std::uint32_t CryptoApiHandles; // Contexts, keys, hashes and certificates. Always 0 under Wine.

    // Mistakes since the process started.
    std::uint32_t InvalidHandles;
    std::uint32_t ProvidersClosedEarly; // While a private key was open. Imported public keys may outlive a provider.

    bool operator==(const CngCounts&) const = default;
};

extern "C"
{
STANDIN_CNG_API void CngReadCounts(CngCounts* counts);

// Lets the next `skip` calls of the named BCrypt function pass, and makes the one after them do nothing and return
// the status. A null name withdraws the failure.
STANDIN_CNG_API void CngFailOnce(const char* function, std::int32_t status, std::uint32_t skip);

// While this is on, all RSA key pairs of one size are the same pair, and only the first takes time to make.
STANDIN_CNG_API void CngRepeatRsaKey(bool repeat);
}

inline CngCounts GetCngCounts()
{
    CngCounts counts{};
    CngReadCounts(&counts);
    return counts;
}

} // namespace standin
