#pragma once

#include "standin/card/providers/Providers.h"
#include "standin/cng/Control.h"
#include "standin/cng/Peer.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"
#include "tests/support/TestBytes.h"

#include <string>
#include <vector>

// Which providers a card's type has.
enum class Family
{
    Ksp,
    Csp,
    Both,
    Neither,
};

std::ostream& operator<<(std::ostream& out, Family family);

// The hash of a fixed text.
Bytes DigestFor(std::uint32_t hashId = standin::wire::kSha256);

// Select the call that asks for a size, and the one that fetches the result.
standin::providers::Filter SizeQuery(standin::providers::Api function, const std::wstring& name = {});
standin::providers::Filter Fetch(standin::providers::Api function, const std::wstring& name = {});

// For tests of cryptographic redirection. At the end of each, every request has been answered once, and neither the
// providers nor BCrypt have anything left open or a PIN left set.
class CryptoFixture : public DriverFixture
{
protected:
    static constexpr const wchar_t* kCardType = L"Nimo Test Card";
    static constexpr const wchar_t* kLogon = L"Logon";

    void SetUp() override;
    void TearDown() override;

    // The container kLogon, with an RSA key of each kind.
    static standin::Token LogonToken();

    // A card of a type of its own, which is kCardType for the first one of a test.
    standin::Card IssueCard(Family family, standin::Token token = LogonToken(),
                            const std::wstring& module = standin::kCardModuleName);

    // Puts such a card, TheCard, into kReader, starts, and waits for its containers. Keys take long to make, so PIN
    // encryption is offered only when asked for.
    standin::wire::KeyContainersStatus StartWith(Family family, std::uint32_t level = 3,
                                                 standin::Token token = LogonToken(),
                                                 std::uint16_t pinSchemes = standin::wire::kClearPin);
    standin::wire::KeyContainersStatus Rebind(std::uint32_t level = 3,
                                              std::uint16_t pinSchemes = standin::wire::kClearPin);

    // Takes the card out of kReader and waits until the driver has seen that.
    void RemoveCard();
    void WaitForReader(const std::wstring& reader, DWORD state);
    void WaitForUnplugged(const std::wstring& reader);

    // Names a key on the card, with both providers' names and the right PIN in clear.
    standin::wire::KeyRequest Key(DWORD keySpec = AT_KEYEXCHANGE, const std::wstring& container = kLogon,
                                  const std::wstring& reader = kReader) const;

    // A PKCS #1 signature with SHA-256, and whether a response is the one that it asks for.
    static standin::wire::SignHash Signing(const standin::wire::KeyRequest& key);
    testing::AssertionResult IsSignedBy(const standin::wire::KeyRequest& key,
                                        const standin::wire::CryptoDataResponse& response);

    // From the certificate that the driver returns.
    standin::peer::PublicKey PublicKeyOf(const standin::wire::KeyRequest& key);

    // Closes and frees the library while the provider holds a call, as one that shows a window may do for as long as
    // the user likes. False when the close waited for the call.
    bool FreeWhileHeld(const standin::providers::Hold& hold);

    // An answer goes out before the clean-up. This waits for that too: until no PIN is set, and nothing is open but
    // the KSP and, for each agreement, a secret and its key.
    static void Settle(std::size_t agreements = 0);

    // Waits for the answer, and leaves the provider calls of just this request in the log.
    template <class Request>
    typename Request::Response Ask(const Request& request, const standin::SendOptions& options = {})
    {
        Settle(Agreements);
        standin::providers::StartLog();
        return Server.Call(request, options);
    }

    // Makes each of these calls fail in turn. Its code has to be the answer.
    template <class Request>
    void ExpectFailuresAnswered(const Request& request, const std::vector<standin::providers::Filter>& calls)
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
        {
            Settle(Agreements);
            standin::providers::Fail(calls[i], SCARD_E_COMM_DATA_LOST);
            EXPECT_THAT(Ask(request), HasResult(SCARD_E_COMM_DATA_LOST)) << "when call " << i << " fails";
        }
    }

    // Makes each of these calls in turn succeed with a size of 0.
    template <class Request>
    void ExpectEmptyResultsRefused(const Request& request, const std::vector<standin::providers::Filter>& calls)
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
        {
            standin::providers::MisreportSize(calls[i], 0);
            EXPECT_THAT(Ask(request), HasResult(NTE_INTERNAL_ERROR)) << "when call " << i << " has no result";
        }
    }

    // The calls in the log once all is settled, each as `Function name #number =value flags ?`. What is empty or zero
    // is left out, a terminator shows as $, and the question mark stands for a size query.
    std::vector<std::string> Calls() const;
    std::vector<std::string> Calls(const standin::providers::Filter& calls) const;

    // What Calls has for kReader.
    static inline const std::string kSetReader = "SetProperty SmartCardReader =Nimo Test Reader 0$ 0x40";
    static inline const std::string kAcquireLogon = R"(CspAcquireContext \\.\Nimo Test Reader 0\Logon 0x40)";

    standin::Card TheCard;

    // How many secret agreements the test has made and not destroyed.
    std::size_t Agreements = 0;

private:
    std::uint32_t Level = 3;
    Family TheFamily = Family::Both;
    std::uint8_t CardsIssued = 0;
    standin::CngCounts CngAtStart{};
};
