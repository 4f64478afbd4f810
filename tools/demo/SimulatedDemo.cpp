// A server uses a simulated card through the driver: its APDUs, its certificate and its key.

#include "standin/card/providers/Providers.h"
#include "tools/demo/Applet.h"
#include "tools/demo/Session.h"
#include "tools/demo/Signing.h"
#include "tools/demo/Transcript.h"

#include <sstream>

namespace demo
{
namespace
{

using namespace standin;

constexpr wchar_t kReader[] = L"Nimo Simulated Reader 0";
constexpr wchar_t kLogonContainer[] = L"Logon";
constexpr wchar_t kMailContainer[] = L"Mail";

// The default container is not the first on the card, so the driver has to ask the card module to put it there.
Card IssueCard(const TokenKey& logonKey)
{
    const TokenKey mailKey = MakeKey(kMailContainer, AT_SIGNATURE, BCRYPT_RSA_ALGORITHM, /*serial=*/1);
    return MakeCard({.Keys = {mailKey, logonKey}, .DefaultContainer = logonKey.Container},
                    {.Atr = Applet::kAtr,
                     .Answer = [applet = Applet()](ByteSpan command) mutable { return applet.Answer(command); }});
}

std::string DescribeLeaks()
{
    const service::OpenCounts ofService = service::CountOpen();
    const providers::OpenCounts ofProviders = providers::CountOpen();
    std::ostringstream text;
    if (ofService != service::OpenCounts{} || ofProviders != providers::OpenCounts{})
    {
        text << "of the service " << ofService << "; of the providers " << ofProviders;
    }
    return text.str();
}

void Steps()
{
    BeginStep("Prepare");
    const TokenKey logonKey = MakeKey(kLogonContainer, AT_KEYEXCHANGE);
    const Card card = IssueCard(logonKey);
    service::RegisterCardType({L"Nimo Demo Card", card.Atr, kCspName, kKspName, kCardModuleName});
    service::PlugReader({kReader});

    Session session(wire::CryptoCapabilities());
    session.Open();
    Check(session.GetReaders().size() == 1 && session.GetReaders().front().Name == kReader,
          "the list is not that of the simulated service");

    session.InsertCard([&] {
        service::InsertCard(kReader, card);
        return std::wstring(kReader);
    });
    Server& server = session.GetServer();
    const wire::KeyRequest key = SeeKeyContainers(server, {kLogonContainer, kMailContainer});
    const peer::PublicKey publicKey = FetchCertificate(server, key, logonKey.Certificate);
    SignAndVerify(server, EncryptPin(server, key, kTestPin), publicKey);

    session.RemoveCard([] { service::RemoveCard(kReader); });
    session.Close(DescribeLeaks);
}

} // namespace
} // namespace demo

int main()
{
    return demo::RunDemo(demo::Steps);
}
