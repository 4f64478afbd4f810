#include "tools/demo/Signing.h"

#include "tools/demo/Transcript.h"

#include <wincrypt.h>

namespace demo
{
namespace
{

namespace peer = standin::peer;
namespace wire = standin::wire;

Bytes Sha256(std::string_view text)
{
    return peer::Digest(peer::Hash::Sha256, Bytes(text.begin(), text.end()));
}

std::string Describe(const peer::PublicKey& key)
{
    return "RSA-" + std::to_string(key.GetBits());
}

} // namespace

wire::KeyRequest SeeKeyContainers(standin::Server& server, const wire::Names& expected)
{
    BeginStep("Keys");
    const auto status = server.Next<wire::KeyContainersStatus>();
    std::string names;
    for (const std::wstring& container : status.Containers)
    {
        names += (names.empty() ? "" : ", ") + Quoted(container);
    }
    Check(status.Containers == expected, "the driver reports other containers than the card's: " + names);
    Say("containers " + names + " of " + Quoted(status.KeyStorageProvider));

    return {.Provider = status.Provider,
            .Container = L"\\\\.\\" + status.Reader + L"\\" + status.Containers.front(),
            .KeyUsage = AT_KEYEXCHANGE,
            .KeyStorageProvider = status.KeyStorageProvider};
}

peer::PublicKey FetchCertificate(standin::Server& server, const wire::KeyRequest& key, ByteSpan expected)
{
    BeginStep("Certificate");
    const Bytes certificate = Succeeded(server.Call(wire::GetKeyContainer{key}), "GetKeyContainer").PublicKey;
    Check(certificate == Bytes(expected.begin(), expected.end()), "the certificate is not the one on the card");
    peer::PublicKey publicKey = peer::PublicKey::FromCertificate(certificate);
    Say(Quoted(key.Container) + ": X.509, " + std::to_string(certificate.size()) + " bytes, " + Describe(publicKey));
    return publicKey;
}

wire::KeyRequest EncryptPin(standin::Server& server, wire::KeyRequest key, const std::wstring& pin)
{
    BeginStep("PIN");
    const std::wstring pem = server.Next<wire::PinEncryptionInfo>().PublicKey;
    const auto driverKey = peer::PublicKey::FromPem(std::string(pem.begin(), pem.end()));
    const std::string text = peer::Base64(driverKey.EncryptOaep(peer::Hash::Sha1, {}, wire::FromString(pin)));

    key.Pin.assign(text.begin(), text.end());
    key.PinType = wire::kExchangePin | wire::kPinEncrypted;
    key.Flags |= wire::kUtf16Pin | wire::kOaepPin | wire::kBigEndianPin;
    Say("encrypted with OAEP to the " + Describe(driverKey) + " key that the driver has sent");
    return key;
}

void SignAndVerify(standin::Server& server, const wire::KeyRequest& key, const peer::PublicKey& publicKey)
{
    BeginStep("Sign");
    wire::SignHash request{key, wire::kSha256, Sha256("Let me in"), wire::Pkcs1Padding(wire::kSha256)};
    request.Key.Flags |= wire::kBigEndianData;
    const Bytes signature = Succeeded(server.Call(request), "SignHash").Data;
    Say("the card signs a SHA-256 hash with PKCS #1 padding: " + std::to_string(signature.size()) + " bytes");

    BeginStep("Verify");
    Check(publicKey.VerifyPkcs1(peer::Hash::Sha256, request.Hash, signature),
          "the signature does not match the certificate");
    Say("the signature matches the certificate");
}

} // namespace demo
