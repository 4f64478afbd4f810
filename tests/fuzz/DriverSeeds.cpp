// The inputs that driver_fuzzer starts from. Each is short, since a session's cost grows with its steps.

#include "standin/card/providers/Providers.h"
#include "standin/cng/Peer.h"
#include "standin/engine/wire/Crypto.h"
#include "standin/engine/wire/Session.h"
#include "tests/fuzz/DriverInput.h"
#include "tests/support/TestBytes.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>

using namespace standin;
using namespace standin::wire;

namespace driver_input
{
namespace
{

class Script
{
public:
    explicit Script(std::uint8_t options = 0) : Input{options} {}

    Script& Do(Step step, const Bytes& operand = {})
    {
        Input.insert(Input.end(), kSeparator.begin(), kSeparator.end());
        Input.push_back(static_cast<std::uint8_t>(step));
        Input.insert(Input.end(), operand.begin(), operand.end());
        return *this;
    }

    Script& Bind(const Capabilities& agreed = PcscCapabilities())
    {
        Concurrent = agreed.Concurrent;
        Level = agreed.Crypto ? agreed.Crypto->Level : 0;
        return Do(Step::Packet, Encode(BindRequest{agreed}, {})).Do(Step::Packet, Encode(BindCommit{agreed}, {}));
    }

    template <class... Request>
    Script& Send(const Request&... requests)
    {
        (Do(Step::Packet, Encode(requests, NextLayout())), ...);
        return *this;
    }

    template <class Request>
    Script& SendAs(std::uint32_t id, const Request& request, Step step = Step::Packet)
    {
        return Do(step, Encode(request, {id, Level}));
    }

    // The second packet is the one that may be a flood.
    template <class Request>
    Script& SendSplit(const Request& request, Step second = Step::Packet)
    {
        const Packets packets = Split(Encode(request, NextLayout()), 64);
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            Do(i == 1 ? second : Step::Packet, packets[i]);
        }
        return *this;
    }

    // Its continuations under the command that stands for them, and only as many packets of it as given.
    template <class Request>
    Script& SendRespelled(const Request& request, std::uint8_t continuation, std::size_t count = SIZE_MAX)
    {
        const Packets packets = Split(Encode(request, NextLayout()), 64);
        for (std::size_t i = 0; i < std::min(count, packets.size()); ++i)
        {
            Bytes packet = packets[i];
            packet[2] = i == 0 ? packet[2] : continuation;
            Do(Step::Packet, packet);
        }
        return *this;
    }

    Script& OpenCard(std::size_t reader = 0) { return Send(EstablishContext{}, Connect{kContext, kReaders[reader]}); }

    Bytes Input;

private:
    Layout NextLayout() { return {Concurrent ? std::optional(++LastId) : std::nullopt, Level}; }

