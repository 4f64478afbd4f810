#include "crypto/CardDatabase.h"

#include "crypto/PlatformCalls.h"

namespace
{

constexpr std::size_t kMaxAtrSize = 36;

// Has the service allocate the result of a query, and returns the first string in it.
template <class Query>
std::wstring QueryAllocatedName(SCARDCONTEXT context, const char* call, Query query)
{
    wchar_t* name = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ThrowIfFailed(query(reinterpret_cast<wchar_t*>(&name), &length), call);
    if (!name)
    {
        return {};
    }
    const lumo::ScopeExit release([&] { TraceIfFailed(SCardFreeMemory(context, name), "SCardFreeMemory"); });
    return TextWithin(name, length);
}

} // namespace

UniquePcscContext EstablishUserContext()
{
    SCARDCONTEXT context = 0;
    ThrowIfFailed(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), "SCardEstablishContext");
    return UniquePcscContext(context);
}

std::wstring QueryCardName(SCARDCONTEXT context, ByteSpan atr)
{
    // The call takes no length: it reads as far as the ATR's own format bytes say, and those come from the card.
    Bytes padded(atr.begin(), atr.end());
    padded.resize(std::max(padded.size(), kMaxAtrSize));
    return QueryAllocatedName(context, "SCardListCardsW", [&](wchar_t* names, DWORD* length) {
        return SCardListCardsW(context, padded.data(), nullptr, 0, names, length);
    });
}

std::wstring QueryProviderName(SCARDCONTEXT context, const std::wstring& cardName, DWORD providerId)
{
    return QueryAllocatedName(context, "SCardGetCardTypeProviderNameW", [&](wchar_t* name, DWORD* length) {
        return SCardGetCardTypeProviderNameW(context, cardName.c_str(), providerId, name, length);
    });
}
