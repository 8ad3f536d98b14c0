#pragma once

#include <QByteArray>

// The one key a component (project, name, type) is filed under wherever one is looked up or
// recorded. Each part is percent-encoded and the parts are joined by single blanks, so that the
// key holds no blank of a part, no line feed and no control character, and any three parts
// (blanks, any Unicode, empty parts) come back exactly as they went in. Plain parts stay as
// they are: "velk core app".
namespace ComponentKey {

QByteArray encode(const QByteArray& project, const QByteArray& name, const QByteArray& type);

// False, and nothing set, for a text that encode() does not give for any three parts.
bool decode(const QByteArray& key, QByteArray* project, QByteArray* name, QByteArray* type);

} // namespace ComponentKey