    bool Concurrent = false;
    std::uint32_t Level = 0;
    std::uint32_t LastId = 0;
};

using Seeds = std::map<std::string, Script>;

void AddPcscSeeds(Seeds& seeds)
{
    const Transmit select{kCard, {0x00, 0xA4, 0x04, 0x00}};
    const Transmit other{.Card = kCard + 1, .Data = Bytes(250), .RecvPciSize = 8};
    const Connect again{kContext, kReaders[0]};

    seeds["readers"].Bind().Send(EstablishContext{}, IsValidContext{kContext}, ListReaderGroups{kContext},
                                 ListReaders{kContext, {L"SCard$AllReaders"}}, GetDeviceTypeId{kContext, kReaders[0]},
                                 GetReaderIcon{kContext, kReaders[1]}, GetReaderIcon{kContext, kReaders[2]},
                                 ReleaseContext{kContext});
    seeds["card"].Bind().OpenCard().Send(Status{kCard}, SetAttrib{kCard, 1, Bytes(300)}, GetAttrib{kCard, 1},
                                         Control{kCard, 1, {1, 2}}, Reconnect{kCard}, Disconnect{kCard});
    seeds["one-at-a-time"] =
        Script(kClassicWrites)
            .Bind({})
            .OpenCard()
            .Send(BeginTransaction{kCard}, select, EndTransaction{kCard}, ReleaseContext{kContext});
    seeds["gate"].Bind().OpenCard().Send(again, BeginTransaction{kCard}, BeginTransaction{kCard}, other, again,
                                         EndTransaction{kCard}, EndTransaction{kCard});
    seeds["anonymous"].Bind().OpenCard().SendAs(0, select, Step::HastyPacket).SendAs(9, select).SendAs(9, select);
    seeds["split"].Bind().OpenCard().SendSplit(Transmit{kCard, Bytes(120)}).SendSplit(Control{kCard, 1, Bytes(120)});
    seeds["respelled"].Bind().OpenCard().SendRespelled(Transmit{kCard, Bytes(120)}, 0xF1).Send(select, select);
    seeds["cut"]
        .Bind()
        .OpenCard()
        .SendRespelled(Control{kCard, 1, Bytes(120)}, 0xF2, 2)
        .Do(Step::Packet, {6, 0, 0, 0, 8, 0})
        .SendSplit(Control{kCard + 1, 1, Bytes(120)})
        .Send(select);
    seeds["flood"].Bind().OpenCard().SendSplit(Transmit{kCard, Bytes(120)}, Step::Flood);
    seeds["rebind"].Bind().OpenCard().Send(BeginTransaction{kCard}).Do(Step::CheckRecovery);
    seeds["busy-workers"]
        .Bind()
        .OpenCard()
        .Do(Step::ToggleForeignTransaction)
        .Send(select, again, BeginTransaction{kCard}, select, select)
        .Bind();
    seeds["unplug"]
        .Bind()
        .OpenCard()
        .Send(again, BeginTransaction{kCard}, other)
        .Do(Step::ToggleReader)
        .Do(Step::ToggleReader);
    seeds["early-events"].Do(Step::ToggleReader).Do(Step::ToggleReader).Do(Step::ToggleCard).Bind();
    seeds["troubles"]
        .Bind()
        .OpenCard()
        .Do(Step::ToggleRefusal)
        .Send(QueryRunning{}, CancelQueryRunning{})
        .Do(Step::ResetCard)
        .Do(Step::FailServiceCall)
        .Send(BeginTransaction{kCard})
        .Do(Step::StopService);
}

KeyRequest KeyOf(std::size_t reader, const std::wstring& container)
{
    return {.Provider = reader == 0 ? kKspName : kCspName,
            .Container = LR"(\\.\)" + std::wstring(kReaders[reader]) + L'\\' + container,
            .KeyUsage = container == L"R" ? AT_KEYEXCHANGE : 0U,
            .PinType = kPinInClear | kExchangePin,
            .Pin = kTestPin,
            .KeyStorageProvider = kKspName};
}

void AddRsaSeeds(Seeds& seeds, const peer::PublicKey& rsa, std::size_t reader, std::uint32_t level)
{
    const KeyRequest key = KeyOf(reader, L"R");
    const SignHash sign{key, kSha256, Bytes(32), Pkcs1Padding(kSha256)};
    const DecryptKey decrypt{key, 0, kPkcs1, Reversed(rsa.EncryptPkcs1(Bytes(16))), Pkcs1Padding(kSha1)};

    KeyRequest encrypted = key;
    const std::string pin = peer::Base64(Reversed(rsa.EncryptPkcs1(Bytes(key.Pin.begin(), key.Pin.end()))));
    encrypted.PinType = kPinEncrypted | kExchangePin;
    encrypted.Pin.assign(pin.begin(), pin.end());

    const std::string prefix = (reader == 0 ? "ksp-" : "csp-") + std::to_string(level);
    const Capabilities clear = CryptoCapabilities(level, kClearPin);
    seeds[prefix + "-certificate"].Bind(clear).Send(GetKeyContainer{key}, VerifyPin{key});
    seeds[prefix + "-sign"].Bind(clear).Send(sign);
    seeds[prefix + "-decrypt"].Bind(clear).Send(decrypt);
    seeds[prefix + "-encrypted-pin"].Bind(CryptoCapabilities(level)).Send(VerifyPin{encrypted});
}

void AddKspSeeds(Seeds& seeds, const peer::PublicKey& rsa)
{
    const Capabilities caps = CryptoCapabilities(3, kClearPin);
    const KeyRequest key = KeyOf(0, L"R");
    const Bytes label{1, 2};
    const Bytes ciphertext = Reversed(rsa.EncryptOaep(peer::Hash::Sha256, label, Bytes(16)));
    seeds["pss"].Bind(caps).Send(SignHash{key, kSha256, Bytes(32), PssPadding(kSha256, 32)});
    seeds["oaep"].Bind(caps).Send(DecryptKey{key, 0, kOaep, ciphertext, OaepPadding(kSha256, label)});
    seeds["ecdsa"].Bind(caps).Send(GetKeyContainer{KeyOf(0, L"S")}, SignHash{KeyOf(0, L"S"), kSha256, Bytes(32)});
    seeds["crypto-split"].Bind(caps).SendSplit(VerifyPin{key});
    seeds["crypto-flood"].Bind(caps).SendSplit(VerifyPin{key}, Step::Flood);
    seeds["crypto-forbidden"] = Script(kCryptoForbidden).Bind(caps).Send(VerifyPin{key});
    seeds["crypto-troubles"]
        .Bind(caps)
        .Do(Step::ToggleCard)
        .Do(Step::FailProviderCall)
        .Do(Step::ToggleCard)
        .Send(VerifyPin{KeyOf(2, L"R")})
        .Do(Step::CheckRecovery);

    const KeyRequest ecdh = KeyOf(0, L"D");
    const peer::EcdhKey own(peer::Curve::P256);
    const std::vector<KdfParameter> hmac{
        HashParameter(kSha256), {kSecretPrepend, label}, {kSecretAppend, label}, {kHmacKey, label}};
    const std::vector<KdfParameter> concat{{kAlgorithmId, label}, {kPartyUInfo, label}, {kPartyVInfo, label}};
    seeds["agree-blob"].Bind(caps).Send(CreateSecretAgreement{ecdh, kBlobForm, own.GetPublicBlob()},
                                        DeriveKey{ecdh, kSecret, kKdfHmac, hmac},
                                        DestroySecretAgreement{ecdh, kSecret});
    seeds["agree-certificate"].Bind(caps).Send(CreateSecretAgreement{ecdh, kCertificateForm, own.GetCertificate()},
                                               DeriveKey{ecdh, kSecret, kKdfConcat, concat});
}

} // namespace

void WriteSeeds(const std::filesystem::path& folder, const TokenKey& rsaKey)
{
    const auto rsa = peer::PublicKey::FromCertificate(rsaKey.Certificate);
    Seeds seeds;
    AddPcscSeeds(seeds);
    AddRsaSeeds(seeds, rsa, 0, 1);
    AddRsaSeeds(seeds, rsa, 0, 3);
    AddRsaSeeds(seeds, rsa, 1, 2);
    AddKspSeeds(seeds, rsa);

    for (const auto& [name, script] : seeds)
    {
        std::ofstream file;
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(folder / ("seed-" + name), std::ios::binary);
        file.write(reinterpret_cast<const char*>(script.Input.data()), std::ssize(script.Input));
    }
}

} // namespace driver_input
