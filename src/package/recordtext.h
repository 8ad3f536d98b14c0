#pragma once

#include <QString>

#include <string>

// The records keep their texts as bytes. Names, projects, types and links are read one byte a
// character (Latin-1); descriptions, versions and changelogs are UTF-8.
namespace RecordText {

inline QString latin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace RecordText
