/*
 * Puts a simulated card and its providers behind the driver for each test, and turns the provider
 * calls that follow into lines of text a test can compare. StartWith issues a card, plugs it in,
 * opens the driver and binds, and remembers the family and level from which Key later builds its
 * requests. Calls waits in Settle for the clean-up after an answer, then formats the log. SetUp
 * records what is open in BCrypt, and TearDown checks that the test has left nothing behind.
 */
#include "tests/crypto/CryptoFixture.h"

#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

using namespace standin;
using providers::Api;

namespace
{

const char* NameOf(Api function)
{
    switch (function)
    {
#define NAME(api)                                                                                                      \
    case Api::api:                                                                                                     \
        return #api
        NAME(OpenStorageProvider);
        NAME(EnumKeys);
        NAME(OpenKey);
        NAME(ImportKey);
        NAME(GetProperty);
        NAME(SetProperty);
        NAME(SignHash);
        NAME(Decrypt);
        NAME(SecretAgreement);
        NAME(DeriveKey);
        NAME(FreeObject);
        NAME(FreeBuffer);
        NAME(CspAcquireContext);
        NAME(CspReleaseContext);
        NAME(CspGetProvParam);
        NAME(CspSetProvParam);
        NAME(CspGetUserKey);
        NAME(CspGetKeyParam);
        NAME(CspDecrypt);
        NAME(CspDestroyKey);
        NAME(CspCreateHash);
        NAME(CspSetHashParam);
        NAME(CspSignHash);
        NAME(CspDestroyHash);
        NAME(CardAcquireContext);
        NAME(CardReadFile);
        NAME(CardDeleteContext);
#undef NAME
    }
    return "?";
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (const wchar_t unit : text)
    {
        // A terminator becomes visible, so a PIN passed with its terminator reads test-pin$. Other
        // units are cut to a char, which suits ASCII text alone.
        narrow += unit == L'\0' ? '$' : static_cast<char>(unit);
    }
    return narrow;
}

std::vector<std::string> Describe(const std::vector<providers::Call>& calls)
{
    std::vector<std::string> lines;
    for (const providers::Call& call : calls)
    {
        std::ostringstream line;
        line << NameOf(call.Function);
        if (!call.Name.empty())
        {
            line << ' ' << Narrow(call.Name);
        }
        // Written before std::hex is set, so it comes out in decimal. The stream is new for each
        // call, so the hexadecimal of one line can't reach the next.
        if (call.Number != 0)
        {
            line << " #" << call.Number;
        }
        if (!call.Value.empty())
        {
            line << " =" << Narrow(call.Value);
        }
        if (call.Flags != 0)
        {
            line << " 0x" << std::hex << std::uppercase << call.Flags;
        }
        lines.push_back(line.str() + (call.SizeQuery ? " ?" : ""));
    }
    return lines;
}

// An empty name matches calls of any name. The name is captured by value because the filter is
// used after this function has returned.
providers::Filter Select(Api function, const std::wstring& name, bool sizeQuery)
{
    return {function, [name, sizeQuery](const providers::Call& call) {
                return call.SizeQuery == sizeQuery && (name.empty() || call.Name == name);
            }};
}

} // namespace

std::ostream& operator<<(std::ostream& out, Family family)
{
    // In the order of Family, whose values index it. These texts also become test names, so they
    // have to stay alphanumeric.
    constexpr const char* kNames[] = {"Ksp", "Csp", "Both", "Neither"};
    return out << kNames[static_cast<int>(family)];
}

Bytes DigestFor(std::uint32_t hashId)
{
    return peer::Digest(static_cast<peer::Hash>(hashId), BytesOf("known answer"));
}

providers::Filter SizeQuery(Api function, const std::wstring& name)
{
    return Select(function, name, true);
}

providers::Filter Fetch(Api function, const std::wstring& name)
{
    return Select(function, name, false);
}

void CryptoFixture::SetUp()
{
    DriverFixture::SetUp();
    providers::Reset();
    providers::RegisterCsp();
    providers::StartLog();
    CngAtStart = GetCngCounts();
}

void CryptoFixture::TearDown()
{
    EXPECT_EQ(Server.Unanswered(), 0U);
    DriverFixture::TearDown();
    CngFailOnce(nullptr, 0, 0);
    // Settle lets one provider stay open while the driver runs. After the base class's tear-down
    // even that one has to be gone.
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
    EXPECT_EQ(GetCngCounts(), CngAtStart);
    EXPECT_EQ(GetModuleHandleW(kCardModuleName), nullptr) << "The card module is still loaded";
}

Token CryptoFixture::LogonToken()
{
    return {.Keys = {MakeKey(kLogon, AT_KEYEXCHANGE), MakeKey(kLogon, AT_SIGNATURE, BCRYPT_RSA_ALGORITHM, 1)},
            .DefaultContainer = kLogon};
}

Card CryptoFixture::IssueCard(Family family, Token token, const std::wstring& module)
{
    // The count ends the ATR and the type's name, so each card gets a type of its own: the first
    // is Nimo Test Card, the second Nimo Test Card 1. It is one byte, so a test can issue 256
    // cards before an ATR comes round again.
    const std::uint8_t number = CardsIssued++;
    Card card = MakeCard(std::move(token), {.Atr = {0x3B, 0x02, 0x4E, number}});
    service::RegisterCardType({
        .Name = kCardType + (number == 0 ? L"" : L' ' + std::to_wstring(number)),
        .Atr = card.Atr,
        .Csp = family == Family::Csp || family == Family::Both ? kCspName : L"",
        .Ksp = family == Family::Ksp || family == Family::Both ? kKspName : L"",
        .CardModule = module,
    });
    return card;
}

