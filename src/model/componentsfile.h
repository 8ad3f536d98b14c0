#pragma once

#include "component.h"

#include <map>
#include <string>

// The set of installed components, one per component ID, and the writer of the components
// file that lists them.
class ComponentsFile
{
public:
    ComponentsFile() = default;

    // A component under an ID already held is ignored: the first one added stays. Replacing
    // takes removeComponent followed by addComponent.
    void addComponent(const Component& component);
    // Removing a component that is not held does nothing.
    void removeComponent(const std::string& project, const std::string& name,
                         const std::string& type);

    const std::map<std::string, Component>& getComponents() const { return components; }

    // Writes the whole set to path. The text goes to a temporary file in the same directory,
    // which replaces path only once it is completely written and synced to disk, so a failed
    // save leaves the old file as it was and no temporary file behind. A symbolic link at path
    // is followed and kept. An existing file keeps its permissions; a new one gets them from
    // the umask. The second form also tells why a save failed, naming the path.
    bool save(const std::string& path) const;
    bool save(const std::string& path, std::string& error) const;

private:
    std::map<std::string, Component> components;
};
