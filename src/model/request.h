#pragma once

#include <string>

// What the update server is asked about one installed component: its identity and version.
class Request
{
public:
    Request(const std::string& project, const std::string& name, const std::string& type,
            const std::string& version);

    const std::string& getProject() const { return project; }
    const std::string& getName() const { return name; }
    const std::string& getType() const { return type; }
    const std::string& getVersion() const { return version; }

private:
    std::string project;
    std::string name;
    std::string type;
    std::string version;
};
