/*
 * Collects update requests keyed by component ID and renders them as the query text. The map owns
 * its requests as raw pointers, which the destructor deletes. addRequest takes requests either one
 * at a time or from every component of a ComponentsFile. getQuery walks the map in key order.
 */
#include "kitoupdaterclient.h"

#include "component.h"
#include "componentsfile.h"
#include "request.h"
#include "util.h"

#include <memory>

KitoUpdaterClient::~KitoUpdaterClient()
{
    for (auto& entry : requests) {
        delete entry.second;
    }
    requests.clear();
}

void KitoUpdaterClient::addRequest(const std::string& project, const std::string& name,
                                   const std::string& type, const std::string& version)
{
    // The request is built before insertion and handed to the map only when its ID was new; a
    // duplicate is freed when the unique_ptr leaves scope.
    auto request = std::make_unique<Request>(project, name, type, version);
    const auto inserted =
        requests.emplace(Util::generateComponentID(project, name, type), request.get());
    if (inserted.second) {
        request.release();
    }
}

void KitoUpdaterClient::addRequest(const ComponentsFile& file)
{
    for (const auto& entry : file.getComponents()) {
        const Component& component = entry.second;
        addRequest(component.getProject(), component.getName(), component.getType(),
                   component.getVersion());
    }
}

namespace {

void appendAttribute(std::string& query, const char* attribute, const std::string& value)
{
    query += attribute;
    query += "='";
    // Escaped, so that a value such as "A & B" or "it's" leaves the query readable.
    query += Util::escapeXml(value);
    query += "' ";
}

} // namespace

std::string KitoUpdaterClient::getQuery() const
{
    // An empty project, name or type leaves its attribute out: a request with project P, name N,
    // an empty type and version 1 gives <component project='P' name='N' version='1' />.
    std::string query = "<s><update>";
    for (const auto& entry : requests) {
        const Request& request = *entry.second;
        query += "<component ";
        if (!request.getProject().empty()) {
            appendAttribute(query, "project", request.getProject());
        }
        if (!request.getName().empty()) {
            appendAttribute(query, "name", request.getName());
        }
        if (!request.getType().empty()) {
            appendAttribute(query, "type", request.getType());
        }
        // The server needs the version even when it is unknown.
        appendAttribute(query, "version", request.getVersion());
        query += "/>";
    }
    query += "</update></s>";
    return query;
}
