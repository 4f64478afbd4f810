#pragma once

#include "base/Win32.h"

#include <winscard.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The records that we share with a smart-card minidriver. We declare them ourselves: the toolchain's CARD_DATA ends
// with version 5, and a module that is offered version 7 writes entry points well past that end.

inline constexpr DWORD kCardDataVersionSeven = 7;

struct CARD_DATA
{
    // Room for entry points of the module that we never call.
    template <std::size_t Count>
    using Unused = std::array<void*, Count>;

    DWORD dwVersion;
    BYTE* pbAtr;
    DWORD cbAtr;
    wchar_t* pwszCardName;
    void*(WINAPI* pfnCspAlloc)(SIZE_T size);
    void*(WINAPI* pfnCspReAlloc)(void* memory, SIZE_T size);
    void(WINAPI* pfnCspFree)(void* memory);
    DWORD(WINAPI* pfnCspCacheAddFile)(void* cache, wchar_t* tag, DWORD flags, BYTE* data, DWORD size);
    DWORD(WINAPI* pfnCspCacheLookupFile)(void* cache, wchar_t* tag, DWORD flags, BYTE** data, DWORD* size);
    DWORD(WINAPI* pfnCspCacheDeleteFile)(void* cache, wchar_t* tag, DWORD flags);
    void* pvCacheContext;
    DWORD(WINAPI* pfnCspPadData)(void* signingInfo, DWORD maxWidth, DWORD* paddedSize, BYTE** padded);
    SCARDCONTEXT hSCardCtx;
    SCARDHANDLE hScard;
    void* pvVendorSpecific;
    DWORD(WINAPI* pfnCardDeleteContext)(CARD_DATA* card);
    Unused<15> BeforeReadFile;
    DWORD(WINAPI* pfnCardReadFile)(CARD_DATA* card, char* directory, char* file, DWORD flags, BYTE** data, DWORD* size);
    Unused<12> RestOfVersionFive;
    Unused<8> VersionSix;
    DWORD(WINAPI* pfnCspUnpadData)(void* decryptInfo, DWORD* unpaddedSize, BYTE** unpadded);
    Unused<10> RestOfVersionSeven;
};

static_assert(offsetof(CARD_DATA, pbAtr) == 8);
static_assert(offsetof(CARD_DATA, cbAtr) == 16);
static_assert(offsetof(CARD_DATA, pwszCardName) == 24);
static_assert(offsetof(CARD_DATA, pfnCspAlloc) == 32);
static_assert(offsetof(CARD_DATA, pfnCspReAlloc) == 40);
static_assert(offsetof(CARD_DATA, pfnCspFree) == 48);
static_assert(offsetof(CARD_DATA, pfnCspCacheAddFile) == 56);
static_assert(offsetof(CARD_DATA, pfnCspCacheLookupFile) == 64);
static_assert(offsetof(CARD_DATA, pfnCspCacheDeleteFile) == 72);
static_assert(offsetof(CARD_DATA, pvCacheContext) == 80);
static_assert(offsetof(CARD_DATA, pfnCspPadData) == 88);
static_assert(offsetof(CARD_DATA, hSCardCtx) == 96);
static_assert(offsetof(CARD_DATA, hScard) == 104);
static_assert(offsetof(CARD_DATA, pfnCardDeleteContext) == 120);
static_assert(offsetof(CARD_DATA, pfnCardReadFile) == 248);
static_assert(offsetof(CARD_DATA, pfnCspUnpadData) == 416);
static_assert(sizeof(CARD_DATA) == 504);

using CardAcquireContextFunction = DWORD(WINAPI*)(CARD_DATA* card, DWORD flags);

// One entry of the card's container map file.
struct CONTAINER_MAP_RECORD
{
    std::array<char16_t, 40> wszGuid; // The container's name. One that fills the field has no terminator.
    std::uint8_t bFlags;
    std::uint8_t bReserved;
    std::uint16_t wSigKeySizeBits;
    std::uint16_t wKeyExchangeKeySizeBits;
};

static_assert(offsetof(CONTAINER_MAP_RECORD, bFlags) == 80);
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86);

inline constexpr std::uint8_t CONTAINER_MAP_VALID_CONTAINER = 0x01;
inline constexpr std::uint8_t CONTAINER_MAP_DEFAULT_CONTAINER = 0x02;
