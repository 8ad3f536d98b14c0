#pragma once

#include <cstddef>
#include <string>

// Small helpers of the records: the component key and strict number parsing.
namespace Util {

// Project, name and type joined without separator: the key of requests and components.
std::string generateComponentID(const std::string& project, const std::string& name,
                                const std::string& type);

// Strict unsigned parse (strtoul, base 0): true only when the whole text is a number.
// The value keeps the low 32 bits; it is left untouched on failure.
bool stringToUINT(const char* text, unsigned int* value);

// Strict decimal parse: true only when text holds 1 to 18 digits and nothing else (no sign, no
// blank), so that a sum of two such numbers cannot run over 64 bits. The value is left
// untouched on failure.
bool parseDecimal(const char* text, std::size_t size, long long* value);

// text with "&", "<", ">", '"' and "'" written as XML entities, so that it can stand as
// element text or as an attribute value in either kind of quotes. Other bytes are kept.
std::string escapeXml(const std::string& text);

// The reverse of escapeXml, plus numeric references ("&#233;", "&#xE9;", as UTF-8). A "&"
// that begins no known entity is kept as it is: older writers did not escape at all.
std::string unescapeXml(const std::string& text);

} // namespace Util