wire::KeyContainersStatus CryptoFixture::StartWith(Family family, std::uint32_t level, Token token,
                                                   std::uint16_t pinSchemes)
{
    TheFamily = family;
    TheCard = IssueCard(family, std::move(token));
    service::PlugReader({kReader}, TheCard);
    Open();
    return Rebind(level, pinSchemes);
}

wire::KeyContainersStatus CryptoFixture::Rebind(std::uint32_t level, std::uint16_t pinSchemes)
{
    Level = level;
    Server.Bind(wire::CryptoCapabilities(level, pinSchemes));
    return Server.Next<wire::KeyContainersStatus>();
}

void CryptoFixture::RemoveCard()
{
    // Drops the reports that have already come, so that an old one with an empty reader can't end
    // the wait below.
    Server.TakeAll<wire::ReadersStatus>();
    service::RemoveCard(kReader);
    WaitForReader(kReader, SCARD_STATE_EMPTY);
}

void CryptoFixture::WaitForReader(const std::wstring& reader, DWORD state)
{
    for (bool seen = false; !seen;)
    {
        for (const wire::ReaderRecord& record : Server.Next<wire::ReadersStatus>().Readers)
        {
            seen |= record.Name == reader && (record.State & state) != 0;
        }
    }
    RoundTrip(); // The server is told first, and the crypto side after it.
}

void CryptoFixture::WaitForUnplugged(const std::wstring& reader)
{
    for (bool seen = false; !seen;)
    {
        for (const wire::ReaderRecord& record : Server.Next<wire::ReadersStatus>().Readers)
        {
            seen |= record.Name == reader && record.Change == wire::ReaderChange::Unplugged;
        }
    }
    RoundTrip();
}

// Goes by the level and family stored by Rebind and StartWith, so call it after them. For a Ksp
// card, level 1 puts kKspName into Provider and level 3 puts kCspName there, with the KSP named in
// its own field. A key spec of 0 gets the exchange PIN's type.
wire::KeyRequest CryptoFixture::Key(DWORD keySpec, const std::wstring& container, const std::wstring& reader) const
{
    // Level 1 has only one field for a provider's name.
    return {
        .Provider = Level == 1 && TheFamily != Family::Csp ? kKspName : kCspName,
        .Container = LR"(\\.\)" + reader + L'\\' + container,
        .KeyUsage = keySpec,
        .PinType = wire::kPinInClear | (keySpec == AT_SIGNATURE ? wire::kSignaturePin : wire::kExchangePin),
        .Pin = kTestPin,
        .KeyStorageProvider = kKspName,
    };
}

wire::SignHash CryptoFixture::Signing(const wire::KeyRequest& key)
{
    return {key, wire::kSha256, DigestFor(), wire::Pkcs1Padding(wire::kSha256)};
}

testing::AssertionResult CryptoFixture::IsSignedBy(const wire::KeyRequest& key,
                                                   const wire::CryptoDataResponse& response)
{
    if (response.Result != 0)
    {
        return testing::AssertionFailure() << (testing::Message() << "Result 0x" << std::hex << response.Result);
    }
    // The response has the byte order of CryptoAPI, least significant byte first, and the
    // verification takes the reverse.
    return testing::AssertionResult(
        PublicKeyOf(key).VerifyPkcs1(peer::Hash::Sha256, DigestFor(), Reversed(response.Data)));
}

peer::PublicKey CryptoFixture::PublicKeyOf(const wire::KeyRequest& key)
{
    const auto response = Server.Call(wire::GetKeyContainer{key});
    EXPECT_THAT(response, Succeeds());
    return peer::PublicKey::FromCertificate(response.PublicKey);
}

bool CryptoFixture::FreeWhileHeld(const providers::Hold& hold)
{
    std::atomic<bool> freed = false;
    // Free may block on the held call, so it runs on a thread of its own while this one watches
    // the flag.
    std::thread host([&] {
        Engine.Free();
        freed = true;
    });
    const bool freedWhileHeld = WaitUntil([&] { return freed.load(); });
    if (!freedWhileHeld)
    {
        // Without this the join below would never return, since Free is waiting for the held call.
        hold.Release();
    }
    host.join();
    return freedWhileHeld;
}

void CryptoFixture::Settle(std::size_t agreements)
{
    const bool settled = providers::WaitUntil([agreements](const providers::OpenCounts& open) {
        // The provider count is copied into the expected value, so 0 and 1 both pass while the
        // other counts must match. With one agreement that is one key and one secret.
        return open.Providers <= 1 &&
               open == providers::OpenCounts{.Providers = open.Providers, .Keys = agreements, .Secrets = agreements};
    });
    if (!settled)
    {
        throw std::runtime_error((testing::Message() << "Left open: " << providers::CountOpen()).GetString());
    }
}

std::vector<std::string> CryptoFixture::Calls() const
{
    Settle(Agreements);
    return Describe(providers::Calls());
}

std::vector<std::string> CryptoFixture::Calls(const providers::Filter& calls) const
{
    Settle(Agreements);
    return Describe(providers::Calls(calls));
}
