#include "protocol/MessageTable.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace
{

struct Row
{
    MessageType Type;
    std::optional<VcCmd> Command;
    const wchar_t* ClassName;
};

constexpr std::nullopt_t kNoCommand = std::nullopt;
constexpr const wchar_t* kUnknown = L"<unknown>";

constexpr VcCmd Answer(VcCmd request) noexcept
{
    return static_cast<VcCmd>(static_cast<std::uint8_t>(request) | 0x80);
}

// Sorted by type. The continuations without a command have a name, but no class.
constexpr Row kRows[] = {
    {MessageType::InternalResourceManagerStarted, kNoCommand, L"MsgInternalResourceManagerStarted"},
    {MessageType::InternalResourceManagerStopped, kNoCommand, L"MsgInternalResourceManagerStopped"},
    {MessageType::InternalReadersStatus, kNoCommand, L"MsgInternalReadersStatus"},
    {MessageType::InternalDiscoveredCard, kNoCommand, L"MsgInternalDiscoveredCard"},
    {MessageType::InternalReaderPlugged, kNoCommand, L"MsgInternalReaderPlugged"},
    {MessageType::InternalReaderUnplugged, kNoCommand, L"MsgInternalReaderUnplugged"},
    {MessageType::InternalKeyContainersStatus, kNoCommand, L"MsgInternalKeyContainersStatus"},
    {MessageType::InternalPinEncryptionInfo, kNoCommand, L"MsgInternalPinEncryptionInfo"},
    {MessageType::InternalResetCryptSubsystem, kNoCommand, L"MsgInternalResetCryptSubsystem"},
    {MessageType::InternalLookAgain, kNoCommand, L"MsgInternalLookAgain"},

    {MessageType::BindRequest, VcCmd::BindRequest, L"MsgSCardBindRequest"},
    {MessageType::BindResponse, VcCmd::BindResponse, L"MsgSCardBindResponse"},
    {MessageType::BindCommit, VcCmd::BindCommit, L"MsgSCardBindCommit"},
    {MessageType::ReadersStatus, VcCmd::ReadersStatus, L"MsgSCardReadersStatus"},
    {MessageType::ResourceManagerQueryRunning, VcCmd::ResourceManagerQueryRunning,
     L"MsgSCardResourceManagerQueryRunning"},
    {MessageType::ResourceManagerQueryRunningCancel, VcCmd::ResourceManagerQueryRunningCancel,
     L"MsgSCardResourceManagerQueryRunningCancel"},
    {MessageType::ResourceManagerRunning, VcCmd::ResourceManagerRunning, L"MsgSCardResourceManagerRunning"},
    {MessageType::ResourceManagerStopped, VcCmd::ResourceManagerStopped, L"MsgSCardResourceManagerStopped"},
    {MessageType::CryptKeyContainersStatus, VcCmd::CryptKeyContainersStatus, L"MsgSCardCryptKeyContainersStatus"},
    {MessageType::CryptPinEncryptionInfo, VcCmd::CryptPinEncryptionInfo, L"MsgSCardCryptPinEncryptionInfo"},

    {MessageType::EstablishContextReq, VcCmd::EstablishContext, L"MsgSCardEstablishContextReq"},
    {MessageType::ReleaseContextReq, VcCmd::ReleaseContext, L"MsgSCardReleaseContextReq"},
    {MessageType::IsValidContextReq, VcCmd::IsValidContext, L"MsgSCardIsValidContextReq"},
    {MessageType::ListReadersReq, VcCmd::ListReaders, L"MsgSCardListReadersReq"},
    {MessageType::ListReaderGroupsReq, VcCmd::ListReaderGroups, L"MsgSCardListReaderGroupsReq"},
    {MessageType::ConnectReq, VcCmd::Connect, L"MsgSCardConnectReq"},
    {MessageType::DisconnectReq, VcCmd::Disconnect, L"MsgSCardDisconnectReq"},
    {MessageType::ReconnectReq, VcCmd::Reconnect, L"MsgSCardReconnectReq"},
    {MessageType::BeginTransactionReq, VcCmd::BeginTransaction, L"MsgSCardBeginTransactionReq"},
    {MessageType::EndTransactionReq, VcCmd::EndTransaction, L"MsgSCardEndTransactionReq"},
    {MessageType::TransmitReq, VcCmd::Transmit, L"MsgSCardTransmitReq"},
    {MessageType::ControlReq, VcCmd::Control, L"MsgSCardControlReq"},
    {MessageType::StatusReq, VcCmd::Status, L"MsgSCardStatusReq"},
    {MessageType::GetAttribReq, VcCmd::GetAttrib, L"MsgSCardGetAttribReq"},
    {MessageType::SetAttribReq, VcCmd::SetAttrib, L"MsgSCardSetAttribReq"},
    {MessageType::GetDeviceTypeIdReq, VcCmd::GetDeviceTypeId, L"MsgSCardGetDeviceTypeIdReq"},
    {MessageType::GetReaderIconReq, VcCmd::GetReaderIcon, L"MsgSCardGetReaderIconReq"},
    {MessageType::CryptGetKeyContainerReq, VcCmd::CryptGetKeyContainer, L"MsgSCardCryptGetKeyContainerReq"},
    {MessageType::CryptSignHashReq, VcCmd::CryptSignHash, L"MsgSCardCryptSignHashReq"},
    {MessageType::CryptDecryptKeyReq, VcCmd::CryptDecryptKey, L"MsgSCardCryptDecryptKeyReq"},
    {MessageType::CryptVerifyPinReq, VcCmd::CryptVerifyPin, L"MsgSCardCryptVerifyPinReq"},
    {MessageType::CryptCreateSecretAgreementReq, VcCmd::CryptCreateSecretAgreement,
     L"MsgSCardCryptCreateSecretAgreementReq"},
    {MessageType::CryptDestroySecretAgreementReq, VcCmd::CryptDestroySecretAgreement,
     L"MsgSCardCryptDestroySecretAgreementReq"},
    {MessageType::CryptDeriveKeyReq, VcCmd::CryptDeriveKey, L"MsgSCardCryptDeriveKeyReq"},
    {MessageType::AuxiliaryTransmitReq, VcCmd::AuxiliaryTransmit, L"MsgSCardAuxiliaryTransmitReq"},
    {MessageType::AuxiliaryControlReq, VcCmd::AuxiliaryControl, L"MsgSCardAuxiliaryControlReq"},
    {MessageType::AuxiliaryGetReaderIconReq, kNoCommand, L"MsgSCardAuxiliaryGetReaderIconReq"},
    {MessageType::AuxiliaryCryptGetKeyContainerReq, VcCmd::AuxiliaryCryptGetKeyContainer,
     L"MsgSCardAuxiliaryCryptGetKeyContainerReq"},
    {MessageType::AuxiliaryCryptSignHashReq, VcCmd::AuxiliaryCryptSignHash, L"MsgSCardAuxiliaryCryptSignHashReq"},
    {MessageType::AuxiliaryCryptDecryptKeyReq, VcCmd::AuxiliaryCryptDecryptKey, L"MsgSCardAuxiliaryCryptDecryptKeyReq"},
    {MessageType::AuxiliaryCryptVerifyPinReq, VcCmd::AuxiliaryCryptVerifyPin, L"MsgSCardAuxiliaryCryptVerifyPinReq"},
    {MessageType::AuxiliaryCryptCreateSecretAgreementReq, VcCmd::AuxiliaryCryptCreateSecretAgreement,
     L"MsgSCardAuxiliaryCryptCreateSecretAgreementReq"},
    {MessageType::AuxiliaryCryptDestroySecretAgreementReq, VcCmd::AuxiliaryCryptDestroySecretAgreement,
     L"MsgSCardAuxiliaryCryptDestroySecretAgreementReq"},
    {MessageType::AuxiliaryCryptDeriveKeyReq, VcCmd::AuxiliaryCryptDeriveKey, L"MsgSCardAuxiliaryCryptDeriveKeyReq"},

    {MessageType::EstablishContextRsp, Answer(VcCmd::EstablishContext), L"MsgSCardEstablishContextRsp"},
    {MessageType::ReleaseContextRsp, Answer(VcCmd::ReleaseContext), L"MsgSCardReleaseContextRsp"},
    {MessageType::IsValidContextRsp, Answer(VcCmd::IsValidContext), L"MsgSCardIsValidContextRsp"},
    {MessageType::ListReadersRsp, Answer(VcCmd::ListReaders), L"MsgSCardListReadersRsp"},
    {MessageType::ListReaderGroupsRsp, Answer(VcCmd::ListReaderGroups), L"MsgSCardListReaderGroupsRsp"},
    {MessageType::ConnectRsp, Answer(VcCmd::Connect), L"MsgSCardConnectRsp"},
    {MessageType::DisconnectRsp, Answer(VcCmd::Disconnect), L"MsgSCardDisconnectRsp"},
    {MessageType::ReconnectRsp, Answer(VcCmd::Reconnect), L"MsgSCardReconnectRsp"},
    {MessageType::BeginTransactionRsp, Answer(VcCmd::BeginTransaction), L"MsgSCardBeginTransactionRsp"},
    {MessageType::EndTransactionRsp, Answer(VcCmd::EndTransaction), L"MsgSCardEndTransactionRsp"},
    {MessageType::TransmitRsp, Answer(VcCmd::Transmit), L"MsgSCardTransmitRsp"},
    {MessageType::ControlRsp, Answer(VcCmd::Control), L"MsgSCardControlRsp"},
    {MessageType::StatusRsp, Answer(VcCmd::Status), L"MsgSCardStatusRsp"},
    {MessageType::GetAttribRsp, Answer(VcCmd::GetAttrib), L"MsgSCardGetAttribRsp"},
    {MessageType::SetAttribRsp, Answer(VcCmd::SetAttrib), L"MsgSCardSetAttribRsp"},
    {MessageType::GetDeviceTypeIdRsp, Answer(VcCmd::GetDeviceTypeId), L"MsgSCardGetDeviceTypeIdRsp"},
    {MessageType::GetReaderIconRsp, Answer(VcCmd::GetReaderIcon), L"MsgSCardGetReaderIconRsp"},
    {MessageType::CryptGetKeyContainerRsp, Answer(VcCmd::CryptGetKeyContainer), L"MsgSCardCryptGetKeyContainerRsp"},
    {MessageType::CryptSignHashRsp, Answer(VcCmd::CryptSignHash), L"MsgSCardCryptSignHashRsp"},
    {MessageType::CryptDecryptKeyRsp, Answer(VcCmd::CryptDecryptKey), L"MsgSCardCryptDecryptKeyRsp"},
    {MessageType::CryptVerifyPinRsp, Answer(VcCmd::CryptVerifyPin), L"MsgSCardCryptVerifyPinRsp"},
    {MessageType::CryptCreateSecretAgreementRsp, Answer(VcCmd::CryptCreateSecretAgreement),
     L"MsgSCardCryptCreateSecretAgreementRsp"},
    {MessageType::CryptDestroySecretAgreementRsp, Answer(VcCmd::CryptDestroySecretAgreement),
     L"MsgSCardCryptDestroySecretAgreementRsp"},
    {MessageType::CryptDeriveKeyRsp, Answer(VcCmd::CryptDeriveKey), L"MsgSCardCryptDeriveKeyRsp"},
    {MessageType::AuxiliaryTransmitRsp, Answer(VcCmd::Transmit), L"MsgSCardAuxiliaryTransmitRsp"},
    {MessageType::AuxiliaryControlRsp, Answer(VcCmd::Control), L"MsgSCardAuxiliaryControlRsp"},
    {MessageType::AuxiliaryGetReaderIconRsp, Answer(VcCmd::GetReaderIcon), L"MsgSCardAuxiliaryGetReaderIconRsp"},
    {MessageType::AuxiliaryCryptGetKeyContainerRsp, kNoCommand, L"MsgSCardAuxiliaryCryptGetKeyContainerRsp"},
    {MessageType::AuxiliaryCryptSignHashRsp, kNoCommand, L"MsgSCardAuxiliaryCryptSignHashRsp"},
    {MessageType::AuxiliaryCryptDecryptKeyRsp, kNoCommand, L"MsgSCardAuxiliaryCryptDecryptKeyRsp"},
    {MessageType::AuxiliaryCryptVerifyPinRsp, kNoCommand, L"MsgSCardAuxiliaryCryptVerifyPinRsp"},
    {MessageType::AuxiliaryCryptCreateSecretAgreementRsp, kNoCommand,
     L"MsgSCardAuxiliaryCryptCreateSecretAgreementRsp"},
    {MessageType::AuxiliaryCryptDestroySecretAgreementRsp, kNoCommand,
     L"MsgSCardAuxiliaryCryptDestroySecretAgreementRsp"},
    {MessageType::AuxiliaryCryptDeriveKeyRsp, kNoCommand, L"MsgSCardAuxiliaryCryptDeriveKeyRsp"},
};

static_assert(std::ranges::is_sorted(kRows, {}, &Row::Type));

struct Alias
{
    MessageType Type;
    const wchar_t* Name;
};

// The types that events and traces do not call by their class name.
constexpr Alias kAliases[] = {
    {MessageType::InternalDiscoveredCard, kUnknown},
    {MessageType::InternalPinEncryptionInfo, L"msgInternalPinEncryptionInfo"},
    {MessageType::InternalResetCryptSubsystem, kUnknown},
    {MessageType::ResourceManagerStopped, kUnknown},
    {MessageType::GetAttribRsp, L"SCardGetAttribRsp"},
    {MessageType::SetAttribRsp, L"SCardSetAttribRsp"},
    {MessageType::GetDeviceTypeIdRsp, L"SCardGetDeviceTypeIdRsp"},
    {MessageType::GetReaderIconRsp, L"SCardGetReaderIconRsp"},
    {MessageType::CryptGetKeyContainerRsp, L"SCardCryptGetKeyContainerRsp"},
};

const Row* FindRow(MessageType type) noexcept
{
    const Row* const row = std::ranges::lower_bound(kRows, type, {}, &Row::Type);
    return row != std::end(kRows) && row->Type == type ? row : nullptr;
}

} // namespace

