/*
 * Builds a map from component key to installed version out of the client's update query, by
 * scanning the bytes for "<component" elements and reading their attributes with a small
 * hand-written reader instead of an XML parser. fromQuery finds each element, readAttributes
 * collects its attributes and unescapes a value only when it holds '&', and the first version seen
 * for a key is kept. set, versionOf, version and contains all build their key through keyOf, so
 * inserts and lookups use the same encoding of project, name and type; the QString overloads
 * convert to UTF-8 first.
 */
#include "installedversions.h"

#include "componentkey.h"
#include "util.h"

namespace {

QByteArray keyOf(const QByteArray& project, const QByteArray& name, const QByteArray& type)
{
    return ComponentKey::encode(project, name, type);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArray unescape(const QByteArray& value)
{
    // A value with no '&' is returned as it stands, so an unescaped value never goes through the
    // XML unescaper.
    if (!value.contains('&')) {
        return value;
    }
    return QByteArray::fromStdString(Util::unescapeXml(value.toStdString()));
}

// Reads the attributes of one element from text[at], just after its name, up to "/>" or ">".
// A value ends at its closing quote only where a blank, "/" or ">" follows, so that a quote
// inside an unescaped value does not end it. Returns the position after the element, or -1.
int readAttributes(const QByteArray& text, int at, QHash<QByteArray, QByteArray>* attributes)
{
    const int size = text.size();
    for (;;) {
        while (at < size && isSpace(text.at(at))) {
            ++at;
        }
        if (at >= size) {
            return -1;
        }
        if (text.at(at) == '>') {
            return at + 1;
        }
        if (text.at(at) == '/' && at + 1 < size && text.at(at + 1) == '>') {
            return at + 2;
        }
        // The name runs up to '=', a blank, '>' or '/'. An empty name, a missing '=' or a value
        // not opened by a quote makes the whole element unreadable (-1); the bad attribute alone
        // is not skipped.
        const int nameStart = at;
        while (at < size && text.at(at) != '=' && !isSpace(text.at(at)) && text.at(at) != '>' &&
               text.at(at) != '/') {
            ++at;
        }
        const QByteArray name = text.mid(nameStart, at - nameStart);
        if (name.isEmpty() || at + 1 >= size || text.at(at) != '=' ||
            (text.at(at + 1) != '\'' && text.at(at + 1) != '"')) {
            return -1;
        }
        const char quote = text.at(at + 1);
        const int valueStart = at + 2;
        int end = valueStart;
        for (;; ++end) {
            if (end >= size) {
                return -1;
            }
            // For example, in name='it's' /> the apostrophe after "it" is followed by 's', so it
            // does not end the value, and the value read is it's.
            if (text.at(end) == quote && (end + 1 == size || isSpace(text.at(end + 1)) ||
                                          text.at(end + 1) == '/' || text.at(end + 1) == '>')) {
                break;
            }
        }
        // A repeated attribute name overwrites the earlier value, since insert replaces.
        attributes->insert(name, unescape(text.mid(valueStart, end - valueStart)));
        at = end + 1;
    }
}

} // namespace

InstalledVersions InstalledVersions::fromQuery(const QByteArray& query)
{
    static const QByteArray open = QByteArrayLiteral("<component");
    InstalledVersions result;
    int at = 0;
    for (;;) {
        at = query.indexOf(open, at);
        if (at < 0) {
            break;
        }
        at += open.size();
        // The character after "<component" must be a blank, '/' or '>', so an element such as
        // "<components" is passed over; at the very end of the text readAttributes returns -1.
        if (at < query.size() && !isSpace(query.at(at)) && query.at(at) != '/' &&
            query.at(at) != '>') {
            continue; // another element whose name begins the same way
        }
        QHash<QByteArray, QByteArray> attributes;
        const int next = readAttributes(query, at, &attributes);
        // On an unreadable element, at stays just after its name, so the search resumes inside it.
        if (next < 0) {
            continue;
        }
        at = next;
        // An element without a version names no component. A missing project, name or type reads
        // as empty and still forms a key.
        if (!attributes.contains("version")) {
            continue;
        }
        // The client sends one request per component; should one come twice, the first
        // counts, as it does for the client itself.
        const QByteArray key =
            keyOf(attributes.value("project"), attributes.value("name"), attributes.value("type"));
        if (!result.versions.contains(key)) {
            result.versions.insert(key, attributes.value("version"));
        }
    }
    return result;
}

void InstalledVersions::set(const QByteArray& project, const QByteArray& name,
                            const QByteArray& type, const QByteArray& version)
{
    versions.insert(keyOf(project, name, type), version);
}

QByteArray InstalledVersions::versionOf(const QByteArray& project, const QByteArray& name,
                                        const QByteArray& type) const
{
    return versions.value(keyOf(project, name, type));
}

QString InstalledVersions::version(const QString& project, const QString& name,
                                   const QString& type) const
{
    return QString::fromUtf8(versionOf(project.toUtf8(), name.toUtf8(), type.toUtf8()));
}

bool InstalledVersions::contains(const QString& project, const QString& name,
                                 const QString& type) const
{
    return versions.contains(keyOf(project.toUtf8(), name.toUtf8(), type.toUtf8()));
}
