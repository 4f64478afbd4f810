#pragma once

#include "base/Win32.h"
#include "standin/cng/Control.h"
#include "standin/cng/Peer.h"
#include "tests/support/TestBytes.h"

#include <bcrypt.h>
#include <gtest/gtest.h>

#include <vector>

// Asks for the size, then for the bytes. Both calls have to succeed, and to agree.
Bytes ReadSized(auto call)
{
    ULONG size = 0;
    EXPECT_EQ(call(nullptr, 0, &size), STATUS_SUCCESS);
    Bytes bytes(size);
    EXPECT_EQ(call(bytes.data(), size, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

// Closes the handles that it made, and fails a test that leaves any other open.
class CngFixture : public testing::Test
{
protected:
    void TearDown() override;

    BCRYPT_ALG_HANDLE Open(LPCWSTR algorithm);
    BCRYPT_KEY_HANDLE Generate(LPCWSTR algorithm, ULONG bits);
    BCRYPT_KEY_HANDLE Import(LPCWSTR algorithm, LPCWSTR blobType, Bytes blob);
    BCRYPT_SECRET_HANDLE Agree(BCRYPT_KEY_HANDLE own, BCRYPT_KEY_HANDLE other);

    // The key of the known answers, called rsa.pem in their commands. It is test data and protects nothing.
    BCRYPT_KEY_HANDLE ImportKnownRsaKey();

    static Bytes Export(BCRYPT_KEY_HANDLE key, LPCWSTR blobType = BCRYPT_PUBLIC_KEY_BLOB);

    // The key as the server gets to know it: from a certificate.
    static standin::peer::PublicKey Certify(BCRYPT_KEY_HANDLE key);

private:
    std::vector<BCRYPT_ALG_HANDLE> Providers;
    std::vector<BCRYPT_KEY_HANDLE> Keys;
    std::vector<BCRYPT_SECRET_HANDLE> Secrets;
};
