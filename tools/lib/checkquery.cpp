/*
 * Parses an update query by moving one Reader cursor through the text: parse expects optional
 * misc, an <s> start tag, an <update> element holding zero or more <component> elements, then </s>
 * and nothing but misc. Each step moves the cursor past what it consumed or returns false with the
 * cause in error, so callers chain steps with || and stop at the first failure. readComponent maps
 * a component tag's attributes onto a CheckQueryComponent. isComplete works on raw bytes and looks
 * only at the tail, so a connection can test each arrival cheaply before paying for parse.
 */
#include "checkquery.h"

#include "util.h"

#include <algorithm>

namespace {

// The four XML whitespace characters; any other control byte counts as text.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A cursor over the query text; every reader leaves it after what it read.
class Reader
{
public:
    explicit Reader(std::string_view text) : text(text) {}

    bool atEnd() const { return at >= text.size(); }

    void skipBlanks()
    {
        while (at < text.size() && isBlank(text[at])) {
            ++at;
        }
    }

    bool startsWith(std::string_view prefix) const
    {
        // substr clips at the end of the text, so a prefix that would run past it compares shorter
        // and fails.
        return text.substr(at, prefix.size()) == prefix;
    }

    // Blanks, comments and processing instructions (the XML declaration among them), which
    // may stand between elements.
    bool skipMisc(std::string* error)
    {
        while (true) {
            skipBlanks();
            if (startsWith("<!--")) {
                // The search starts after the opener, so "<!-->" is not closed by its own dashes;
                // likewise "<?>" below is not closed by its own "?".
                const size_t end = text.find("-->", at + 4);
                if (end == std::string_view::npos) {
                    *error = "unterminated comment";
                    return false;
                }
                at = end + 3;
            } else if (startsWith("<?")) {
                const size_t end = text.find("?>", at + 2);
                if (end == std::string_view::npos) {
                    *error = "unterminated processing instruction";
                    return false;
                }
                at = end + 2;
            } else {
                return true;
            }
        }
    }

    // "<name" followed by a blank, "/" or ">".
    bool atStartTag(std::string_view name) const
    {
        if (!startsWith("<") || text.substr(at + 1, name.size()) != name) {
            return false;
        }
        // The character after the name keeps "<components" or "<sx" from matching "component" or
        // "s"; a name at the very end of the text, with nothing after it, is no start tag yet.
        const size_t next = at + 1 + name.size();
        return next < text.size() &&
               (isBlank(text[next]) || text[next] == '/' || text[next] == '>');
    }

    // A start tag of the given name; its attributes go to attributes (name, raw value) when
    // given, and are otherwise only checked. empty tells "<name/>".
    bool readStartTag(std::string_view name,
                      std::vector<std::pair<std::string_view, std::string_view>>* attributes,
                      bool* empty, std::string* error)
    {
        if (!atStartTag(name)) {
            *error = "expected <" + std::string(name) + "> at \"" + excerpt() + "\"";
            return false;
        }
        at += 1 + name.size();
        std::vector<std::pair<std::string_view, std::string_view>> read;
        while (true) {
            // Taken before skipping, so each attribute must be separated from what precedes it by
            // a blank, as XML requires.
            const bool blank = at < text.size() && isBlank(text[at]);
            skipBlanks();
            if (atEnd()) {
                *error = "unterminated <" + std::string(name) + "> tag";
                return false;
            }
            if (startsWith("/>")) {
                at += 2;
                *empty = true;
                break;
            }
            if (text[at] == '>') {
                ++at;
                *empty = false;
                break;
            }
            const size_t nameStart = at;
            // The name runs up to the first character that cannot belong to it here; an empty
            // name, as at a stray "/" or quote, is rejected below.
            while (at < text.size() && !isBlank(text[at]) && text[at] != '=' && text[at] != '/' &&
                   text[at] != '>' && text[at] != '<' && text[at] != '\'' && text[at] != '"') {
                ++at;
            }
            if (at == nameStart || !blank) {
                *error = "bad attribute at \"" + excerpt() + "\"";
                return false;
            }
            const std::string_view key = text.substr(nameStart, at - nameStart);
            // Blanks are allowed on both sides of "=".
            skipBlanks();
            if (atEnd() || text[at] != '=') {
                *error = "attribute \"" + std::string(key) + "\" has no value";
                return false;
            }
            ++at;
            skipBlanks();
            if (atEnd() || (text[at] != '\'' && text[at] != '"')) {
                *error = "value of \"" + std::string(key) + "\" is not quoted";
                return false;
            }
            const char quote = text[at];
            const size_t valueStart = ++at;
            size_t close = std::string_view::npos;
            // A quote closes the value only when a blank, "/", ">" or the end follows, so an
            // unescaped quote of the same kind stays inside: in name='it's' the quote after "it"
            // is followed by "s" and kept, and the value is "it's".
            for (size_t j = valueStart; j < text.size(); ++j) {
                if (text[j] == quote && (j + 1 == text.size() || isBlank(text[j + 1]) ||
                                         text[j + 1] == '/' || text[j + 1] == '>')) {
                    close = j;
                    break;
                }
            }
            if (close == std::string_view::npos) {
                *error = "unterminated value of \"" + std::string(key) + "\"";
                return false;
            }
            // Keys and values are views into the text given to the Reader, valid only as long as
            // those bytes.
            read.emplace_back(key, text.substr(valueStart, close - valueStart));
            at = close + 1;
        }
        // Sorted rather than compared pairwise: a query may hold thousands of attributes, and
        // each pair would cost the worker time that a plain check does not.
        std::vector<std::string_view> keys;
        keys.reserve(read.size());
        for (const auto& attribute : read) {
            keys.push_back(attribute.first);
        }
        std::sort(keys.begin(), keys.end());
        // On sorted keys any repeated name sits next to its twin; the first one in sort order is
        // reported.
        const auto twice = std::adjacent_find(keys.begin(), keys.end());
        if (twice != keys.end()) {
            *error = "attribute \"" + std::string(*twice) + "\" given twice";
            return false;
        }
        // Attributes are handed over only once every check has passed; with nullptr the tag is
        // still fully validated.
        if (attributes != nullptr) {
            *attributes = std::move(read);
        }
        return true;
    }

