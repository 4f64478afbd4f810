#include "tools/demo/Session.h"

#include "tools/demo/Applet.h"
#include "tools/demo/Transcript.h"

#include <winscard.h>

namespace demo
{
namespace
{

namespace wire = standin::wire;

constexpr std::uint32_t kAnyState = 0xFFFF;

void CheckNoFaults(const std::vector<std::string>& faults, const char* whose)
{
    Check(faults.empty(), faults.empty() ? "" : "the driver broke a rule of the " + (whose + (": " + faults.front())));
}

} // namespace

Session::Session(const wire::Capabilities& offer)
    : Offer(offer), Engine({.CryptographicRedirection = offer.Crypto ? 1 : 0})
{
}

void Session::Open()
{
    Load();
    Bind();
    ListReaders();
}

void Session::InsertCard(const std::function<std::wstring()>& insert)
{
    BeginStep("Insert");
    Reader = insert();
    SeeCardInserted();
    Connect();
    ReadHolderInTransaction();
}

void Session::RemoveCard(const std::function<void()>& remove)
{
    BeginStep("Remove");
    remove();
    SeeCardRemoved();
}

void Session::Load()
{
    BeginStep("Load");
    Engine.Open();
    Say("nimo.dll is loaded and has opened its channel");
}

void Session::Bind()
{
    BeginStep("Bind");
    const wire::Capabilities agreed = Server.Bind(Offer);
    Check(agreed.Concurrent && agreed.ReaderPnp, "the driver declined concurrent requests or reader plug and play");
    Say("agreed on concurrent requests and reader plug and play");
    if (Offer.Crypto)
    {
        Check(agreed.Crypto && (agreed.Crypto->PinEncryption & wire::kRsaEncryptedPin),
              "the driver declined cryptographic redirection or encrypted PINs");
        Say("agreed on cryptographic redirection, level " + std::to_string(agreed.Crypto->Level) +
            ", with encrypted PINs");
    }
}

void Session::ListReaders()
{
    BeginStep("Readers");
    Context = Succeeded(Server.Call(wire::EstablishContext{}), "EstablishContext").Context;
    const wire::NamesResponse listed = Server.Call(wire::ListReaders{Context});
    if (listed.Result == static_cast<std::uint32_t>(SCARD_E_NO_READERS_AVAILABLE))
    {
        Say("none");
        return;
    }
    for (const std::wstring& name : Succeeded(listed, "ListReaders").Items)
    {
        const wire::ReaderRecord& reader = ListedReaders.emplace_back(AwaitState(name, kAnyState, "the state"));
        Say(Quoted(name) + (reader.State & SCARD_STATE_PRESENT ? ", with a card that is left alone" : ", empty"));
    }
}

void Session::SeeCardInserted()
{
    const Bytes& atr = AwaitState(Reader, SCARD_STATE_PRESENT, "a card").Atr;
    Check(atr == Applet::kAtr, "the card in " + Quoted(Reader) + " is not ours: its ATR is " + Hex(atr));
    Say("the driver reports a card in " + Quoted(Reader));
}

void Session::Connect()
{
    BeginStep("Connect");
    Card = Succeeded(Server.Call(wire::Connect{Context, Reader}), "Connect").Card;
    const wire::StatusResponse status = Succeeded(Server.Call(wire::Status{Card}), "Status");
    Check(status.Readers == wire::Names{Reader} && status.Atr == Applet::kAtr, "the handle is not to our card");
    Check(status.State == SCARD_SPECIFIC && status.Protocol == SCARD_PROTOCOL_T1, "the card is not ready for T=1");
    Say("shared, T=1, ATR " + Hex(status.Atr));
}

void Session::ReadHolderInTransaction()
{
    BeginStep("Transaction");
    Succeeded(Server.Call(wire::BeginTransaction{Card}), "BeginTransaction");
    Say("begun");
    Exchange({0x00, 0xA4, 0x04, 0x0C, 0x05, 0xF0, 'N', 'i', 'm', 'o'}, "SELECT the application");
    Exchange({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01}, "SELECT the holder's file");
    Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, "READ BINARY", Applet::kHolder);
    Succeeded(Server.Call(wire::EndTransaction{Card, SCARD_LEAVE_CARD}), "EndTransaction");
    Say("ended");
}

void Session::SeeCardRemoved()
{
    AwaitState(Reader, SCARD_STATE_EMPTY, "the removal of the card");
    Say("the driver reports " + Quoted(Reader) + " empty");
    CheckResult(Server.Call(wire::Status{Card}).Result, SCARD_W_REMOVED_CARD, "Status");
    Say("the card's handle now gives SCARD_W_REMOVED_CARD");
}

void Session::Close(const std::function<std::string()>& describeLeaks)
{
    BeginStep("Close");
    Engine.Free();
    Engine.WaitUntilUnmapped();
    CheckNoFaults(Engine.TakeFaults(), "engine");
    CheckNoFaults(Server.TakeFaults(), "channel");
    const std::string leaks = describeLeaks();
    Check(leaks.empty(), "the driver has left open: " + leaks);
    Say("nimo.dll is unloaded and has left nothing open");
}

const wire::ReaderRecord& Session::AwaitState(const std::wstring& reader, std::uint32_t bits, const char* what)
{
    try
    {
        while (!(Reported[reader].State & bits))
        {
            for (const wire::ReaderRecord& record : Server.Next<wire::ReadersStatus>().Readers)
            {
                Reported[record.Name] = record;
            }
        }
        return Reported[reader];
    }
    catch (const std::runtime_error& error)
    {
        throw std::runtime_error("the driver did not report " + (what + (" for " + Quoted(reader))) + " (" +
                                 error.what() + ")");
    }
}

void Session::Exchange(const Bytes& command, const char* meaning, std::string_view expectedText)
{
    constexpr std::size_t kColumn = 47;
    const auto say = [](const char* direction, ByteSpan apdu, const std::string& remark) {
        std::string bytes = Hex(apdu);
        bytes.resize(std::max(bytes.size(), remark.empty() ? 0 : kColumn), ' ');
        Say(direction + bytes + remark);
    };

    say("> ", command, meaning);
    const Bytes answer = Succeeded(Server.Call(wire::Transmit{Card, command}), "Transmit").Data;
    Bytes expected(expectedText.begin(), expectedText.end());
    expected.insert(expected.end(), {0x90, 0x00});
    Check(answer == expected, "the card answered " + Hex(answer) + " instead of " + Hex(expected));
    say("< ", answer, expectedText.empty() ? "" : '"' + std::string(expectedText) + '"');
}

} // namespace demo
