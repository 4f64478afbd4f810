#include "driver/channel/IoReader.h"

#include "base/Thread.h"
#include "crypto/CryptSelector.h"
#include "driver/channel/IoDataQueue.h"
#include "driver/channel/PacketAdmission.h"
#include "driver/controller/Controller.h"
#include "protocol/wire/RequestReader.h"

#include <array>
#include <utility>

namespace
{

// How long the dispatcher waits before it tries again to hand on what must not be lost.
constexpr std::uint32_t kRetryPause = 20;

bool IsBindMessage(VcCmd command) noexcept
{
    return command == VcCmd::BindRequest || command == VcCmd::BindCommit;
}

// The handling of these decides how the next packet is read: which header it has, whether there is a crypto selector
// to take it, and whether the controller took a piece of a split request.
bool MustBeHandledBeforeNextPacket(VcCmd command) noexcept
{
    return command == VcCmd::Transmit || command == VcCmd::Control || IsBindMessage(command);
}

// The class that reads the packet: every piece of a split request but the first of a transmit or control request is
// read as a continuation, and so is the first of a crypto request, which the selector joins with the others.
VcCmd CommandOf(const RequestPiece& piece, VcCmd received) noexcept
{
    if (!piece.IsSplit())
    {
        return received;
    }
    const bool first = piece.Of == RequestPiece::Kind::First;
    switch (piece.Command)
    {
    case VcCmd::Transmit:
        return first ? VcCmd::Transmit : VcCmd::AuxiliaryTransmit;
    case VcCmd::Control:
        return first ? VcCmd::Control : VcCmd::AuxiliaryControl;
    default:
        return CryptVcCmdToAuxiliaryVcCmd(piece.Command);
    }
}

// False when the controller or the selector did not take the request.
bool Route(const MsgSCardH2CSp& request, bool wait, NimoController& controller, NimoCryptSelector* selector)
{
    const bool continuesCrypt = kAuxiliaryCryptRequestTypes.Contains(request->Type);
    if (!continuesCrypt && !kCryptRequestTypes.Contains(request->Type))
    {
        return controller.PostH2CMessage(request, wait);
    }
    if (!selector)
    {
        TRACE_ERROR("Dropping " << request->Name << ": there is no crypto selector");
        return true;
    }
    return continuesCrypt ? selector->OnAuxiliaryCryptRequest(request) : selector->OnCryptRequest(request);
}

} // namespace

class NimoIoReader::DispatcherThread : public lumo::Thread, private NimoPacketAdmission::Sink
{
public:
    explicit DispatcherThread(const NimoDriver& driver) : Driver(driver) {}

    void StopDispatching() { StopEvent.Set(); }
    void Stop();

    // One producer at a time.
    void Push(ByteSpan data) noexcept { Admission.Admit(data); }

private:
    enum class Outcome
    {
        Done,        // Handed on, or dropped for good.
        NotHandedOn, // The request or piece did not reach the controller or the selector.
    };

    // The refusals that were owed when no memory was left for their records, oldest first, each with the number of
    // packets that were queued before it: it is answered after those and before any later one.
    struct OwedRefusal
    {
        RequestHead Head;
        RequestPiece Piece;
        RequestCharge Charge;
        std::uint64_t After = 0;
    };

    // Enough for a burst of requests that all find no memory; a request beyond it is dropped.
    static constexpr std::size_t kOwedRoom = 32;

    void Queue(const NimoIoDataSp& packet) noexcept override;
    bool Owe(const RequestHead& head, const RequestPiece& piece, RequestCharge&& charge) noexcept override;
    void Count() noexcept;
    void Run() override;
    NimoIoDataSp TakeNext();
    bool IsRefusalDue() const noexcept;
    NimoIoDataSp RecordOwedRefusal();
    void Dispatch(const NimoIoDataSp& packet);
    Outcome HandOn(const NimoIoDataSp& packet, const PacketHeader& header);
    static bool MakeUpFor(NimoIoData& packet, VcCmd received);

    const NimoDriver& Driver;
    lumo::SyncEvent StopEvent;
    lumo::Semaphore PacketCounter; // One count for each packet in the queue, but those that are owed.
    NimoIoDataQueue Packets;

    // The producer's.
    NimoPacketAdmission Admission{*this};
    LONG OwedCounts = 0;      // Of packets and refusals that are queued, but whose count could not be released.
    std::uint64_t Queued = 0; // Packets.

