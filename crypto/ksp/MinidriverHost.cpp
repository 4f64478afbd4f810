#include "crypto/ksp/MinidriverHost.h"

#include "crypto/CardDatabase.h"
#include "crypto/PlatformCalls.h"

#include <algorithm>

namespace
{

template <class Step>
std::uint32_t ResultOf(Step step)
{
    try
    {
        step();
        return SCARD_S_SUCCESS;
    }
    catch (const std::exception&)
    {
        return lumo::CodeOfCurrentException(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR);
    }
}

bool IsDefaultContainer(const CONTAINER_MAP_RECORD& record) noexcept
{
    return (record.bFlags & CONTAINER_MAP_VALID_CONTAINER) && (record.bFlags & CONTAINER_MAP_DEFAULT_CONTAINER);
}

} // namespace

NimoMinidriverHost::~NimoMinidriverHost()
{
    if (IsOpen)
    {
        Close();
    }
}

std::uint32_t NimoMinidriverHost::Open(SCARDCONTEXT context, const std::wstring& readerName,
                                       const std::wstring& cardName, ByteSpan atr)
{
    if (IsOpen)
    {
        return SCARD_E_UNEXPECTED;
    }
    if (context == 0 || readerName.empty() || cardName.empty() || atr.empty())
    {
        return SCARD_E_INVALID_PARAMETER;
    }
    return ResultOf([&] {
        lumo::ScopeExit allOrNothing([this] { Reset(); });
        SCardContext = context;
        ReaderName = readerName;
        CardName = cardName;
        Atr.assign(atr.begin(), atr.end());
        LoadCardModule();
        ConnectToCard();
        AcquireCardContext();
        IsOpen = true;
        allOrNothing.Dismiss();
    });
}

std::uint32_t NimoMinidriverHost::GetDefaultContainer(std::wstring& name)
{
    if (!IsOpen)
    {
        return SCARD_E_UNEXPECTED;
    }
    name.clear();
    return ResultOf([&] {
        ReadContainerMap();
        const auto record = std::find_if(ContainerMap.begin(), ContainerMap.end(), IsDefaultContainer);
        if (record == ContainerMap.end())
        {
            THROW_WIN32(NTE_NOT_FOUND, "None of the card's " << ContainerMap.size() << " containers is the default");
        }
        name.assign(record->wszGuid.begin(), std::find(record->wszGuid.begin(), record->wszGuid.end(), u'\0'));
    });
}

std::uint32_t NimoMinidriverHost::Close() noexcept
{
    if (!IsOpen)
    {
        return SCARD_E_UNEXPECTED;
    }
    const lumo::ScopeExit close([this] { Reset(); });
    if (!CardData.pfnCardDeleteContext)
    {
        return SCARD_E_UNEXPECTED;
    }
    TraceIfFailed(CardData.pfnCardDeleteContext(&CardData), "CardDeleteContext");
    return SCARD_S_SUCCESS;
}

