// The simulated cards' card module. It serves the container map and nothing else, but it fills in the whole record of
// version 7 and tries out what its host has put there.

#include "standin/card/providers/Runtime.h"

#include <algorithm>
#include <cstring>

using namespace standin;
using namespace standin::providers;

namespace
{

using EntryPoint = DWORD (*)();

struct CardData
{
    DWORD Version;
    BYTE* Atr;
    DWORD AtrSize;
    wchar_t* CardName;
    void* (*Alloc)(SIZE_T size);
    void* (*ReAlloc)(void* memory, SIZE_T size);
    void (*Free)(void* memory);
    DWORD (*CacheAddFile)(void* cache, const wchar_t* tag, DWORD flags, BYTE* data, DWORD size);
    DWORD (*CacheLookupFile)(void* cache, const wchar_t* tag, DWORD flags, BYTE** data, DWORD* size);
    DWORD (*CacheDeleteFile)(void* cache, const wchar_t* tag, DWORD flags);
    void* Cache;
    DWORD (*PadData)(void* signing, DWORD width, DWORD* size, BYTE** padded);
    SCARDCONTEXT Context;
    SCARDHANDLE Handle;
    void* VendorData;
    DWORD (*DeleteContext)(CardData* data);
    EntryPoint BeforeUnused[12];
    void* Unused[2];
    EntryPoint CreateFileEntry;
    DWORD(*ReadFileEntry)
    (CardData* data, const char* directory, const char* file, DWORD flags, BYTE** out, DWORD* size);
    EntryPoint RestOfVersion5[11];
    void* HostGetAgreement;
    EntryPoint Version6[8];
    DWORD (*UnpadData)(void* decryption, DWORD* size, BYTE** unpadded);
    EntryPoint RestOfVersion7[10];
};

static_assert(offsetof(CardData, Alloc) == 32);
static_assert(offsetof(CardData, Context) == 96);
static_assert(offsetof(CardData, DeleteContext) == 120);
static_assert(offsetof(CardData, ReadFileEntry) == 248);
static_assert(offsetof(CardData, Version6) == 352);
static_assert(offsetof(CardData, UnpadData) == 416);
static_assert(sizeof(CardData) == 504);

struct MapRecord
{
    char16_t Name[40];
    BYTE Flags;
    BYTE Reserved;
    WORD SignatureBits;
    WORD ExchangeBits;
};

static_assert(sizeof(MapRecord) == 86);

constexpr BYTE kValid = 0x01;
constexpr BYTE kDefault = 0x02;
constexpr std::size_t kVendorDataSize = 64;

Bytes MapContainers(const Token& token)
{
    Bytes file;
    std::vector<std::wstring> mapped;
    for (const TokenKey& key : token.Keys)
    {
        if (std::find(mapped.begin(), mapped.end(), key.Container) != mapped.end())
        {
            continue;
        }
        mapped.push_back(key.Container);

        MapRecord record{};
        std::copy_n(key.Container.begin(), std::min(key.Container.size(), std::size(record.Name)), record.Name);
        record.Flags = key.Container == token.DefaultContainer ? kValid | kDefault : kValid;
        (key.KeySpec == AT_SIGNATURE ? record.SignatureBits : record.ExchangeBits) = static_cast<WORD>(key.Bits);
        file.resize(file.size() + sizeof record);
        std::memcpy(&file[file.size() - sizeof record], &record, sizeof record);
    }
    return file;
}

bool HeapWorks(const CardData& data)
{
    auto* memory = static_cast<BYTE*>(data.Alloc(1));
    *memory += 1;
    memory = static_cast<BYTE*>(data.ReAlloc(memory, kVendorDataSize));
    const bool works = memory[0] == 1 && std::count(memory, memory + kVendorDataSize, 0) == kVendorDataSize - 1;
    data.Free(memory);
    return works;
}

// This host keeps no cache and does no padding, and has to say so.
bool ServicesAnswer(const CardData& data)
{
    BYTE content = 0;
    BYTE* out = nullptr;
    DWORD size = 0;
    return data.CacheAddFile(data.Cache, L"cardcf", 0, &content, sizeof content) == ERROR_SUCCESS &&
           data.CacheLookupFile(data.Cache, L"cardcf", 0, &out, &size) == DWORD(SCARD_W_CACHE_ITEM_NOT_FOUND) &&
           data.CacheDeleteFile(data.Cache, L"cardcf", 0) == ERROR_SUCCESS &&
           data.PadData(nullptr, 0, &size, &out) == DWORD(SCARD_F_INTERNAL_ERROR) &&
           data.UnpadData(nullptr, &size, &out) == DWORD(SCARD_F_INTERNAL_ERROR);
}

DWORD Unsupported()
{
    return SCARD_E_UNSUPPORTED_FEATURE;
}

template <std::size_t Count>
void FillWithUnsupported(EntryPoint (&entries)[Count])
{
    std::fill_n(entries, Count, Unsupported);
}

DWORD ReadCardFile(CardData* data, const char* directory, const char* file, DWORD flags, BYTE** out, DWORD* size)
{
    const PlatformCall platform;
    const std::string path = std::string(directory == nullptr ? "" : directory) + '/' + file;
    const Call call{.Function = Api::CardReadFile, .Name = std::wstring(path.begin(), path.end()), .Flags = flags};
    if (const LONG code = AdmitModuleCall(call))
    {
        return code;
    }
    const std::shared_ptr<const Card> card = service::FindCard(data->Handle);
    if (card == nullptr)
    {
        return SCARD_W_REMOVED_CARD;
    }
    if (path != "mscp/cmapfile")
    {
        return SCARD_E_FILE_NOT_FOUND;
    }

    const Token& token = TokenOf(*card);
    const Bytes content = token.ContainerMapFile.value_or(MapContainers(token));
    *out = static_cast<BYTE*>(data->Alloc(content.size()));
    *size = static_cast<DWORD>(content.size());
    std::copy(content.begin(), content.end(), *out);
    return SCARD_S_SUCCESS;
}

// Even a deletion that is made to fail ends the context: the host has no way to try again.
DWORD DeleteContext(CardData* data)
{
    const PlatformCall platform;
    const LONG code = AdmitModuleCall({Api::CardDeleteContext});
    data->Free(std::exchange(data->VendorData, nullptr));
    CountModuleContexts(-1);
    return code;
}

} // namespace

