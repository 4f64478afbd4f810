#pragma once

#include <cstdint>

// The command byte of a packet. A response has that of its request with the top bit set.
enum class VcCmd : std::uint8_t
{
    BindRequest = 0x00,
    BindCommit = 0x01,
    ResourceManagerQueryRunning = 0x03,
    ResourceManagerQueryRunningCancel = 0x04,

    EstablishContext = 0x05,
    ReleaseContext = 0x06,
    ListReaderGroups = 0x12,
    ListReaders = 0x13,
    Connect = 0x15,
    Reconnect = 0x16,
    Disconnect = 0x17,
    Status = 0x18,
    BeginTransaction = 0x19,
    EndTransaction = 0x1A,
    Transmit = 0x1C,
    Control = 0x1D,
    GetAttrib = 0x1E,
    SetAttrib = 0x1F,
    IsValidContext = 0x20,
    GetDeviceTypeId = 0x21,
    GetReaderIcon = 0x22,

    CryptGetKeyContainer = 0x25,
    CryptSignHash = 0x26,
    CryptDecryptKey = 0x27,
    CryptVerifyPin = 0x28,
    CryptCreateSecretAgreement = 0x29,
    CryptDestroySecretAgreement = 0x2A,
    CryptDeriveKey = 0x2B,

    BindResponse = 0x80,
    ReadersStatus = 0x82,
    ResourceManagerRunning = 0x83,
    ResourceManagerStopped = 0x84,
    CryptKeyContainersStatus = 0xA3,
    CryptPinEncryptionInfo = 0xA4,

    // A continuation packet arrives with the command of its request; the dispatcher puts one of these in its place.
    AuxiliaryTransmit = 0xF1,
    AuxiliaryControl = 0xF2,
    AuxiliaryCryptGetKeyContainer = 0xF3,
    AuxiliaryCryptSignHash = 0xF4,
    AuxiliaryCryptDecryptKey = 0xF5,
    AuxiliaryCryptVerifyPin = 0xF6,
    AuxiliaryCryptCreateSecretAgreement = 0xF7,
    AuxiliaryCryptDestroySecretAgreement = 0xF8,
    AuxiliaryCryptDeriveKey = 0xF9,
};

// Identifies a message class inside the driver. A response has the identifier of its request plus 1024.
enum class MessageType : std::uint32_t
{
    InternalResourceManagerStarted = 100,
    InternalResourceManagerStopped,
    InternalReadersStatus,
    InternalDiscoveredCard,
    InternalReaderPlugged,
    InternalReaderUnplugged,
    InternalKeyContainersStatus,
    InternalPinEncryptionInfo,
    InternalResetCryptSubsystem,
    InternalLookAgain,

    BindRequest = 7168,
    BindResponse,
    BindCommit,
    ReadersStatus,
    ResourceManagerQueryRunning,
    ResourceManagerQueryRunningCancel,
    ResourceManagerRunning,
    ResourceManagerStopped,
    CryptKeyContainersStatus,
    CryptPinEncryptionInfo,

    EstablishContextReq = 8192,
    ReleaseContextReq,
    IsValidContextReq,
    ListReadersReq,
    ListReaderGroupsReq,
    ConnectReq,
    DisconnectReq,
    ReconnectReq,
    BeginTransactionReq,
    EndTransactionReq,
    TransmitReq,
    ControlReq,
    StatusReq,
    GetAttribReq,
    SetAttribReq,
    GetDeviceTypeIdReq,
    GetReaderIconReq,
    CryptGetKeyContainerReq,
    CryptSignHashReq,
    CryptDecryptKeyReq,
    CryptVerifyPinReq,
    CryptCreateSecretAgreementReq,
    CryptDestroySecretAgreementReq,
    CryptDeriveKeyReq,
    AuxiliaryTransmitReq,
    AuxiliaryControlReq,
    AuxiliaryGetReaderIconReq,
    AuxiliaryCryptGetKeyContainerReq,
    AuxiliaryCryptSignHashReq,
    AuxiliaryCryptDecryptKeyReq,
    AuxiliaryCryptVerifyPinReq,
    AuxiliaryCryptCreateSecretAgreementReq,
    AuxiliaryCryptDestroySecretAgreementReq,
    AuxiliaryCryptDeriveKeyReq,

