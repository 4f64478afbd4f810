#pragma once

#include "base/Bytes.h"
#include "crypto/Handles.h"

#include <string>

// What the smart-card service knows about card types. Failures are thrown as Win32Error.

// Not every toolchain's header has all three.
inline constexpr DWORD kProviderCsp = 2;
inline constexpr DWORD kProviderKsp = 3;
inline constexpr DWORD kProviderCardModule = 0x80000001;

UniquePcscContext EstablishUserContext();

// The first card type that matches the ATR.
std::wstring QueryCardName(SCARDCONTEXT context, ByteSpan atr);

std::wstring QueryProviderName(SCARDCONTEXT context, const std::wstring& cardName, DWORD providerId);
