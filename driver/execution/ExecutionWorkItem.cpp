#include "driver/execution/ExecutionWorkItem.h"

#include "base/ReaderIcon.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "driver/controller/Controller.h"
#include "driver/execution/OutputBuffer.h"
#include "protocol/pcsc/PcscRequests.h"

namespace
{

// The sizes of a first attempt, which are nearly always enough.
constexpr std::size_t kFirstListLength = 256;
constexpr std::size_t kFirstAtrSize = 36;
constexpr std::size_t kFirstAttribSize = 256;
constexpr std::size_t kFirstIconSize = 4096;

constexpr std::size_t kMaxUncompressedIconSize = 4096;

std::size_t Clamped(std::uint32_t requestedSize)
{
    return std::min<std::size_t>(requestedSize, kMaxCallDataSize);
}

// The response is made before the call. What the service has given back, ended or granted must reach the controller as
// it is: the model follows the outcome, and a give-back taken as failed would leave its object, and any transaction of
// it, on record for good.
template <class Call>
MsgSCardPrimitiveC2HSp RespondTo(const MsgSCardPrimitiveH2C& request, Call call)
{
    MsgSCardPrimitiveC2HSp response = request.CreateResponse(SCARD_S_SUCCESS);
    response->Result = static_cast<std::uint32_t>(call());
    return response;
}

// A PCI buffer is empty, or starts with this header.
const SCARD_IO_REQUEST* PciOf(const Bytes& buffer)
{
    return reinterpret_cast<const SCARD_IO_REQUEST*>(DataOrNull(buffer));
}

SCARD_IO_REQUEST* PciOf(Bytes& buffer)
{
    return reinterpret_cast<SCARD_IO_REQUEST*>(DataOrNull(buffer));
}

// The service trusts a PCI header, and would read or write past a buffer that is shorter than it says. The length
// that a send header states counts the header itself.
bool HasSoundPciBuffers(const MsgSCardTransmitReq& request)
{
    constexpr std::size_t kHeaderSize = sizeof(SCARD_IO_REQUEST);
    const Bytes& send = request.SendPciBuffer;
    const bool sendIsSound = send.empty() || (send.size() >= kHeaderSize && PciOf(send)->cbPciLength >= kHeaderSize &&
                                              PciOf(send)->cbPciLength <= send.size());
    return sendIsSound && (request.RecvPciBufferSize == 0 || request.RecvPciBufferSize >= kHeaderSize);
}

// Streams as the size and the hexadecimal text.
struct Data
{
    const Bytes& Value;
};

std::wostream& operator<<(std::wostream& out, Data data)
{
    return out << data.Value.size() << L" bytes '" << lumo::BytesToHexString(data.Value) << L"'";
}

} // namespace

// An APDU can hold a PIN, so its bytes are traced only where the administrator has asked for that.
#define TRACE_CALL_DATA(message, card, ...)                                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        if (Settings::EnableFullDataQtfTracing())                                                                      \
        {                                                                                                              \
            TRACE_INFO((message).Name << " ExecCtx: " << (message).ExecCtx << " HCard: " << lumo::Hex(card)            \
                                      << __VA_ARGS__);                                                                 \
        }                                                                                                              \
    } while (false)

NimoExecutionWorkItem::NimoExecutionWorkItem(NimoController& controller, MsgSCardPrimitiveH2CSp request,
                                             lumo::EventSp completion)
    : Controller(&controller), Linker(controller.GetLinker()), Request(std::move(request)),
      Completion(std::move(completion))
{
}

NimoExecutionWorkItem::~NimoExecutionWorkItem() = default;

void NimoExecutionWorkItem::Execute()
{
    TRACE_ENTRY("Executing " << Request->Name << ", ExecCtx " << Request->ExecCtx);
    Response response;
    LONG failure = SCARD_S_SUCCESS;
    try
    {
        response = RunExecutor();
    }
    catch (const std::exception&)
    {
        failure = CodeOfCurrentException();
    }
    Controller->OnRequestCompleted(Completion, response, failure);
}

