#pragma once

#include <QString>

#include <string>

// The records keep their texts as bytes: every text, names, projects, types and links
// included, is UTF-8, as the update check stores it. (Reading names one byte a character made
// every non-ASCII component name differ from the manifest's.)
namespace RecordText {

inline QString utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace RecordText
