#pragma once

#include <string>

// A file together with the directory that holds it.
class PathInstruction
{
public:
    PathInstruction(const std::string& file, const std::string& path);

    const std::string& getFile() const { return file; }
    const std::string& getPath() const { return path; }

private:
    std::string file;
    std::string path;
};