LONG NimoExecutionWorkItem::CodeOfCurrentException() noexcept
{
    // Any other code is the driver's own affair, and could mislead the server's PC/SC caller.
    const auto code = static_cast<LONG>(lumo::CodeOfCurrentException(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR));
    return code == SCARD_E_NO_MEMORY ? code : SCARD_F_INTERNAL_ERROR;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::RunExecutor() const
{
    // clang-format off
    switch (Request->Type)
    {
    case MessageType::EstablishContextReq: return ExecuteEstablishContext();
    case MessageType::ReleaseContextReq:   return ExecuteReleaseContext();
    case MessageType::IsValidContextReq:   return ExecuteIsValidContext();
    case MessageType::ListReadersReq:      return ExecuteListReaders();
    case MessageType::ListReaderGroupsReq: return ExecuteListReaderGroups();
    case MessageType::ConnectReq:          return ExecuteConnect();
    case MessageType::DisconnectReq:       return ExecuteDisconnect();
    case MessageType::ReconnectReq:        return ExecuteReconnect();
    case MessageType::BeginTransactionReq: return ExecuteBeginTransaction();
    case MessageType::EndTransactionReq:   return ExecuteEndTransaction();
    case MessageType::TransmitReq:         return ExecuteTransmit();
    case MessageType::ControlReq:          return ExecuteControl();
    case MessageType::StatusReq:           return ExecuteStatus();
    case MessageType::GetAttribReq:        return ExecuteGetAttrib();
    case MessageType::SetAttribReq:        return ExecuteSetAttrib();
    case MessageType::GetDeviceTypeIdReq:  return ExecuteGetDeviceTypeId();
    case MessageType::GetReaderIconReq:    return ExecuteGetReaderIcon();
    default:                               ThrowUnexpectedMessage(*Request);
    }
    // clang-format on
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteEstablishContext() const
{
    const auto& request = MessageCast<MsgSCardEstablishContextReq>(*Request);
    const auto response = request.MakeResponse();
    response->Result = SCardEstablishContext(request.Scope, nullptr, nullptr, &response->HContext);
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteReleaseContext() const
{
    return RespondTo(*Request, [this] { return SCardReleaseContext(Request->GetHContext()); });
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteIsValidContext() const
{
    return Request->CreateResponse(SCardIsValidContext(Request->GetHContext()));
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteListReaders() const
{
    const auto& request = MessageCast<MsgSCardListReadersReq>(*Request);
    const auto response = request.MakeResponse();
    OutputBuffer readers(response->MszReaders, kFirstListLength);
    const auto call = [&] {
        return SCardListReadersW(request.HContext, DataOrNull(request.MszGroups), readers.Data(), &readers.Length);
    };
    response->Result = CallWithOneRetry(call, readers);
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteListReaderGroups() const
{
    const auto& request = MessageCast<MsgSCardListReaderGroupsReq>(*Request);
    const auto response = request.MakeResponse();
    OutputBuffer groups(response->MszGroups, kFirstListLength);
    const auto call = [&] { return SCardListReaderGroupsW(request.HContext, groups.Data(), &groups.Length); };
    response->Result = CallWithOneRetry(call, groups);
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteConnect() const
{
    const auto& request = MessageCast<MsgSCardConnectReq>(*Request);
    const auto response = request.MakeResponse();
    DWORD protocol = 0;
    response->Result = SCardConnectW(request.HContext, request.Reader.c_str(), request.ShareMode,
                                     request.PreferredProtocols, &response->HCard, &protocol);
    response->ActiveProtocol = protocol;
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteDisconnect() const
{
    const auto& request = MessageCast<MsgSCardDisconnectReq>(*Request);
    return RespondTo(request, [&] { return SCardDisconnect(request.HCard, request.Disposition); });
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteReconnect() const
{
    const auto& request = MessageCast<MsgSCardReconnectReq>(*Request);
    const auto response = request.MakeResponse();
    DWORD protocol = 0;
    response->Result =
        SCardReconnect(request.HCard, request.ShareMode, request.PreferredProtocols, request.Initialization, &protocol);
    response->ActiveProtocol = protocol;
    return response;
}

// A begin that the service grants reaches the controller, which ends it if it cannot tell the server.
NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteBeginTransaction() const
{
    return RespondTo(*Request, [this] { return SCardBeginTransaction(Request->GetHCard()); });
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteEndTransaction() const
{
    const auto& request = MessageCast<MsgSCardEndTransactionReq>(*Request);
    return RespondTo(request, [&] { return SCardEndTransaction(request.HCard, request.Disposition); });
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteTransmit() const
{
    const auto& request = MessageCast<MsgSCardTransmitReq>(*Request);
    TRACE_CALL_DATA(request, request.HCard,
                    " SendPciBuffer: " << Data{request.SendPciBuffer} << " SendBuffer: " << Data{request.SendBuffer});
    if (!HasSoundPciBuffers(request))
    {
        TRACE_ERROR("A PCI buffer does not fit its header: " << request);
        return request.CreateResponse(SCARD_E_INVALID_PARAMETER);
    }

    const auto response = request.MakeResponse();
    OutputBuffer pci(response->RecvPciBuffer, request.RecvPciBufferSize);
    OutputBuffer answer(response->RecvBuffer, Clamped(request.RecvBufferSize));
    SCARD_IO_REQUEST* const recvPci = PciOf(response->RecvPciBuffer);
    if (recvPci)
    {
        recvPci->cbPciLength = pci.Length;
    }

    const LONG result = SCardTransmit(request.HCard, PciOf(request.SendPciBuffer), DataOrNull(request.SendBuffer),
                                      SizeOf(request.SendBuffer), recvPci, answer.Data(), &answer.Length);
    pci.Length = recvPci ? recvPci->cbPciLength : 0;
    pci.Finish(result);
    answer.Finish(result);
    response->Result = result;
    if (result == SCARD_S_SUCCESS)
    {
        TRACE_CALL_DATA(*response, request.HCard,
                        " RecvPciBuffer: " << Data{response->RecvPciBuffer}
                                           << " RecvBuffer: " << Data{response->RecvBuffer});
    }
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteControl() const
{
    const auto& request = MessageCast<MsgSCardControlReq>(*Request);
    TRACE_CALL_DATA(request, request.HCard,
                    " ControlCode: " << lumo::Hex(request.ControlCode) << " InBuffer: " << Data{request.InBuffer}
                                     << " OutBufferSize: " << request.OutBufferSize);

    const auto response = request.MakeResponse();
    OutputBuffer output(response->OutBuffer, Clamped(request.OutBufferSize));
    const DWORD room = std::exchange(output.Length, 0);
    const LONG result = SCardControl(request.HCard, request.ControlCode, DataOrNull(request.InBuffer),
                                     SizeOf(request.InBuffer), output.Data(), room, &output.Length);
    output.Finish(result);
    response->Result = result;
    if (result == SCARD_S_SUCCESS)
    {
        TRACE_CALL_DATA(*response, request.HCard, " OutBuffer: " << Data{response->OutBuffer});
    }
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteStatus() const
{
    const auto& request = MessageCast<MsgSCardStatusReq>(*Request);
    const auto response = request.MakeResponse();
    OutputBuffer names(response->MszReaderNames, kFirstListLength);
    OutputBuffer atr(response->ATR, kFirstAtrSize);
    DWORD state = 0;
    DWORD protocol = 0;
    const auto call = [&] {
        return SCardStatusW(request.HCard, names.Data(), &names.Length, &state, &protocol, atr.Data(), &atr.Length);
    };
    response->Result = CallWithOneRetry(call, names, atr);
    response->State = state;
    response->Protocol = protocol;
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteGetAttrib() const
{
    const auto& request = MessageCast<MsgSCardGetAttribReq>(*Request);
    const auto response = request.MakeResponse();
    OutputBuffer attr(response->Attr, kFirstAttribSize);
    const auto call = [&] { return SCardGetAttrib(request.HCard, request.AttrId, attr.Data(), &attr.Length); };
    response->Result = CallWithOneRetry(call, attr);
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteSetAttrib() const
{
    const auto& request = MessageCast<MsgSCardSetAttribReq>(*Request);
    return request.CreateResponse(
        SCardSetAttrib(request.HCard, request.AttrId, DataOrNull(request.Attr), SizeOf(request.Attr)));
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteGetDeviceTypeId() const
{
    const auto& request = MessageCast<MsgSCardGetDeviceTypeIdReq>(*Request);
    const auto response = request.MakeResponse();
    if (!Linker->GetDeviceTypeId)
    {
        response->DeviceTypeId = SCARD_READER_TYPE_USB;
        return response;
    }
    DWORD type = 0;
    response->Result = Linker->GetDeviceTypeId(request.HContext, request.ReaderName.c_str(), &type);
    response->DeviceTypeId = type;
    return response;
}

NimoExecutionWorkItem::Response NimoExecutionWorkItem::ExecuteGetReaderIcon() const
{
    const auto& request = MessageCast<MsgSCardGetReaderIconReq>(*Request);
    const auto response = request.MakeResponse(ERROR_CALL_NOT_IMPLEMENTED);
    response->CompressorType = MsgSCardGetReaderIconRsp::kUncompressed;
    if (!Linker->GetReaderIcon)
    {
        return response;
    }

    Bytes icon;
    OutputBuffer buffer(icon, kFirstIconSize);
    const auto call = [&] {
        return Linker->GetReaderIcon(request.HContext, request.ReaderName.c_str(), buffer.Data(), &buffer.Length);
    };
    response->Result = CallWithOneRetry(call, buffer);
    response->UncompressedSize = SizeOf(icon);

    if (icon.size() <= kMaxUncompressedIconSize)
    {
        response->IconBuffer = std::move(icon);
    }
    else if (const LONG result = CompressReaderIcon(icon, response->IconBuffer); result == SCARD_S_SUCCESS)
    {
        response->CompressorType = MsgSCardGetReaderIconRsp::kZlib;
    }
    else
    {
        TRACE_ERROR("Cannot compress the icon of '" << request.ReaderName << "': " << lumo::Hex(result));
        response->Result = ERROR_CALL_NOT_IMPLEMENTED;
    }
    return response;
}
