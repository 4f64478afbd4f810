#include "crypto/DriverLink.h"

#include "driver/Driver.h"
#include "driver/ReaderMonitor.h"
#include "driver/controller/Controller.h"

NimoCapabilities DriverLink::GetCapabilities() const
{
    const auto controller = Driver.GetController();
    return controller ? controller->GetBinding().Capabilities : NimoCapabilities();
}

std::uint32_t DriverLink::GetBindingNumber() const
{
    const auto controller = Driver.GetController();
    return controller ? controller->GetBinding().Number : 0;
}

std::optional<NimoCapabilities> DriverLink::GetCapabilitiesFor(const MsgSCardH2C& request) const
{
    if (const auto controller = Driver.GetController())
    {
        if (const NimoBinding binding = controller->GetBinding(); binding.Number == request.Binding)
        {
            return binding.Capabilities;
        }
    }
    return std::nullopt;
}

void DriverLink::PostMessage(const MessageSp& message) const
{
    if (const auto controller = Driver.GetController())
    {
        controller->PostMessage(message);
    }
}

void DriverLink::AskToLookAgain() const noexcept
{
    if (const auto monitor = Driver.GetReaderMonitor())
    {
        TraceExceptions("Asking the reader monitor to look again", [&] { monitor->AskToLookAgain(); });
    }
}

bool DriverLink::SendResponse(const MsgSCardH2C& request, const MsgSCardC2H& response) const
{
    const auto controller = Driver.GetController();
    return controller && controller->SendForBinding(request.Binding, response);
}

bool DriverLink::SendRefusal(const MsgSCardPrimitiveH2C& request) const noexcept
{
    if (!request.Refusal)
    {
        TRACE_ERROR(request.Name << " is left unanswered: it has no refusal");
        return false;
    }
    const auto controller = Driver.GetController();
    return controller && controller->SendPacketForBinding(request.Binding, request.Refusal);
}
