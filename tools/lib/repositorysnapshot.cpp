#include "repositorysnapshot.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

// Element text: what QXmlStreamWriter escapes, so the answer reads as it always did.
void appendText(std::string* out, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '&':
            *out += "&amp;";
            break;
        default:
            *out += c;
        }
    }
}

// Attribute values in double quotes; line breaks and tabs as references, so that an XML
// reader's normalisation gives them back.
void appendAttribute(std::string* out, const char* key, const std::string& value)
{
    *out += ' ';
    *out += key;
    *out += "=\"";
    for (const char c : value) {
        switch (c) {
        case '"':
            *out += "&quot;";
            break;
        case '\n':
            *out += "&#10;";
            break;
        case '\r':
            *out += "&#13;";
            break;
        case '\t':
            *out += "&#9;";
            break;
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '&':
            *out += "&amp;";
            break;
        default:
            *out += c;
        }
    }
    *out += '"';
}

void appendElement(std::string* out, const char* name, const QString& text)
{
    *out += "        <";
    *out += name;
    *out += '>';
    appendText(out, text.toStdString());
    *out += "</";
    *out += name;
    *out += ">\n";
}

// A value in the access log, which separates its fields by blanks: blanks, controls, "%",
// "/" and ">" percent-encoded.
void appendLogValue(std::string* out, const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    if (value.empty()) {
        *out += '-';
        return;
    }
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == '%' || c == '/' || c == '>') {
            *out += '%';
            *out += hex[u >> 4];
            *out += hex[u & 15];
        } else {
            *out += c;
        }
    }
}

} // namespace

RepositorySnapshot::RepositorySnapshot(const QString& repositoryDir,
                                       const QList<RepositoryComponent>& components,
                                       const QString& linkHost, quint16 linkPort,
                                       const OfferCounter& offerCounter)
    : dir(QDir(repositoryDir).absolutePath()), list(components), linkHost(linkHost),
      linkPort(linkPort), loadedMs(QDateTime::currentMSecsSinceEpoch())
{
    entries.reserve(size_t(list.size()));
    for (const RepositoryComponent& c : list) {
        Entry e;
        e.component = &c;
        e.version = c.version.toStdString();
        appendElement(&e.offer, "version", c.version);
        appendElement(&e.offer, "description", c.description);
        appendElement(&e.offer, "copyrights", c.copyrights);
        appendElement(&e.offer, "author", c.author);
        appendElement(&e.offer, "webpage", c.webpage);
        appendElement(&e.offer, "email", c.email);
        appendElement(&e.offer, "changelog", c.changelog);
        appendElement(&e.offer, "link", linkFor(c));
        appendElement(&e.offer, "critical",
                      c.critical ? QStringLiteral("true") : QStringLiteral("false"));
        appendElement(&e.offer, "timestamp", QString::number(c.timestamp));
        // Only a staged release says so: a whole one reads as it always did. Updaters that
        // know the child draw against it; older ones ignore a child they do not know.
        if (c.rollout < 100) {
            appendElement(&e.offer, "rollout", QString::number(c.rollout));
        }
        // A share of 0 is the brake: it must stop older updaters too, which would install
        // whatever is offered, so nothing is offered. A critical update goes out regardless.
        e.stopped = c.rollout == 0 && !c.critical;
        if (offerCounter) {
            e.offered = offerCounter(c);
        }
        // The repository refuses a component described twice, so the first one is the one.
        byKey.emplace(keyOf(c.project.toStdString(), c.name.toStdString(), c.type.toStdString()),
                      entries.size());
        entries.push_back(std::move(e));
    }
}

std::string RepositorySnapshot::keyOf(const std::string& project, const std::string& name,
                                      const std::string& type)
{
    // Zero bytes cannot occur in the values, so the key is unambiguous.
    std::string key;
    key.reserve(project.size() + name.size() + type.size() + 2);
    key += project;
    key += '\0';
    key += name;
    key += '\0';
    key += type;
    return key;
}

