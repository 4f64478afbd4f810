#pragma once

#include "base/RefPtr.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace lumo
{

// The common base of everything that is shared by reference and can describe itself in a trace.
class Object : public RefCount
{
public:
    static constexpr std::uint32_t kTypeId = 10001;

    virtual std::uint32_t GetTypeId() const { return kTypeId; }
    virtual void Noop() {}

    // Writes the object's address, unless the class has something better to say.
    virtual void Print(std::wostream& out) const;
    virtual std::wstring ToString() const;
};

std::wostream& operator<<(std::wostream& out, const Object& object);

} // namespace lumo
