#include "base/Object.h"

#include <sstream>

namespace lumo
{

void Object::Print(std::wostream& out) const
{
    out << static_cast<const void*>(this);
}

std::wstring Object::ToString() const
{
    std::wostringstream out;
    Print(out);
    return out.str();
}

std::wostream& operator<<(std::wostream& out, const Object& object)
{
    object.Print(out);
    return out;
}

} // namespace lumo
