/*
 * Builds component keys, parses numbers strictly, and converts text to and from XML entities.
 * unescapeXml reads each reference through resolve, which writes the character out as UTF-8 with
 * appendUtf8.
 */
#include "util.h"

#include <cstdlib>

namespace Util {

std::string generateComponentID(const std::string& project, const std::string& name,
                                const std::string& type)
{
    std::string id = project;
    id += name;
    id += type;
    return id;
}

bool stringToUINT(const char* text, unsigned int* value)
{
    if (text == nullptr) {
        return false;
    }
    // Overflow is deliberately not checked: callers have always received the low 32 bits of
    // whatever strtoul produced, "-1" included.
    char* end = nullptr;
    // Base 0 lets strtoul read "0x1F" as hex and "017" as octal; end must reach the terminator, so
    // "12a" fails.
    const unsigned long converted = std::strtoul(text, &end, 0);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    if (value != nullptr) {
        *value = static_cast<unsigned int>(converted & 0xFFFFFFFFul);
    }
    return true;
}

bool parseDecimal(const char* text, std::size_t size, long long* value)
{
    if (text == nullptr || size == 0 || size > 18) {
        return false;
    }
    long long result = 0;
    // Only size bytes are read, so text need not end in a terminator; "042" with size 3 gives 42.
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

std::string escapeXml(const std::string& text)
{
    std::string out;
    // The output is at least as long as the input and grows with each special byte: "a<b" becomes
    // "a&lt;b".
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

void appendUtf8(std::string& out, unsigned long code)
{
    // Encodes one code point in one to four bytes, chosen by its range; 0xE9 takes the two-byte
    // branch and gives 0xC3 0xA9.
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The character a reference between "&" and ";" stands for, as UTF-8; false when it is none
// that XML defines.
bool resolve(const std::string& name, std::string* out)
{
    static const struct
    {
        const char* name;
        char c;
    } named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    // Named entities match case-sensitively, so "AMP" is no entity.
    for (const auto& entity : named) {
        if (name == entity.name) {
            *out = std::string(1, entity.c);
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') {
        return false;
    }
    // Only a lower-case "x" marks hex, so "#XE9" fails when the "X" is read as a decimal digit. At
    // most eight digits keep the code within 32 bits until the range check.
    const bool hex = name[1] == 'x';
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) {
        return false;
    }
    unsigned long code = 0;
    for (const char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9') {
            v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
            v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
            v = d - 'A' + 10;
        }
        if (v < 0) {
            return false;
        }
        code = code * (hex ? 16 : 10) + unsigned(v);
    }
    // Zero, values past the last code point and UTF-16 surrogate halves stand for no character, so
    // the reference stays as text.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return false;
    }
    out->clear();
    appendUtf8(*out, code);
    return true;
}

} // namespace

std::string unescapeXml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::string::size_type i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const std::string::size_type semicolon = text.find(';', i + 1);
            std::string character;
            // Only a name of at most nine bytes is looked up. A "&" without a match is copied as a
            // single byte, and scanning goes on right after it.
            if (semicolon != std::string::npos && semicolon - i <= 10 &&
                resolve(text.substr(i + 1, semicolon - i - 1), &character)) {
                out += character;
                // The output is never scanned again, so "&amp;lt;" becomes "&lt;", not "<".
                i = semicolon + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace Util
