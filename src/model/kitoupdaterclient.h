#pragma once

#include <map>
#include <string>

class ComponentsFile;
class Request;

// Writes the client's update query: collects one request per component ID and renders them
// as the update server's query text.
class KitoUpdaterClient
{
public:
    KitoUpdaterClient() = default;
    ~KitoUpdaterClient();

    KitoUpdaterClient(const KitoUpdaterClient&) = delete;
    KitoUpdaterClient& operator=(const KitoUpdaterClient&) = delete;

    // A second request under an ID already held is dropped: the first one keeps its version.
    void addRequest(const std::string& project, const std::string& name, const std::string& type,
                    const std::string& version);
    void addRequest(const ComponentsFile& file);

    // "<s><update>...</update></s>", one empty component element per request in ID order.
    // Values are written unescaped: the server has always read them that way.
    std::string getQuery() const;

private:
    std::map<std::string, Request*> requests;
};
