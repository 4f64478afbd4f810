// A server uses a card through the driver and a real resource manager, the pcscd of this machine. The card is a virtual
// one of our own.

#include "standin/pcsclite/Control.h"
#include "tools/demo/Session.h"
#include "tools/demo/Transcript.h"
#include "tools/demo/VirtualCard.h"

#include <winscard.h>

#include <sstream>

namespace demo
{
namespace
{

using namespace standin;

std::wstring ChooseReader(const std::vector<wire::ReaderRecord>& readers)
{
    for (const wire::ReaderRecord& reader : readers)
    {
        if (VirtualCard::PortOf(reader.Name) && (reader.State & SCARD_STATE_EMPTY))
        {
            return reader.Name;
        }
    }
    throw std::runtime_error("pcscd has no empty virtual reader. If it was started before vsmartcard-vpcd was "
                             "installed, restart it.");
}

std::string DescribeLeaks()
{
    const PcscLiteCounts open = GetPcscLiteCounts();
    std::ostringstream text;
    if (open != PcscLiteCounts{})
    {
        text << open.Contexts << " contexts, " << open.Handles << " handles, " << open.Allocations << " allocations, "
             << open.StartedEvents << " started events";
    }
    return text.str();
}

void Steps()
{
    Session session(wire::PcscCapabilities());
    session.Open();

    std::optional<VirtualCard> card;
    session.InsertCard([&] {
        const std::wstring reader = ChooseReader(session.GetReaders());
        card.emplace(VirtualCard::PortOf(reader).value());
        return reader;
    });
    session.RemoveCard([&] { card.reset(); });
    session.Close(DescribeLeaks);
}

} // namespace
} // namespace demo

int main()
{
    return demo::RunDemo(demo::Steps);
}
