#pragma once

#include <string>

namespace Util {

// Project, name and type joined without separator: the key of requests and components.
std::string generateComponentID(const std::string& project, const std::string& name,
                                const std::string& type);

// Strict unsigned parse (strtoul, base 0): true only when the whole text is a number.
// The value keeps the low 32 bits; it is left untouched on failure.
bool stringToUINT(const char* text, unsigned int* value);

} // namespace Util
