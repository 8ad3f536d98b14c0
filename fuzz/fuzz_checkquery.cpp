// The update query as the check server reads it from any client on the network. Besides not
// crashing: whatever it reads, written out again as the updater writes a query, reads back as
// the same components, and that query counts as complete.
#include "checkquery.h"
#include "util.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool sameComponents(const std::vector<CheckQueryComponent>& a,
                    const std::vector<CheckQueryComponent>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].project != b[i].project || a[i].name != b[i].name || a[i].type != b[i].type ||
            a[i].version != b[i].version) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<CheckQueryComponent> components;
    std::string error;
    if (!CheckQuery::parse(bytes, &components, &error)) {
        return 0;
    }
    std::string query = "<s><update>";
    for (const CheckQueryComponent& c : components) {
        query += "<component project='" + Util::escapeXml(c.project) + "' name='" +
                 Util::escapeXml(c.name) + "' type='" + Util::escapeXml(c.type) + "' version='" +
                 Util::escapeXml(c.version) + "'/>";
    }
    query += "</update></s>";
    std::vector<CheckQueryComponent> again;
    if (!CheckQuery::isComplete(query) || !CheckQuery::parse(query, &again, &error) ||
        !sameComponents(components, again)) {
        std::abort();
    }
    return 0;
}
