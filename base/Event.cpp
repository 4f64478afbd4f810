#include "base/Event.h"

namespace lumo
{

void Event::Print(std::wostream& out) const
{
    out << GetName();
}

void WaitableEvent::Complete(Status status)
{
    CurrentStatus = status;
    Done.Set();
}

WaitableEvent* WaitableEvent::From(Event& event) noexcept
{
    return event.GetTypeId() == kTypeId ? static_cast<WaitableEvent*>(&event) : nullptr;
}

} // namespace lumo
