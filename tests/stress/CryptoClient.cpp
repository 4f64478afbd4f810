#include "tests/stress/Clients.h"
#include "tests/support/TestBytes.h"

using namespace standin;

namespace stress
{
namespace
{

// Numbers travel with their least significant byte first.
class CryptoClient
{
public:
    CryptoClient(Binding& binding, const Seat& seat, Dice& dice) : Link(binding), Place(seat), Chance(dice) {}

    void Run()
    {
        const std::vector<TokenKey>& keys = TokenOf(Place.Card).Keys;
        if (keys.size() > 1 && Link.Agreed.Crypto->Level >= 3 && Chance.OneIn(4))
        {
            Agree(keys[1]);
            return;
        }
        const auto operation = Chance.OneOf(
            {&CryptoClient::FetchCertificate, &CryptoClient::VerifyPin, &CryptoClient::Sign, &CryptoClient::Decrypt});
        (this->*operation)(keys[0]);
    }

private:
    template <class Request>
    typename Request::Response Call(const Request& request)
    {
        return Link.Call(request, Chance);
    }

    wire::KeyRequest Name(const TokenKey& key)
    {
        wire::KeyRequest request{.Provider = Place.Provider,
                                 .Container = LR"(\\.\)" + Place.Reader.Name + L'\\' + key.Container,
                                 .KeyUsage = key.KeySpec,
                                 .PinType = wire::kPinInClear | wire::kExchangePin,
                                 .Pin = kTestPin,
                                 .KeyStorageProvider = Place.Provider};
        if (Link.PinKey && Chance.OneIn(2))
        {
            const Bytes pin(request.Pin.begin(), request.Pin.end());
            const std::string text = peer::Base64(Reversed(Link.PinKey->EncryptPkcs1(pin)));
            request.PinType = wire::kPinEncrypted | wire::kExchangePin;
            request.Pin.assign(text.begin(), text.end());
        }
        return request;
    }

    void FetchCertificate(const TokenKey& key)
    {
        Require(Call(wire::GetKeyContainer{Name(key)}).PublicKey == key.Certificate, "The certificate is garbled");
    }

    void VerifyPin(const TokenKey& key) { Call(wire::VerifyPin{Name(key)}); }

    void Sign(const TokenKey& key)
    {
        const Bytes hash = Chance.Data(32);
        const Bytes signature =
            Call(wire::SignHash{Name(key), wire::kSha256, hash, wire::Pkcs1Padding(wire::kSha256)}).Data;
        Require(PublicKeyOf(key).VerifyPkcs1(peer::Hash::Sha256, hash, Reversed(signature)), "The signature is wrong");
    }

    void Decrypt(const TokenKey& key)
    {
        const Bytes plaintext = Chance.Data(Chance.Between(1, 200));
        const wire::DecryptKey request{.Key = Name(key),
                                       .PaddingId = wire::kPkcs1,
                                       .Data = Reversed(PublicKeyOf(key).EncryptPkcs1(plaintext)),
                                       .Padding = wire::Pkcs1Padding(wire::kSha1)};
        Require(Call(request).Data == plaintext, "The plaintext is wrong");
    }

    // Some secrets are left for the driver to free when it closes.
    void Agree(const TokenKey& key)
    {
        const peer::EcdhKey own(peer::Curve::P256);
        const std::uint32_t secret =
            Call(wire::CreateSecretAgreement{Name(key), wire::kBlobForm, own.GetPublicBlob()}).Secret;
        const Bytes derived =
            Call(wire::DeriveKey{Name(key), secret, wire::kKdfHash, {wire::HashParameter(wire::kSha512)}}).Data;
        Require(derived == peer::Digest(peer::Hash::Sha512, own.SharedSecret(PublicKeyOf(key))),
                "The derived key is wrong");
        if (!Chance.OneIn(4))
        {
            Call(wire::DestroySecretAgreement{Name(key), secret});
        }
    }

    static peer::PublicKey PublicKeyOf(const TokenKey& key)
    {
        return peer::PublicKey::FromCertificate(key.Certificate);
    }

    Binding& Link;
    const Seat& Place;
    Dice& Chance;
};

} // namespace

void UseCrypto(Binding& binding, const Seat& seat, Dice& dice)
{
    CryptoClient(binding, seat, dice).Run();
}

} // namespace stress
