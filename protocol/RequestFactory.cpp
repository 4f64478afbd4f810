#include "base/Trace.h"
#include "protocol/Messages.h"

namespace
{

struct Maker
{
    MessageType Type;
    MsgSCardH2CSp (*Make)();
};

template <class Request>
constexpr Maker kMakerOf{Request::kType, []() -> MsgSCardH2CSp { return lumo::MakeRef<Request>(); }};

// All that a server may send.
constexpr Maker kMakers[] = {
    kMakerOf<MsgSCardBindRequest>,
    kMakerOf<MsgSCardBindCommit>,
    kMakerOf<MsgSCardResourceManagerQueryRunning>,
    kMakerOf<MsgSCardResourceManagerQueryRunningCancel>,
    kMakerOf<MsgSCardEstablishContextReq>,
    kMakerOf<MsgSCardReleaseContextReq>,
    kMakerOf<MsgSCardIsValidContextReq>,
    kMakerOf<MsgSCardListReadersReq>,
    kMakerOf<MsgSCardListReaderGroupsReq>,
    kMakerOf<MsgSCardConnectReq>,
    kMakerOf<MsgSCardDisconnectReq>,
    kMakerOf<MsgSCardReconnectReq>,
    kMakerOf<MsgSCardBeginTransactionReq>,
    kMakerOf<MsgSCardEndTransactionReq>,
    kMakerOf<MsgSCardTransmitReq>,
    kMakerOf<MsgSCardControlReq>,
    kMakerOf<MsgSCardStatusReq>,
    kMakerOf<MsgSCardGetAttribReq>,
    kMakerOf<MsgSCardSetAttribReq>,
    kMakerOf<MsgSCardGetDeviceTypeIdReq>,
    kMakerOf<MsgSCardGetReaderIconReq>,
    kMakerOf<MsgSCardCryptGetKeyContainerReq>,
    kMakerOf<MsgSCardCryptSignHashReq>,
    kMakerOf<MsgSCardCryptDecryptKeyReq>,
    kMakerOf<MsgSCardCryptVerifyPinReq>,
    kMakerOf<MsgSCardCryptCreateSecretAgreementReq>,
    kMakerOf<MsgSCardCryptDestroySecretAgreementReq>,
    kMakerOf<MsgSCardCryptDeriveKeyReq>,
    kMakerOf<MsgSCardAuxiliaryTransmitReq>,
    kMakerOf<MsgSCardAuxiliaryControlReq>,
    kMakerOf<MsgSCardAuxiliaryCryptGetKeyContainerReq>,
    kMakerOf<MsgSCardAuxiliaryCryptSignHashReq>,
    kMakerOf<MsgSCardAuxiliaryCryptDecryptKeyReq>,
    kMakerOf<MsgSCardAuxiliaryCryptVerifyPinReq>,
    kMakerOf<MsgSCardAuxiliaryCryptCreateSecretAgreementReq>,
    kMakerOf<MsgSCardAuxiliaryCryptDestroySecretAgreementReq>,
    kMakerOf<MsgSCardAuxiliaryCryptDeriveKeyReq>,
};

} // namespace

MsgSCardH2CSp MsgSCardH2C::FactoryFromVcCmd(VcCmd command)
{
    const lumo::Hex commandByte(static_cast<std::uint8_t>(command));
    TRACE_ENTRY("Command " << commandByte);

    const MessageType type = VcCmdToMessageType(command);
    for (const Maker& maker : kMakers)
    {
        if (maker.Type == type)
        {
            return maker.Make();
        }
    }
    TRACE_ERROR("No request has the command " << commandByte);
    return nullptr;
}
