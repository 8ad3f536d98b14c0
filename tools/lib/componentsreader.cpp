/*
 * Parses the fixed line layout of a components file into Component objects added to a
 * ComponentsFile, with the whole text held in memory. A private Cursor walks the text with
 * exact-match steps and read-up-to-terminator steps, and a failed step leaves an error naming the
 * expected text and the current line. parse drives the cursor through the opening tag, any number
 * of component blocks and the closing tag, unescaping each value before building its Component.
 * load only reads the file and puts the path in front of any error.
 */
#include "componentsreader.h"

#include "component.h"
#include "componentsfile.h"
#include "util.h"

#include <fstream>
#include <sstream>

namespace ComponentsReader {

namespace {

// A position in text that only moves forward; it holds a reference, so the text must outlive the
// cursor.
class Cursor
{
public:
    explicit Cursor(const std::string& text) : text(text) {}

    bool atEnd() const { return pos >= text.size(); }

    bool startsWith(const std::string& token) const
    {
        // Compares at most token.size() characters from pos; when fewer remain, the shorter piece
        // differs, so a token running past the end never matches.
        return text.compare(pos, token.size(), token) == 0;
    }

    // Consumes token when it stands at the cursor.
    bool expect(const std::string& token, std::string* error)
    {
        if (!startsWith(token)) {
            *error = "expected \"" + printable(token) + "\" at line " + std::to_string(line());
            return false;
        }
        pos += token.size();
        return true;
    }

    // Everything up to the next terminator, which is consumed too.
    bool readUntil(const std::string& terminator, std::string* value, std::string* error)
    {
        // The search starts at pos, so the value ends at the first terminator after it.
        const std::size_t end = text.find(terminator, pos);
        if (end == std::string::npos) {
            *error =
                "missing \"" + printable(terminator) + "\" after line " + std::to_string(line());
            return false;
        }
        *value = text.substr(pos, end - pos);
        pos = end + terminator.size();
        return true;
    }

private:
    // The cursor's line for messages: one plus the newlines before pos. It runs only on error, so
    // the linear scan costs nothing on success.
    std::size_t line() const
    {
        std::size_t n = 1;
        for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++n;
            }
        }
        return n;
    }

    // Writes newlines as \n so that a message about a token such as "</email>\n" stays on one
    // line.
    static std::string printable(const std::string& token)
    {
        std::string out;
        for (char c : token) {
            if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        }
        return out;
    }

    const std::string& text;
    std::size_t pos = 0;
};

// Reads "<name>value</name>" and the newline after it; for example, "<author>A &amp; B</author>\n"
// gives "A &amp; B", still escaped.
bool readElement(Cursor& in, const char* name, std::string* value, std::string* error)
{
    const std::string tag(name);
    return in.expect("<" + tag + ">", error) && in.readUntil("</" + tag + ">\n", value, error);
}

} // namespace

bool parse(const std::string& text, ComponentsFile* file, std::string* error)
{
    Cursor in(text);
    if (!in.expect("<components>\n", error)) {
        return false;
    }
    // When the text ends before the closing tag, startsWith is false and the next expect fails, so
    // the loop cannot spin at the end.
    while (!in.startsWith("</components>")) {
        std::string project, name, type, version;
        std::string description, copyrights, author, webpage, email;
        if (!in.expect("<component project='", error) ||
            !in.readUntil("' name='", &project, error) || !in.readUntil("' type='", &name, error) ||
            !in.readUntil("' version='", &type, error) || !in.readUntil("'>\n", &version, error) ||
            !readElement(in, "description", &description, error) ||
            !readElement(in, "copyrights", &copyrights, error) ||
            !readElement(in, "author", &author, error) ||
            !readElement(in, "webpage", &webpage, error) ||
            !readElement(in, "email", &email, error) || !in.expect("</component>", error)) {
            return false;
        }
        using Util::unescapeXml;
        // Components are added as each block is parsed; if a later block fails, the earlier ones
        // stay in file.
        file->addComponent(Component(unescapeXml(project), unescapeXml(name), unescapeXml(type),
                                     unescapeXml(version), unescapeXml(description),
                                     unescapeXml(copyrights), unescapeXml(author),
                                     unescapeXml(webpage), unescapeXml(email)));
    }
    // The loop exits only with "</components>" at the cursor, so this expect always succeeds.
    in.expect("</components>", error);
    if (!in.atEnd()) {
        *error = "unexpected text after </components>";
        return false;
    }
    return true;
}

bool load(const std::string& path, ComponentsFile* file, std::string* error)
{
    // In binary mode, line ends reach parse exactly as they are in the file.
    std::ifstream stream(path, std::ios::in | std::ios::binary);
    if (!stream) {
        *error = path + ": cannot open for reading";
        return false;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    if (stream.bad()) {
        *error = path + ": read error";
        return false;
    }
    std::string cause;
    if (!parse(content.str(), file, &cause)) {
        *error = path + ": not a components file: " + cause;
        return false;
    }
    return true;
}

} // namespace ComponentsReader