void NimoMinidriverHost::LoadCardModule()
{
    CardModuleName = QueryProviderName(/*context=*/0, CardName, kProviderCardModule);

    // From the system directory only, so that no library planted beside the host or on its path gets to run.
    Module.Reset(LoadLibraryExW(CardModuleName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!Module)
    {
        THROW_LAST_ERROR("Cannot load the card module '" << CardModuleName << "'");
    }
    CardAcquireContextProc = lumo::GetExport<CardAcquireContextFunction>(Module, "CardAcquireContext");
    if (!CardAcquireContextProc)
    {
        THROW_LAST_ERROR("The card module '" << CardModuleName << "' lacks CardAcquireContext");
    }
}

void NimoMinidriverHost::ConnectToCard()
{
    SCARDHANDLE card = 0;
    DWORD activeProtocol = 0;
    ThrowIfFailed(SCardConnectW(SCardContext, ReaderName.c_str(), SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &activeProtocol),
                  "SCardConnectW");
    CardHandle.Reset(card);
}

void NimoMinidriverHost::AcquireCardContext()
{
    CardData.dwVersion = kCardDataVersionSeven;
    CardData.pbAtr = Atr.data();
    CardData.cbAtr = SizeOf(Atr);
    CardData.pwszCardName = CardName.data();
    CardData.pfnCspAlloc = CspAlloc;
    CardData.pfnCspReAlloc = CspReAlloc;
    CardData.pfnCspFree = CspFree;
    CardData.pfnCspCacheAddFile = CspCacheAddFile;
    CardData.pfnCspCacheLookupFile = CspCacheLookupFile;
    CardData.pfnCspCacheDeleteFile = CspCacheDeleteFile;
    CardData.pvCacheContext = this;
    CardData.pfnCspPadData = CspPadData;
    CardData.hSCardCtx = SCardContext;
    CardData.hScard = CardHandle.Get();
    CardData.pfnCspUnpadData = CspUnpadData;
    ThrowIfFailed(CardAcquireContextProc(&CardData, 0), "CardAcquireContext");
}

void NimoMinidriverHost::ReadContainerMap()
{
    if (ContainerMapRead)
    {
        return;
    }
    if (!CardData.pfnCardReadFile)
    {
        THROW_WIN32(SCARD_E_UNEXPECTED, "The card module '" << CardModuleName << "' lacks CardReadFile");
    }

    char directory[] = "mscp";
    char fileName[] = "cmapfile";
    BYTE* data = nullptr;
    DWORD size = 0;
    ThrowIfFailed(CardData.pfnCardReadFile(&CardData, directory, fileName, 0, &data, &size), "CardReadFile");
    const lumo::Unique<BYTE*, CspFree> file(data);

    // The block came from CspAlloc, so the heap knows how much of the reported size is really there.
    const std::size_t available = data ? std::min<std::size_t>(size, HeapSize(GetProcessHeap(), 0, data)) : 0;
    ContainerMap.resize(available / sizeof(CONTAINER_MAP_RECORD));
    std::copy_n(data, ContainerMap.size() * sizeof(CONTAINER_MAP_RECORD), reinterpret_cast<BYTE*>(ContainerMap.data()));
    ContainerMapRead = true;
}

void NimoMinidriverHost::Reset() noexcept
{
    IsOpen = false;
    ReaderName.clear();
    CardName.clear();
    Atr.clear();
    CardModuleName.clear();
    Module.Reset();
    CardAcquireContextProc = nullptr;
    CardHandle.Reset();
    SCardContext = 0;
    CardData = {};
    ContainerMap.clear();
    ContainerMapRead = false;
}

void* WINAPI NimoMinidriverHost::CspAlloc(SIZE_T size) noexcept
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void* WINAPI NimoMinidriverHost::CspReAlloc(void* memory, SIZE_T size) noexcept
{
    return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, memory, size);
}

void WINAPI NimoMinidriverHost::CspFree(void* memory) noexcept
{
    HeapFree(GetProcessHeap(), 0, memory);
}

DWORD WINAPI NimoMinidriverHost::CspCacheAddFile(void*, wchar_t*, DWORD, BYTE*, DWORD) noexcept
{
    return SCARD_S_SUCCESS;
}

DWORD WINAPI NimoMinidriverHost::CspCacheLookupFile(void*, wchar_t*, DWORD, BYTE**, DWORD*) noexcept
{
    return SCARD_W_CACHE_ITEM_NOT_FOUND;
}

DWORD WINAPI NimoMinidriverHost::CspCacheDeleteFile(void*, wchar_t*, DWORD) noexcept
{
    return SCARD_S_SUCCESS;
}

DWORD WINAPI NimoMinidriverHost::CspPadData(void*, DWORD, DWORD*, BYTE**) noexcept
{
    return SCARD_F_INTERNAL_ERROR;
}

DWORD WINAPI NimoMinidriverHost::CspUnpadData(void*, DWORD*, BYTE**) noexcept
{
    return SCARD_F_INTERNAL_ERROR;
}

std::uint32_t GetDefaultContainerViaMinidriver(SCARDCONTEXT context, const std::wstring& readerName,
                                               const std::wstring& cardName, ByteSpan atr, std::wstring& name)
{
    name.clear();
    NimoMinidriverHost host;
    const std::uint32_t opened = host.Open(context, readerName, cardName, atr);
    if (!TraceIfFailed(opened, "Opening the minidriver"))
    {
        return opened;
    }
    const std::uint32_t asked = host.GetDefaultContainer(name);
    TraceIfFailed(asked, "Asking the minidriver for the default container");
    TraceIfFailed(host.Close(), "Closing the minidriver");
    return asked;
}
