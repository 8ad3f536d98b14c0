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
    const unsigned long converted = std::strtoul(text, &end, 0);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    if (value != nullptr) {
        *value = static_cast<unsigned int>(converted & 0xFFFFFFFFul);
    }
    return true;
}

} // namespace Util
