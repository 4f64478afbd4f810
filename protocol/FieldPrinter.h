#pragma once

#include "base/Bytes.h"
#include "base/Text.h"
#include "base/Trace.h"

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string_view>

// Writes the fields of a print-out, each as a blank, its name, a colon and its value.
class FieldPrinter
{
public:
    explicit FieldPrinter(std::wostream& out) noexcept : Out(out) {}

    // A flag is 1 or 0.
    FieldPrinter& Dec(const char* name, std::uint64_t value) { return Field(name, value); }

    // As many digits as the type has.
    FieldPrinter& Hex(const char* name, std::unsigned_integral auto value) { return Field(name, lumo::Hex(value)); }

    FieldPrinter& Text(const char* name, std::wstring_view text) { return Field(name, '\'', text, '\''); }
    FieldPrinter& Multi(const char* name, std::wstring_view text)
    {
        return Text(name, MultiStringToDisplayString(text));
    }

    // Not even the length of a PIN is shown.
    FieldPrinter& Pin() { return Text("Pin", L"XXXXXX"); }

    FieldPrinter& Dump(const char* name, ByteSpan bytes)
    {
        return Field(name, '[', lumo::BytesToHexString(bytes), ']');
    }

    // For bytes that may be long or secret.
    FieldPrinter& Size(const char* name, ByteSpan bytes)
    {
        Out << ' ' << name;
        return Dec("Size", bytes.size());
    }

    // The print-outs of a list of objects.
    FieldPrinter& List(const char* name, const auto& objects, const char* separator)
    {
        Field(name, '[');
        const char* before = "";
        for (const auto& object : objects)
        {
            Out << before << *object;
            before = separator;
        }
        Out << ']';
        return *this;
    }

    // A value of any other form, in pieces.
    FieldPrinter& Field(const char* name, const auto&... pieces)
    {
        Out << ' ' << name << ": ";
        (Out << ... << pieces);
        return *this;
    }

private:
    std::wostream& Out;
};