    // "</name>", blanks allowed before the ">".
    bool readEndTag(std::string_view name, std::string* error)
    {
        // No blank may follow "</", and the name is compared as a prefix, so "</components>"
        // passes here and fails at the ">" test below with "bad </component> tag".
        if (!startsWith("</") || text.substr(at + 2, name.size()) != name) {
            *error = "expected </" + std::string(name) + "> at \"" + excerpt() + "\"";
            return false;
        }
        at += 2 + name.size();
        skipBlanks();
        if (atEnd() || text[at] != '>') {
            *error = "bad </" + std::string(name) + "> tag";
            return false;
        }
        ++at;
        return true;
    }

    // Up to 40 characters from the cursor for error messages; empty at the end of the text.
    std::string excerpt() const { return std::string(text.substr(at, 40)); }

private:
    std::string_view text;
    size_t at = 0;
};

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

bool readComponent(Reader* reader, std::vector<CheckQueryComponent>* out, std::string* error)
{
    Attributes attributes;
    bool empty = false;
    if (!reader->readStartTag("component", &attributes, &empty, error)) {
        return false;
    }
    // Only misc may stand between the component's tags; a child element or text makes readEndTag
    // fail.
    if (!empty) {
        if (!reader->skipMisc(error) || !reader->readEndTag("component", error)) {
            return false;
        }
    }
    CheckQueryComponent c;
    // Unknown attributes are ignored and missing ones leave their field empty; duplicates were
    // already refused by readStartTag.
    for (const auto& [key, raw] : attributes) {
        std::string* field = key == "project"   ? &c.project
                             : key == "name"    ? &c.name
                             : key == "type"    ? &c.type
                             : key == "version" ? &c.version
                                                : nullptr;
        if (field != nullptr) {
            // Values without "&" are copied as they are, so only values that may hold entities go
            // through unescaping.
            const std::string value(raw);
            *field = value.find('&') == std::string::npos ? value : Util::unescapeXml(value);
        }
    }
    out->push_back(std::move(c));
    return true;
}

} // namespace

namespace CheckQuery {

// Works backwards: trailing blanks, a ">", blanks, then "</s" directly before them. "...</s >\n"
// trims to the ">", then to "</s" and is complete; "...</ s>" is not, matching readEndTag's
// refusal of a blank after "</". Only the tail is seen, so malformed text ending in "</s>" counts
// as complete and is left for parse to refuse.
bool isComplete(std::string_view bytes)
{
    size_t end = bytes.size();
    while (end > 0 && isBlank(bytes[end - 1])) {
        --end;
    }
    // Fewer than four bytes cannot hold "</s>".
    if (end < 4 || bytes[end - 1] != '>') {
        return false;
    }
    --end;
    while (end > 0 && isBlank(bytes[end - 1])) {
        --end;
    }
    return end >= 3 && bytes.substr(end - 3, 3) == "</s";
}

bool parse(std::string_view bytes, std::vector<CheckQueryComponent>* components, std::string* error)
{
    Reader reader(bytes);
    // Filled locally and moved out only on success, so a failed parse leaves the caller's vector
    // as it was.
    std::vector<CheckQueryComponent> result;
    bool empty = false;
    if (!reader.skipMisc(error) || !reader.readStartTag("s", nullptr, &empty, error)) {
        return false;
    }
    // "<s/>" has no room for an update and is refused like a missing one.
    if (empty) {
        *error = "no <update> element";
        return false;
    }
    if (!reader.skipMisc(error)) {
        return false;
    }
    // Checked first so that any other element after <s> gets this message rather than the generic
    // one of readStartTag.
    if (!reader.atStartTag("update")) {
        *error = "no <update> element";
        return false;
    }
    if (!reader.readStartTag("update", nullptr, &empty, error)) {
        return false;
    }
    if (!empty) {
        while (true) {
            if (!reader.skipMisc(error)) {
                return false;
            }
            // Any end tag ends the list; readEndTag then insists that it is </update>.
            if (reader.startsWith("</")) {
                break;
            }
            if (!readComponent(&reader, &result, error)) {
                return false;
            }
        }
        if (!reader.readEndTag("update", error)) {
            return false;
        }
    }
    // Misc is still allowed after </s>, but anything else is refused below.
    if (!reader.skipMisc(error) || !reader.readEndTag("s", error) || !reader.skipMisc(error)) {
        return false;
    }
    if (!reader.atEnd()) {
        *error = "text after </s>: \"" + reader.excerpt() + "\"";
        return false;
    }
    *components = std::move(result);
    return true;
}

} // namespace CheckQuery
