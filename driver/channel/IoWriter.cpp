#include "driver/channel/IoWriter.h"

void NimoIoWriter::Start()
{
    TRACE_ENTRY("Starting the writer");
}

void NimoIoWriter::Stop()
{
    TRACE_ENTRY("Stopping the writer");
    lumo::CriticalSectionLock lock(FlushLock);
    Stopped = true;
    Queue.Clear();
}

void NimoIoWriter::Enqueue(const NimoIoDataSp& packet)
{
    Queue.PushFront(packet);
    if (Driver->IsQueuedWriteMode())
    {
        Flush();
    }
}

ClientStatus NimoIoWriter::Flush()
{
    lumo::CriticalSectionLock lock(FlushLock);
    if (Stopped)
    {
        return ClientStatus::Success;
    }
    if (Flushing)
    {
        // A packet is taken off the queue only once its write has returned, so the write in progress would be sent
        // again here, and the next one taken off unsent. The engine hears that packets wait.
        return Queue.Back() ? ClientStatus::Retry : ClientStatus::Success;
    }
    Flushing = true;
    const lumo::ScopeExit flushed([this] { Flushing = false; });

    while (const NimoIoDataSp packet = Queue.Back())
    {
        const ByteSpan bytes = packet->GetBytes();
        const ClientStatus status =
            Driver->IsQueuedWriteMode() ? Driver->SendQueued(bytes) : Driver->SendClassic(bytes);
        if (status != ClientStatus::Success)
        {
            TRACE_INFO("The engine refused " << bytes.size() << " bytes: " << static_cast<std::uint32_t>(status));
            return status;
        }
        Queue.PopBack();
    }
    return ClientStatus::Success;
}
