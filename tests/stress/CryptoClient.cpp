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
    CryptoClient(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice)
        : Link(binding), World(desk), Place(seat), Chance(dice)
    {
    }

    void Run()
    {
        if (!Link.Agreed.Crypto)
        {
            SendWithoutCrypto();
            return;
        }
        const std::uint32_t operation = Chance.Between(0, 3);
        if (Link.Agreed.Crypto->Level >= 3 && Chance.OneIn(4) && !Omits("agreements"))
        {
            Agree();
            return;
        }
        switch (operation)
        {
        case 0:
            FetchCertificate();
            break;
        case 1:
            VerifyPin();
            break;
        case 2:
            Sign();
            break;
        default:
            Decrypt();
        }
    }

private:
    // The answer, and the cards that were in the reader from its sending on; the first was there when it was sent. A
    // request names the card that the server sees in the reader, or the seat's own if the reader is empty.
    template <class Response>
    struct Answer
    {
        Response Value;
        std::vector<std::size_t> Cards;
    };

    // The agreement's own card may be named, whatever is in the reader now.
    template <class Make>
    auto Call(const Make& make, std::size_t keyIndex = 0, std::optional<std::size_t> named = std::nullopt)
    {
        const auto turn = Link.TakeTurn();
        std::optional<Pending<typename decltype(make(TokenKey{}, wire::KeyRequest{}))::Response>> pending;
        Sighting sighting{};
        {
            const auto look = World.Look();
            sighting = World.Sight(Place.Reader.Name);
            const std::size_t card = named.value_or(sighting.Card.value_or(Place.Home));
            const std::vector<TokenKey>& keys = TokenOf(World.Cards[card].Card).Keys;
            const TokenKey& key = keys[std::min(keyIndex, keys.size() - 1)];
            pending.emplace(Link.Send(make(key, Name(card, key)), Chance));
        }
        auto response = Link.Wait(*pending);
        std::vector<std::size_t> cards = World.SeenSince(sighting);
        if (response.Result != 0)
        {
            // Whether or not the card changed, the world explains a failure only while it is rough.
            if (Link.Rough || cards.size() != 1 || !World.CardIn(Place.Reader.Name) ||
                (named && World.CardIn(Place.Reader.Name) != named))
            {
                throw Disturbed{};
            }
            Link.CheckResult(0, response.Result);
        }
        return Answer<decltype(response)>{std::move(response), std::move(cards)};
    }

    wire::KeyRequest Name(std::size_t card, const TokenKey& key)
    {
        const Token& token = TokenOf(World.Cards[card].Card);
        const std::wstring& provider = World.Cards[card].Provider;
        wire::KeyRequest request{.Provider = provider,
                                 .Container = LR"(\\.\)" + Place.Reader.Name + L'\\' + key.Container,
                                 .KeyUsage = key.KeySpec,
                                 .PinType = wire::kPinInClear | wire::kExchangePin,
                                 .Pin = token.Pin,
                                 .KeyStorageProvider = provider};
        if (Link.Load.PinKey && Link.Agreed.Crypto && (Link.Agreed.Crypto->PinEncryption & wire::kRsaEncryptedPin) &&
            Chance.OneIn(2))
        {
            const Bytes pin(request.Pin.begin(), request.Pin.end());
            const std::string text = peer::Base64(Reversed(Link.Load.PinKey->EncryptPkcs1(pin)));
            request.PinType = wire::kPinEncrypted | wire::kExchangePin;
            request.Pin.assign(text.begin(), text.end());
        }
        return request;
    }

    // Whether any of the cards has a key of which the check holds.
    template <class Check>
    bool AnyKey(const std::vector<std::size_t>& cards, const Check& check) const
    {
        return std::ranges::any_of(
            cards, [&](std::size_t card) { return std::ranges::any_of(TokenOf(World.Cards[card].Card).Keys, check); });
    }

    void FetchCertificate()
    {
        const auto answer =
            Call([](const TokenKey&, const wire::KeyRequest& name) { return wire::GetKeyContainer{name}; });
        Require(AnyKey(answer.Cards, [&](const TokenKey& key) { return key.Certificate == answer.Value.PublicKey; }),
                rule::kRightCard, "the certificate is of no card in the reader");
    }

    void VerifyPin()
    {
        Call([](const TokenKey&, const wire::KeyRequest& name) { return wire::VerifyPin{name}; });
    }

    void Sign()
    {
        const Bytes hash = Chance.Data(32);
        const auto answer = Call([&](const TokenKey&, const wire::KeyRequest& name) {
            return wire::SignHash{name, wire::kSha256, hash, wire::Pkcs1Padding(wire::kSha256)};
        });
        Require(AnyKey(answer.Cards,
                       [&](const TokenKey& key) {
                           return key.Algorithm == BCRYPT_RSA_ALGORITHM &&
                                  PublicKeyOf(key).VerifyPkcs1(peer::Hash::Sha256, hash, Reversed(answer.Value.Data));
                       }),
                rule::kRightCard, "the signature is of no card in the reader");
    }

    void Decrypt()
    {
        const Bytes plaintext = Chance.Data(Chance.Between(1, 200));
        const auto answer = Call([&](const TokenKey& key, const wire::KeyRequest& name) {
            return wire::DecryptKey{.Key = name,
                                    .PaddingId = wire::kPkcs1,
                                    .Data = Reversed(PublicKeyOf(key).EncryptPkcs1(plaintext)),
                                    .Padding = wire::Pkcs1Padding(wire::kSha1)};
        });
        Require(answer.Value.Data == plaintext, rule::kRightCard, "the plaintext is not the one encrypted");
    }

    // Some secrets are left for the driver to free when it closes. Only the first card can agree.
    void Agree()
    {
        if (World.CardIn(Place.Reader.Name) != 0)
        {
            return;
        }
        const peer::EcdhKey own(peer::Curve::P256);
        const auto made = Call(
            [&](const TokenKey&, const wire::KeyRequest& name) {
                return wire::CreateSecretAgreement{name, wire::kBlobForm, own.GetPublicBlob()};
            },
            1);
        ++Link.Load.Agreements;
        const std::uint32_t secret = made.Value.Secret;
        try
        {
            const auto derived = Call(
                [&](const TokenKey&, const wire::KeyRequest& name) {
                    return wire::DeriveKey{name, secret, wire::kKdfHash, {wire::HashParameter(wire::kSha512)}};
                },
                1, 0);
            const TokenKey& key = TokenOf(World.Cards[0].Card).Keys[1];
            Require(derived.Value.Data == peer::Digest(peer::Hash::Sha512, own.SharedSecret(PublicKeyOf(key))),
                    rule::kRightCard, "the derived key is wrong");
        }
        catch (const Disturbed&)
        {
        }
        if (!Chance.OneIn(4))
        {
            Destroy(secret);
        }
    }

    // A destroy that succeeded leaves nothing of the agreement. One that failed left it whole, the card's PIN or the
    // driver's memory having failed it, and the application tries again; what it gives up on the driver frees as it
    // closes.
    void Destroy(std::uint32_t secret)
    {
        ++Link.Load.Destroying;
        bool destroyed = false;
        for (std::uint32_t tries = 0; tries <= kMostInjected && !destroyed; ++tries)
        {
            try
            {
                Call(
                    [&](const TokenKey&, const wire::KeyRequest& name) {
                        return wire::DestroySecretAgreement{name, secret};
                    },
                    1, 0);
                destroyed = true;
            }
            catch (const Disturbed&)
            {
            }
        }
        if (destroyed)
        {
            --Link.Load.Agreements;
        }
        --Link.Load.Destroying;
    }

    // Without crypto the driver must not run it, whether or not it answers.
    void SendWithoutCrypto()
    {
        const std::size_t card = World.CardIn(Place.Reader.Name).value_or(Place.Home);
        const TokenKey& key = TokenOf(World.Cards[card].Card).Keys[0];
        {
            const auto turn = Link.TakeTurn();
            Link.Send(wire::VerifyPin{Name(card, key)}, Chance);
        }

        // The request after it is served as usual.
        const std::uint32_t context = Link.Call(wire::EstablishContext{SCARD_SCOPE_SYSTEM}, Chance).Context;
        Link.Call(wire::ReleaseContext{context}, Chance);
    }

    static peer::PublicKey PublicKeyOf(const TokenKey& key)
    {
        return peer::PublicKey::FromCertificate(key.Certificate);
    }

    Binding& Link;
    const Desk& World;
    const Seat& Place;
    Dice& Chance;
};

} // namespace

void UseCrypto(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice)
{
    CryptoClient(binding, desk, seat, dice).Run();
}

} // namespace stress
