#include "driver/channel/IoReader.h"

#include "base/Thread.h"
#include "crypto/CryptSelector.h"
#include "driver/channel/IoDataQueue.h"
#include "driver/channel/PacketAdmission.h"
#include "driver/controller/Controller.h"
#include "protocol/wire/RequestReader.h"

#include <utility>

namespace
{

// The handling of these decides how the next packet is read: whether it continues a split request, which header it
// has, and whether there is a crypto selector to take it.
bool MustBeHandledBeforeNextPacket(VcCmd command)
{
    return command == VcCmd::Transmit || command == VcCmd::Control || command == VcCmd::BindRequest ||
           command == VcCmd::BindCommit;
}

// Every packet of a split crypto request counts as a continuation, the first one too.
VcCmd ResolveCryptCommand(const PacketHeader& header, NimoCryptSelector& selector)
{
    const bool moreFragments = HasFlag(header.Flags, PacketFlag::MoreFragments);
    const auto state = selector.GetExtendedReqState(header.Command);
    state->SetMoreChunks(moreFragments);
    const bool split = state->MoreChunks;
    state->ClearMoreChunks(moreFragments);
    return split ? state->AuxiliaryVcCmd : header.Command;
}

void Route(const MsgSCardH2CSp& request, bool wait, NimoController& controller, NimoCryptSelector* selector)
{
    const bool continuesCrypt = kAuxiliaryCryptRequestTypes.Contains(request->Type);
    if (!continuesCrypt && !kCryptRequestTypes.Contains(request->Type))
    {
        controller.PostH2CMessage(request, wait);
    }
    else if (!selector)
    {
        TRACE_ERROR("Dropping " << request->Name << ": there is no crypto selector");
    }
    else if (continuesCrypt)
    {
        selector->OnAuxiliaryCryptRequest(request);
    }
    else
    {
        selector->OnCryptRequest(request);
    }
}

} // namespace

class NimoIoReader::DispatcherThread : public lumo::Thread
{
public:
    explicit DispatcherThread(const NimoDriver& driver) : Driver(driver) {}

    void StopDispatching() { StopEvent.Set(); }
    void Stop();

    // One producer at a time.
    void Push(ByteSpan data) noexcept;

private:
    void Run() override;
    void Dispatch(const NimoIoDataSp& packet);
    VcCmd ResolveCommand(const PacketHeader& header, NimoCryptSelector* selector);

    const NimoDriver& Driver;
    lumo::SyncEvent StopEvent;
    lumo::Semaphore PacketCounter; // One count for each packet in the queue.
    NimoIoDataQueue Queue;
    NimoPacketAdmission Admission; // The producer's.

    // The dispatcher's: a transmit or control request whose last packet has yet to come. Its packets continue it,
    // whether or not its first one could be read.
    bool TransmitUnderWay = false;
    bool ControlUnderWay = false;
};

void NimoIoReader::DispatcherThread::Stop()
{
    StopDispatching();
    Join();
    Queue.Clear();
}

// Queue and counter must agree, or the dispatcher would lag one packet behind from then on.
void NimoIoReader::DispatcherThread::Push(ByteSpan data) noexcept
{
    TraceExceptions("Queueing a packet", [&] {
        const NimoIoDataSp packet = Admission.Admit(data);
        if (!packet)
        {
            return;
        }
        Queue.PushFront(packet);
        lumo::ScopeExit takeBack([this] { Queue.PopFront(); });
        PacketCounter.Release();
        takeBack.Dismiss();
    });
}

void NimoIoReader::DispatcherThread::Run()
{
    while (!lumo::WaitForEither(StopEvent.GetHandle(), PacketCounter.GetHandle()))
    {
        const NimoIoDataSp packet = Queue.Back();
        Queue.PopBack();
        Dispatch(packet);
    }
    TRACE_INFO("The dispatcher stops");
}

// A continuation arrives under the command of the request that it continues.
VcCmd NimoIoReader::DispatcherThread::ResolveCommand(const PacketHeader& header, NimoCryptSelector* selector)
{
    const bool moreFragments = HasFlag(header.Flags, PacketFlag::MoreFragments);
    if (header.Command == VcCmd::Transmit)
    {
        return std::exchange(TransmitUnderWay, moreFragments) ? VcCmd::AuxiliaryTransmit : header.Command;
    }
    if (header.Command == VcCmd::Control)
    {
        return std::exchange(ControlUnderWay, moreFragments) ? VcCmd::AuxiliaryControl : header.Command;
    }
    if (IsCryptVcCmd(header.Command))
    {
        if (selector)
        {
            return ResolveCryptCommand(header, *selector);
        }
        TRACE_WARNING("Command " << static_cast<unsigned>(header.Command) << " arrives without a crypto selector");
    }
    return header.Command;
}

void NimoIoReader::DispatcherThread::Dispatch(const NimoIoDataSp& packet)
{
    if (packet->GetSize() < kHeaderSize)
    {
        TRACE_ERROR("Dropping a packet of only " << packet->GetSize() << " bytes");
        return;
    }
    const PacketHeader header = PacketHeader::Read(*packet);
    if (header.Length != packet->GetSize())
    {
        TRACE_WARNING("A packet of " << packet->GetSize() << " bytes gives its length as " << header.Length);
    }

    const auto controller = Driver.GetController();
    const auto selector = Driver.GetCryptSelector();
    if (header.Command == VcCmd::BindRequest)
    {
        // A new binding lets go of every half request, even if it cannot be read: the budget's accounting of the
        // packets makes the same cut.
        TransmitUnderWay = false;
        ControlUnderWay = false;
        if (selector)
        {
            selector->DiscardAssemblies();
        }
    }
    const VcCmd command = ResolveCommand(header, selector.Get());
    const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(command);
    if (!request)
    {
        TRACE_ERROR("Dropping a packet with the unknown command " << static_cast<unsigned>(header.Command));
        return;
    }

    TraceExceptions("Dispatching", request->Name, [&] {
        const NimoBinding binding = controller->GetBinding();
        request->Binding = binding.Number;
        if (packet->Charge.IsRefusal() && command == header.Command)
        {
            // Only as much is read as the answer needs: the rest of the request was never kept.
            ReadRefusedHead(*request, binding.Capabilities, *packet);
        }
        else
        {
            request->FromVcProtocol(binding.Capabilities, packet);
        }
        request->Charge = std::move(packet->Charge);
        TRACE_INFO("Received " << *request);
        Route(request, MustBeHandledBeforeNextPacket(header.Command), *controller, selector.Get());
    });
}

NimoIoReader::NimoIoReader(NimoDriver& driver) : Driver(&driver) {}

NimoIoReader::~NimoIoReader() = default;

void NimoIoReader::Start()
{
    const auto dispatcher = lumo::MakeRef<DispatcherThread>(*Driver);
    dispatcher->Start();
    lumo::CriticalSectionLock lock(Lock);
    Dispatcher = dispatcher;
}

void NimoIoReader::StopDispatching()
{
    lumo::CriticalSectionLock lock(Lock);
    if (Dispatcher)
    {
        Dispatcher->StopDispatching();
    }
}

void NimoIoReader::Stop()
{
    lumo::RefPtr<DispatcherThread> dispatcher;
    {
        lumo::CriticalSectionLock lock(Lock);
        std::swap(dispatcher, Dispatcher);
    }
    if (dispatcher)
    {
        dispatcher->Stop();
    }
}

void NimoIoReader::Push(ByteSpan data)
{
    lumo::CriticalSectionLock lock(Lock);
    if (Dispatcher)
    {
        Dispatcher->Push(data);
    }
}
