#pragma once

#include "standin/engine/Server.h"

#include <functional>
#include <map>

namespace demo
{

// The PC/SC steps of both demos, in their order. It plays the client's engine and the server, and knows the readers and
// the card only by what the driver sends.
class Session
{
public:
    // Cryptographic redirection is switched on if the offer has it.
    explicit Session(const standin::wire::Capabilities& offer);

    // Loads the driver, binds the channel and lists the readers.
    void Open();

    // Insert puts the demos' card into a reader and names it; no other card is ever connected to. Once the driver has
    // reported the card, the server connects to it and reads its holder in a transaction.
    void InsertCard(const std::function<std::wstring()>& insert);

    // Remove takes the card out again, and the driver is to report that.
    void RemoveCard(const std::function<void()>& remove);

    // The driver is left to release the handle and the context, as after a lost connection. The function then describes
    // what the system has still open, with an empty text for nothing.
    void Close(const std::function<std::string()>& describeLeaks);

    // As Open found them.
    const std::vector<standin::wire::ReaderRecord>& GetReaders() const { return ListedReaders; }
    standin::Server& GetServer() { return Server; }

private:
    void Load();
    void Bind();
    void ListReaders();
    void SeeCardInserted();
    void Connect();
    void ReadHolderInTransaction();
    void SeeCardRemoved();

    // Follows the driver's reports until the reader has one of these state bits.
    const standin::wire::ReaderRecord& AwaitState(const std::wstring& reader, std::uint32_t bits, const char* what);
    void Exchange(const Bytes& command, const char* meaning, std::string_view expectedText = {});

    const standin::wire::Capabilities Offer;
    standin::Engine Engine;
    standin::Server Server{Engine};

    std::map<std::wstring, standin::wire::ReaderRecord> Reported;
    std::vector<standin::wire::ReaderRecord> ListedReaders;
    std::wstring Reader;
    std::uint32_t Context = 0;
    std::uint32_t Card = 0;
};

} // namespace demo
