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
    char* end = nullptr;
    const unsigned long long converted = std::strtoull(text, &end, 0);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    if (value != nullptr) {
        *value = static_cast<unsigned int>(converted & 0xFFFFFFFFull);
    }
    return true;
}

} // namespace Util