    EstablishContextRsp = 9216,
    ReleaseContextRsp,
    IsValidContextRsp,
    ListReadersRsp,
    ListReaderGroupsRsp,
    ConnectRsp,
    DisconnectRsp,
    ReconnectRsp,
    BeginTransactionRsp,
    EndTransactionRsp,
    TransmitRsp,
    ControlRsp,
    StatusRsp,
    GetAttribRsp,
    SetAttribRsp,
    GetDeviceTypeIdRsp,
    GetReaderIconRsp,
    CryptGetKeyContainerRsp,
    CryptSignHashRsp,
    CryptDecryptKeyRsp,
    CryptVerifyPinRsp,
    CryptCreateSecretAgreementRsp,
    CryptDestroySecretAgreementRsp,
    CryptDeriveKeyRsp,
    AuxiliaryTransmitRsp,
    AuxiliaryControlRsp,
    AuxiliaryGetReaderIconRsp,
    AuxiliaryCryptGetKeyContainerRsp,
    AuxiliaryCryptSignHashRsp,
    AuxiliaryCryptDecryptKeyRsp,
    AuxiliaryCryptVerifyPinRsp,
    AuxiliaryCryptCreateSecretAgreementRsp,
    AuxiliaryCryptDestroySecretAgreementRsp,
    AuxiliaryCryptDeriveKeyRsp,
};

// Both bounds belong to the range.
struct MessageTypeRange
{
    constexpr bool Contains(MessageType type) const noexcept { return First <= type && type <= Last; }

    MessageType First;
    MessageType Last;
};

// The requests that are answered, PC/SC and crypto, and their answers. Continuations are in neither range.
inline constexpr MessageTypeRange kRequestTypes{MessageType::EstablishContextReq, MessageType::CryptDeriveKeyReq};
inline constexpr MessageTypeRange kResponseTypes{MessageType::EstablishContextRsp, MessageType::CryptDeriveKeyRsp};

inline constexpr MessageTypeRange kCryptRequestTypes{MessageType::CryptGetKeyContainerReq,
                                                     MessageType::CryptDeriveKeyReq};
inline constexpr MessageTypeRange kCryptResponseTypes{MessageType::CryptGetKeyContainerRsp,
                                                      MessageType::CryptDeriveKeyRsp};
inline constexpr MessageTypeRange kAuxiliaryCryptRequestTypes{MessageType::AuxiliaryCryptGetKeyContainerReq,
                                                              MessageType::AuxiliaryCryptDeriveKeyReq};

constexpr bool IsCryptVcCmd(VcCmd command) noexcept
{
    return VcCmd::CryptGetKeyContainer <= command && command <= VcCmd::CryptDeriveKey;
}

const wchar_t* MessageTypeToClassName(MessageType type) noexcept;

// What events and traces call the type: its class name with a few exceptions, or "<unknown>".
const wchar_t* MessageTypeToName(MessageType type) noexcept;

// The lookups below give zero where there is no counterpart.

VcCmd MessageTypeToVcCmd(MessageType type) noexcept;
MessageType VcCmdToMessageType(VcCmd command) noexcept;

// For the commands of crypto requests and of their continuations only.
MessageType CryptVcCmdToMessageType(VcCmd command) noexcept;

VcCmd CryptVcCmdToAuxiliaryVcCmd(VcCmd command) noexcept;
VcCmd AuxiliaryVcCmdToCryptVcCmd(VcCmd command) noexcept; // 243-249 to 37-43
