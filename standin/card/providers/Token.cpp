#include "standin/card/providers/Token.h"

#include "standin/card/providers/CardSession.h"
#include "standin/card/providers/Primitives.h"
#include "standin/card/providers/Runtime.h"
#include "standin/cng/Peer.h"

#include <cstring>
#include <map>

namespace standin
{

using namespace providers;

// A key that cannot be made is the caller's mistake, and ends the program.
// NOLINTBEGIN(bugprone-exception-escape)

TokenKey ImportKey(const std::wstring& container, DWORD keySpec, ByteSpan privateBlob) noexcept
{
    const Algorithm& algorithm = AlgorithmOfBlob(privateBlob);
    const Bytes publicBlob = CngKey(privateBlob).Export(BCRYPT_PUBLIC_KEY_BLOB);
    TokenKey key{
        .Container = container,
        .KeySpec = keySpec,
        .Algorithm = algorithm.Name,
        .Bits = algorithm.Bits,
        .Usage = algorithm.Usage,
        .PrivateBlob = {privateBlob.begin(), privateBlob.end()},
        .Certificate = peer::MakeCertificate(publicBlob, "Nimo Test User"),
    };
    if (algorithm.PublicMagic == BCRYPT_RSAPUBLIC_MAGIC)
    {
        std::memcpy(&key.Bits, &publicBlob[offsetof(BCRYPT_RSAKEY_BLOB, BitLength)], sizeof key.Bits);
    }
    return key;
}

TokenKey MakeKey(const std::wstring& container, DWORD keySpec, const std::wstring& algorithm, unsigned serial) noexcept
{
    static std::map<std::pair<std::wstring, unsigned>, TokenKey> made;

    const auto lock = Lock();
    const auto [entry, isNew] = made.try_emplace({algorithm, serial});
    if (isNew)
    {
        entry->second = ImportKey({}, 0, CngKey::Generate(algorithm).Export(BCRYPT_PRIVATE_KEY_BLOB));
    }
    TokenKey key = entry->second;
    key.Container = container;
    key.KeySpec = keySpec;
    return key;
}

// NOLINTEND(bugprone-exception-escape)

Card MakeCard(Token token, Card card) noexcept
{
    card.Attachment = std::make_shared<Chip>(Chip{std::move(token), {}});
    return card;
}

const Token& TokenOf(const Card& card) noexcept
{
    return static_cast<const Chip*>(card.Attachment.get())->Contents;
}

PinCounts PinCountsOf(const Card& card) noexcept
{
    const auto lock = Lock();
    return static_cast<const Chip*>(card.Attachment.get())->Pin;
}

} // namespace standin