    std::uint64_t Taken = 0; // The dispatcher's: packets taken from the queue.

    mutable lumo::CriticalSection OwedLock; // Guards the ring of owed refusals, which both threads use.
    std::array<OwedRefusal, kOwedRoom> Owed;
    std::size_t OldestOwed = 0;
    std::size_t OwedCount = 0;
};

void NimoIoReader::DispatcherThread::Stop()
{
    StopDispatching();
    Join();
    Packets.Clear();
    lumo::CriticalSectionLock lock(OwedLock);
    for (; OwedCount != 0; --OwedCount, OldestOwed = (OldestOwed + 1) % kOwedRoom)
    {
        Owed[OldestOwed].Charge = RequestCharge();
    }
}

// A packet that was taken on is never lost on its way in. Should its count fail, it is given with the next packet's.
void NimoIoReader::DispatcherThread::Queue(const NimoIoDataSp& packet) noexcept
{
    if (TraceExceptions("Queueing a packet", [&] { Packets.PushFront(packet); }))
    {
        ++Queued;
        Count();
    }
}

// Takes no memory.
bool NimoIoReader::DispatcherThread::Owe(const RequestHead& head, const RequestPiece& piece,
                                         RequestCharge&& charge) noexcept
{
    {
        lumo::CriticalSectionLock lock(OwedLock);
        if (OwedCount == kOwedRoom)
        {
            return false;
        }
        OwedRefusal& owed = Owed[(OldestOwed + OwedCount++) % kOwedRoom];
        owed.Head = head;
        owed.Piece = piece;
        owed.Charge = std::move(charge);
        owed.After = Queued;
    }
    Count();
    return true;
}

void NimoIoReader::DispatcherThread::Count() noexcept
{
    ++OwedCounts;
    TraceExceptions("Counting a packet", [&] {
        PacketCounter.Release(OwedCounts);
        OwedCounts = 0;
    });
}

void NimoIoReader::DispatcherThread::Run()
{
    while (!lumo::WaitForEither(StopEvent.GetHandle(), PacketCounter.GetHandle()))
    {
        if (const NimoIoDataSp packet = TakeNext())
        {
            Dispatch(packet);
        }
    }
    TRACE_INFO("The dispatcher stops");
}

// Each count stands for a packet or an owed refusal, and they are taken in the order in which they came.
NimoIoDataSp NimoIoReader::DispatcherThread::TakeNext()
{
    if (IsRefusalDue())
    {
        return RecordOwedRefusal();
    }
    NimoIoDataSp packet = Packets.Back();
    if (packet)
    {
        Packets.PopBack();
        ++Taken;
    }
    return packet;
}

bool NimoIoReader::DispatcherThread::IsRefusalDue() const noexcept
{
    lumo::CriticalSectionLock lock(OwedLock);
    return OwedCount != 0 && Owed[OldestOwed].After == Taken;
}

// The oldest owed refusal as a record like those that are queued, once there is memory for it; null at close. Until
// then the packets that came after it wait: without the concurrent protocol the server pairs answers with requests by
// their order.
NimoIoDataSp NimoIoReader::DispatcherThread::RecordOwedRefusal()
{
    RequestHead head;
    {
        lumo::CriticalSectionLock lock(OwedLock);
        head = Owed[OldestOwed].Head;
    }
    NimoIoDataSp record;
    while (!TraceExceptions("Writing an owed refusal", [&] { record = lumo::MakeRef<NimoIoData>(head.GetBytes()); }))
    {
        if (StopEvent.Wait(kRetryPause))
        {
            return nullptr;
        }
    }
    lumo::CriticalSectionLock lock(OwedLock);
    OwedRefusal& owed = Owed[OldestOwed];
    record->Charge = std::move(owed.Charge);
    record->Piece = owed.Piece;
    OldestOwed = (OldestOwed + 1) % kOwedRoom;
    --OwedCount;
    return record;
}

// What must not be lost is handed on again until it is taken, or the driver closes.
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
    while (HandOn(packet, header) == Outcome::NotHandedOn && MakeUpFor(*packet, header.Command))
    {
        if (StopEvent.Wait(kRetryPause))
        {
            TRACE_ERROR("Dropping a packet of command " << static_cast<unsigned>(header.Command) << " at close");
            return;
        }
    }
}