void RepositorySnapshot::answer(const std::vector<CheckQueryComponent>& queried, std::string* out,
                                Counts* counts, std::string* summary) const
{
    Counts local;
    out->clear();
    *out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n";
    for (const CheckQueryComponent& q : queried) {
        *out += "    <request";
        appendAttribute(out, "project", q.project);
        appendAttribute(out, "name", q.name);
        appendAttribute(out, "type", q.type);
        *out += ">\n";
        if (summary != nullptr) {
            *summary += ' ';
            appendLogValue(summary, q.project);
            *summary += '/';
            appendLogValue(summary, q.name);
            *summary += '/';
            appendLogValue(summary, q.type);
            *summary += ' ';
            appendLogValue(summary, q.version);
            *summary += '>';
        }
        const auto found = byKey.find(keyOf(q.project, q.name, q.type));
        if (found == byKey.end()) {
            *out += "        <noSuchComponent/>\n";
            ++local.unknown;
            if (summary != nullptr) {
                *summary += "unknown";
            }
        } else {
            const Entry& e = entries[found->second];
            const bool current = q.version == e.version ||
                                 Repository::compareVersions(QString::fromStdString(q.version),
                                                             e.component->version) >= 0;
            if (current) {
                *out += "        <latest/>\n";
                ++local.latest;
                if (summary != nullptr) {
                    *summary += "latest";
                }
            } else if (e.stopped) {
                *out += "        <noSuchUpdate/>\n";
                ++local.stopped;
                if (summary != nullptr) {
                    *summary += "stopped";
                }
            } else {
                *out += e.offer;
                ++local.updates;
                if (summary != nullptr) {
                    appendLogValue(summary, e.version);
                }
                if (e.offered != nullptr) {
                    e.offered->fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        *out += "    </request>\n";
    }
    *out += "</updates>\n";
    if (counts != nullptr) {
        *counts = local;
    }
}

QString RepositorySnapshot::linkFor(const RepositoryComponent& component) const
{
    QString host = linkHost.isEmpty() ? QStringLiteral("127.0.0.1") : linkHost;
    if (host.contains(QLatin1Char(':'))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    return QStringLiteral("http://%1:%2/%3")
        .arg(host)
        .arg(linkPort)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(component.package, "/")));
}

QString RepositorySnapshot::fileForTarget(const QByteArray& target) const
{
    QByteArray path = target;
    const int cut = path.indexOf('?');
    if (cut >= 0) {
        path.truncate(cut);
    }
    if (!path.startsWith('/')) {
        return QString();
    }
    const QString decoded = QUrl::fromPercentEncoding(path);
    const QStringList segments = decoded.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || segments.contains(QLatin1String("..")) ||
        segments.contains(QLatin1String(".")) || decoded.contains(QChar(0))) {
        return QString();
    }
    // Only the package files the descriptions name, and beside each the publisher's signature,
    // entry index (with its signature) and patch file, are served; nothing else of the
    // directory.
    const QString relative = segments.join(QLatin1Char('/'));
    for (const RepositoryComponent& c : list) {
        if (c.package == relative || c.package + QStringLiteral(".minisig") == relative ||
            c.package + QStringLiteral(".index") == relative ||
            c.package + QStringLiteral(".index.minisig") == relative ||
            c.package + QStringLiteral(".patch") == relative) {
            const QString file = QDir(dir).filePath(relative);
            return QFileInfo(file).isFile() ? file : QString();
        }
    }
    return QString();
}

void SnapshotHolder::publish(SnapshotPointer next)
{
    SnapshotPointer previous;
    {
        std::lock_guard<std::mutex> guard(lock);
        previous = std::move(snapshot);
        snapshot = std::move(next);
        published.fetch_add(1, std::memory_order_release);
    }
    // previous is released outside the lock; the workers still holding it release it later.
}

SnapshotPointer SnapshotHolder::current() const
{
    std::lock_guard<std::mutex> guard(lock);
    return snapshot;
}