// The library's only function with external linkage, and so its only export.
extern "C" DWORD CardAcquireContext(void* record, DWORD flags)
{
    const PlatformCall platform;
    CardData& data = *static_cast<CardData*>(record);
    if (const LONG code = AdmitModuleCall({.Function = Api::CardAcquireContext, .Name = data.CardName, .Flags = flags}))
    {
        return code;
    }
    if (data.Version != 7)
    {
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    const std::shared_ptr<const Card> card = service::FindCard(data.Handle);
    if (card == nullptr || data.Context == 0)
    {
        return SCARD_E_INVALID_HANDLE;
    }
    if (card->Attachment == nullptr || card->Atr != Bytes(data.Atr, data.Atr + data.AtrSize))
    {
        return SCARD_E_UNKNOWN_CARD;
    }
    if (flags != 0 || data.VendorData != nullptr || !HeapWorks(data) || !ServicesAnswer(data))
    {
        return SCARD_E_INVALID_PARAMETER;
    }

    FillWithUnsupported(data.BeforeUnused);
    FillWithUnsupported(data.RestOfVersion5);
    FillWithUnsupported(data.Version6);
    FillWithUnsupported(data.RestOfVersion7);
    data.CreateFileEntry = Unsupported;

    const Token& token = TokenOf(*card);
    if (!token.ModuleLacksReadFile)
    {
        data.ReadFileEntry = ReadCardFile;
    }
    if (!token.ModuleLacksDeleteContext)
    {
        data.DeleteContext = DeleteContext;
        data.VendorData = data.Alloc(kVendorDataSize);
        CountModuleContexts(+1);
    }
    return SCARD_S_SUCCESS;
}
