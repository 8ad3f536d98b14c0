#pragma once

#include <string>

class ComponentsFile;

namespace ComponentsReader {

// Reads the text that ComponentsFile::save writes back into file. The reader follows the
// writer's exact layout instead of parsing XML: each value runs up to the fixed text that
// follows it ("' name='", "</description>\n", ...), and is then unescaped. The writer escapes
// every apostrophe and "<", so no value can hold its own terminator; a file written before
// values were escaped reads the same as long as no value does.
// Returns false with the cause (and the line) in error when the text is not in that layout.
bool parse(const std::string& text, ComponentsFile* file, std::string* error);

// Reads the file at path; false with the path and the cause in error.
bool load(const std::string& path, ComponentsFile* file, std::string* error);

} // namespace ComponentsReader
