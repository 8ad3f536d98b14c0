#pragma once

#include <string>

// One file entry of a package manifest: what to do with which file in which directory.
class FileInstruction
{
public:
    // "add" puts the packed file in place, "remove" deletes it; any other action only keeps a
    // backup of what stands there.
    enum type_e { Add, Remove, Keep };

    FileInstruction(type_e type, const std::string& filename, const std::string& path);

    type_e getType() const { return type; }
    const std::string& getFilename() const { return filename; }
    const std::string& getPath() const { return path; }

private:
    type_e type;
    std::string filename;
    std::string path;
};