// The controller and the selector are fetched anew for each packet: the one before may have made the selector.
NimoIoReader::DispatcherThread::Outcome NimoIoReader::DispatcherThread::HandOn(const NimoIoDataSp& packet,
                                                                               const PacketHeader& header)
{
    const RequestPiece piece = packet->Piece;
    const VcCmd command = CommandOf(piece, header.Command);
    const auto controller = Driver.GetController();
    const auto selector = Driver.GetCryptSelector();

    MsgSCardH2CSp request;
    try
    {
        request = MsgSCardH2C::FactoryFromVcCmd(command);
        if (!request)
        {
            TRACE_ERROR("Dropping a packet with the unknown command " << static_cast<unsigned>(header.Command));
            return Outcome::Done;
        }
        const NimoBinding binding = controller->GetBinding();
        request->Binding = binding.Number;
        if (packet->Charge.IsRefusal() && !piece.IsSplit())
        {
            // Only as much is read as the answer needs: the rest of the request was never kept.
            ReadRefusedHead(*request, binding.Capabilities, *packet);
        }
        else
        {
            request->FromVcProtocol(binding.Capabilities, packet);
        }
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Out of memory for a packet of command " << static_cast<unsigned>(header.Command));
        return Outcome::NotHandedOn;
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR("Dropping a packet of command " << static_cast<unsigned>(header.Command)
                                                    << ", which cannot be read: " << error.what());
        return Outcome::Done;
    }

    request->Charge = std::move(packet->Charge);
    request->Piece = piece;
    TRACE_INFO("Received " << *request);
    const bool wait = MustBeHandledBeforeNextPacket(piece.IsSplit() ? piece.Command : header.Command);
    bool handedOn = false;
    TraceExceptions("Handing on", request->Name, [&] { handedOn = Route(request, wait, *controller, selector.Get()); });
    if (handedOn)
    {
        return Outcome::Done;
    }
    TRACE_ERROR("The controller did not take " << request->Name);
    packet->Charge = std::move(request->Charge);
    return Outcome::NotHandedOn;
}

// True when the packet is to be handed on again. A bind message goes as it is, and so does a refusal, which is due
// its answer. A request of one packet becomes such a refusal: the server waits for its answer, and without the
// concurrent protocol would take the next one's for it. A lost piece of a split request ends that request as refused,
// so that no request with a hole in it can reach the card, and the pieces after it find nothing to continue.
bool NimoIoReader::DispatcherThread::MakeUpFor(NimoIoData& packet, VcCmd received)
{
    RequestPiece& piece = packet.Piece;
    if (!piece.IsSplit())
    {
        if (!IsBindMessage(received) && !packet.Charge.IsRefusal())
        {
            TRACE_ERROR("Refusing a request of command " << static_cast<unsigned>(received)
                                                         << ", which cannot be handed on");
            packet.Charge.Refuse();
        }
        return true;
    }
    if (!piece.Abandoned)
    {
        TRACE_ERROR("Refusing a split request of command " << static_cast<unsigned>(piece.Command)
                                                           << ", which has lost a piece");
        packet.Charge.Refuse();
        piece.Of = piece.Of == RequestPiece::Kind::First ? RequestPiece::Kind::Whole : RequestPiece::Kind::Last;
    }
    return true;
}

// The dispatcher takes packets from the start, since the engine may deliver as soon as the channel is open; its
// thread waits for Start.
NimoIoReader::NimoIoReader(NimoDriver& driver) : Driver(&driver), Dispatcher(lumo::MakeRef<DispatcherThread>(driver)) {}

NimoIoReader::~NimoIoReader() = default;

void NimoIoReader::Start()
{
    lumo::CriticalSectionLock lock(Lock);
    if (!Dispatcher)
    {
        Dispatcher = lumo::MakeRef<DispatcherThread>(*Driver);
    }
    if (!Started)
    {
        Dispatcher->Start();
        Started = true;
    }
}

void NimoIoReader::StopDispatching()
{
    lumo::CriticalSectionLock lock(Lock);
    if (Dispatcher)
    {
        Dispatcher->StopDispatching();
    }
}

// A dispatcher that was never started ends with its object, without dispatching what it holds.
void NimoIoReader::Stop()
{
    lumo::RefPtr<DispatcherThread> dispatcher;
    bool started = false;
    {
        lumo::CriticalSectionLock lock(Lock);
        std::swap(dispatcher, Dispatcher);
        started = std::exchange(Started, false);
    }
    if (dispatcher && started)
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
