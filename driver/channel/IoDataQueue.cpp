#include "driver/channel/IoDataQueue.h"

#include "base/Win32Error.h"

#include <algorithm>

#include <winscard.h>

NimoIoDataQueue::~NimoIoDataQueue()
{
    Clear();
}

void NimoIoDataQueue::PushFront(const NimoIoDataSp& packet)
{
    lumo::CriticalSectionLock lock(Lock);
    const auto queued = [](const NimoIoDataSp& piece) { return piece->Holder != nullptr; };
    if (queued(packet) || std::any_of(packet->Continuations.begin(), packet->Continuations.end(), queued))
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, "A packet is queued already");
    }
    Link(*packet);
    for (const NimoIoDataSp& continuation : packet->Continuations)
    {
        Link(*continuation);
    }
}

NimoIoDataSp NimoIoDataQueue::Back() const
{
    lumo::CriticalSectionLock lock(Lock);
    return NimoIoDataSp(Oldest);
}

void NimoIoDataQueue::PopFront() noexcept
{
    lumo::CriticalSectionLock lock(Lock);
    if (Newest)
    {
        Unlink(*Newest);
    }
}

void NimoIoDataQueue::PopBack() noexcept
{
    lumo::CriticalSectionLock lock(Lock);
    if (Oldest)
    {
        Unlink(*Oldest);
    }
}

void NimoIoDataQueue::Clear() noexcept
{
    lumo::CriticalSectionLock lock(Lock);
    while (Oldest)
    {
        Unlink(*Oldest);
    }
}

// The queue holds a reference to each packet that it links.
void NimoIoDataQueue::Link(NimoIoData& packet) noexcept
{
    packet.AddRef();
    packet.Holder = this;
    packet.Older = Newest;
    packet.Newer = nullptr;
    (Newest ? Newest->Newer : Oldest) = &packet;
    Newest = &packet;
}

void NimoIoDataQueue::Unlink(NimoIoData& packet) noexcept
{
    (packet.Newer ? packet.Newer->Older : Newest) = packet.Older;
    (packet.Older ? packet.Older->Newer : Oldest) = packet.Newer;
    packet.Newer = nullptr;
    packet.Older = nullptr;
    packet.Holder = nullptr;
    packet.Release();
}
