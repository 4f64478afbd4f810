#include "driver/channel/IoDataQueue.h"

void NimoIoDataQueue::PushFront(const NimoIoDataSp& packet)
{
    lumo::CriticalSectionLock lock(Lock);
    Packets.push_front(packet);
    lumo::ScopeExit takeBack([this] { Packets.pop_front(); });
    Packets.insert(Packets.begin(), packet->Continuations.rbegin(), packet->Continuations.rend());
    takeBack.Dismiss();
}

NimoIoDataSp NimoIoDataQueue::Back() const
{
    lumo::CriticalSectionLock lock(Lock);
    return Packets.empty() ? nullptr : Packets.back();
}

void NimoIoDataQueue::PopFront()
{
    lumo::CriticalSectionLock lock(Lock);
    if (!Packets.empty())
    {
        Packets.pop_front();
    }
}

void NimoIoDataQueue::PopBack()
{
    lumo::CriticalSectionLock lock(Lock);
    if (!Packets.empty())
    {
        Packets.pop_back();
    }
}

void NimoIoDataQueue::Clear()
{
    lumo::CriticalSectionLock lock(Lock);
    Packets.clear();
}
