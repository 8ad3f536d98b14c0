#pragma once

#include <QString>
#include <QStringView>

// Texts that come from outside the program (a server's answer, its headers and reason
// phrases, names inside packages and indexes, a proxy's or libcurl's words about them) end up
// in windows, on the terminal, in the history and in the run's log. There, a control
// character can move the cursor, retitle the terminal or clear it, and a bidirectional
// control can make a name read backwards. Such characters are made visible where the text
// comes in, once:
//   - C0 controls and DEL become their control pictures ("\x1b" shows as U+241B),
//   - C1 controls, the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
//     U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029) become the
//     replacement character U+FFFD.
// A text of several lines (a changelog) keeps its line feeds and tabs; a CR LF pair counts as
// one line feed. Everything else is kept as it is.
//
// A value that the program uses (a name compared with a signature, a path, a link) is never
// changed: it is checked with isPlain and refused when it is not.
namespace OutsideText {

// The text as one harmless line.
QString line(QStringView text);
// The text as harmless lines: line feeds and tabs stay.
QString lines(QStringView text);
// Bytes as the server sent them, read as UTF-8 (an invalid sequence shows as U+FFFD), as one
// harmless line.
QString line(const QByteArray& utf8);

// Whether the text holds none of the characters above (line feeds and tabs included).
bool isPlain(QStringView text);

} // namespace OutsideText