const wchar_t* MessageTypeToClassName(MessageType type) noexcept
{
    const Row* const row = FindRow(type);
    return row ? row->ClassName : kUnknown;
}

const wchar_t* MessageTypeToName(MessageType type) noexcept
{
    const Alias* const alias = std::ranges::find(kAliases, type, &Alias::Type);
    return alias != std::end(kAliases) ? alias->Name : MessageTypeToClassName(type);
}

VcCmd MessageTypeToVcCmd(MessageType type) noexcept
{
    const Row* const row = FindRow(type);
    return row ? row->Command.value_or(VcCmd{}) : VcCmd{};
}

MessageType VcCmdToMessageType(VcCmd command) noexcept
{
    const Row* const row = std::ranges::find_if(kRows, [&](const Row& each) { return each.Command == command; });
    return row != std::end(kRows) ? row->Type : MessageType{};
}

MessageType CryptVcCmdToMessageType(VcCmd command) noexcept
{
    const MessageType type = VcCmdToMessageType(command);
    return kCryptRequestTypes.Contains(type) || kAuxiliaryCryptRequestTypes.Contains(type) ? type : MessageType{};
}

namespace
{

// The two runs of commands are in the same order.
constexpr int kAuxiliaryDistance =
    static_cast<int>(VcCmd::AuxiliaryCryptGetKeyContainer) - static_cast<int>(VcCmd::CryptGetKeyContainer);

} // namespace

VcCmd CryptVcCmdToAuxiliaryVcCmd(VcCmd command) noexcept
{
    return IsCryptVcCmd(command) ? static_cast<VcCmd>(static_cast<int>(command) + kAuxiliaryDistance) : VcCmd{};
}

VcCmd AuxiliaryVcCmdToCryptVcCmd(VcCmd command) noexcept
{
    const auto crypt = static_cast<VcCmd>(static_cast<int>(command) - kAuxiliaryDistance);
    return command >= VcCmd::AuxiliaryCryptGetKeyContainer && IsCryptVcCmd(crypt) ? crypt : VcCmd{};
}
