/*
 * Turns the client program's output into the bytes sent to the server, and the server's DOM into
 * Update records. extractQueryBlock and encodeQuery run in that order on the client's output;
 * readUpdates walks every request element and uses the small parsers and text helpers for each
 * field. The two number parsers never fail: unreadable text gives 0.
 */
#include "updatecheckparts.h"

#include "outsidetext.h"
#include "update.h"

#include <QCoreApplication>

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QStringDecoder>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

namespace UpdateCheck {

QByteArray extractQueryBlock(const QByteArray& clientOutput)
{
    static const QByteArray open = QByteArrayLiteral("<s>");
    static const QByteArray close = QByteArrayLiteral("</s>");
    const int begin = clientOutput.indexOf(open);
    const int end = clientOutput.lastIndexOf(close);
    // Example: "log\n<s>a</s>\n" gives "<s>a</s>". Output like "</s> <s>" has end 0 below begin 5
    // and yields nothing; the size term also rejects a close tag that overlaps the open one.
    if (begin < 0 || end < 0 || end < begin + open.size()) {
        return QByteArray();
    }
    return clientOutput.mid(begin, end + close.size() - begin);
}

QByteArray encodeQuery(const QByteArray& block)
{
    const int zero = block.indexOf('\0');
    const QByteArray text = zero < 0 ? block : block.left(zero);
    // The client writes its names as UTF-8; encoding them again would send "Å¼" for "ż".
    // Only a block that is not UTF-8 is taken as one byte a character.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(text);
    // Bytes C5 BC are valid UTF-8 and go unchanged; a lone E9 is not, so the whole block is read
    // as Latin-1 and that byte goes as C3 A9.
    return utf8.hasError() ? QString::fromLatin1(text).toUtf8() : text;
}

unsigned int parseTimestamp(const QString& text)
{
    // Leading zeros do not count towards the ten digits a 32-bit value may need.
    qsizetype first = 0;
    // The condition keeps the last character, so "000" becomes "0" (value 0) and "0007" becomes
    // "7". With at most ten digits, value stays below 10^10 and cannot overflow before the 32-bit
    // check: "4294967296" gives 0.
    while (first + 1 < text.size() && text.at(first) == QLatin1Char('0')) {
        ++first;
    }
    const QStringView digits = QStringView(text).mid(first);
    if (digits.isEmpty() || digits.size() > 10) {
        return 0;
    }
    quint64 value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return 0;
        }
        value = value * 10 + static_cast<quint64>(c.unicode() - '0');
    }
    return value > 0xFFFFFFFFull ? 0 : static_cast<unsigned int>(value);
}

int parseRollout(const QDomElement& request)
{
    const QDomElement child = request.firstChildElement(QStringLiteral("rollout"));
    if (child.isNull()) {
        return 100;
    }
    const QString text = child.text().trimmed();
    // Examples: "100" gives 100, " 050 " gives 50, "101" gives 0, "-5" and "1e2" give 0, and a
    // present but empty child gives 0 too.
    const bool digits = !text.isEmpty() && text.size() <= 3 &&
                        std::all_of(text.begin(), text.end(), [](QChar c) {
                            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
                        });
    const int share = digits ? text.toInt() : 0;
    return share <= 100 ? share : 0;
}

namespace {

// Records hold UTF-8; a zero character would cut the text short in every C consumer, so the
// text ends there already.
std::string toRecordText(const QString& text)
{
    // Without a zero, indexOf gives -1 and left(-1) keeps the whole string.
    const QByteArray utf8 = text.left(text.indexOf(QChar(0))).toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

std::string childText(const QDomElement& request, const QString& name)
{
    return toRecordText(request.firstChildElement(name).text());
}

std::string shownLine(const QDomElement& request, const QString& name)
{
    return toRecordText(OutsideText::line(request.firstChildElement(name).text()));
}

std::string shownLines(const QDomElement& request, const QString& name)
{
    return toRecordText(OutsideText::lines(request.firstChildElement(name).text()));
}

// The first of the values the run uses that holds a character no name, version or link has;
// empty when there is none.
QString unusableValue(const QDomElement& request)
{
    // The attributes are checked before the children, so when several values are unusable the
    // first in this order is named.
    for (const char* attribute : {"project", "name", "type"}) {
        if (!OutsideText::isPlain(request.attribute(QString::fromLatin1(attribute)))) {
            return QString::fromLatin1(attribute);
        }
    }
    for (const char* child : {"version", "link"}) {
        if (!OutsideText::isPlain(request.firstChildElement(QString::fromLatin1(child)).text())) {
            return QString::fromLatin1(child);
        }
    }
    return QString();
}

bool hasChild(const QDomElement& request, const char* name)
{
    return !request.firstChildElement(QString::fromLatin1(name)).isNull();
}

} // namespace

QVector<Update*> readUpdates(const QDomDocument& answer, QString* refused)
{
    QVector<Update*> result;
    // A component offered twice would be downloaded and installed twice; the first offer of
    // each component is the one kept.
    std::set<std::tuple<std::string, std::string, std::string>> offered;
    // Requests are found at any depth, in document order, so a nested one counts as well.
    const QDomNodeList requests = answer.elementsByTagName(QStringLiteral("request"));
    for (int i = 0; i < requests.count(); ++i) {
        const QDomElement request = requests.at(i).toElement();
        // A request with any of these children offers nothing and is skipped before its values are
        // checked.
        if (hasChild(request, "latest") || hasChild(request, "noSuchUpdate") ||
            hasChild(request, "noSuchComponent")) {
            continue;
        }
        const QString unusable = unusableValue(request);
        if (!unusable.isEmpty()) {
            if (refused != nullptr) {
                *refused =
                    QCoreApplication::translate(
                        "translation",
                        "the offer of %1 holds a control or bidirectional character in its %2",
                        "nc")
                        .arg(OutsideText::line(request.attribute(QStringLiteral("name"))),
                             unusable);
            }
            // One unusable value refuses the whole answer: the records built so far are deleted.
            qDeleteAll(result);
            return {};
        }
        std::string project = toRecordText(request.attribute(QStringLiteral("project")));
        std::string name = toRecordText(request.attribute(QStringLiteral("name")));
        std::string type = toRecordText(request.attribute(QStringLiteral("type")));
        // The key is compared after cutting at a zero character and is case-sensitive, so "a" and
        // "a" followed by a zero and more text count as the same component.
        if (!offered.emplace(project, name, type).second) {
            continue;
        }
        // Only the exact text "true" marks an update critical; "True" or " true" do not.
        const QString critical = request.firstChildElement(QStringLiteral("critical")).text();
        auto* update = new Update(
            project, name, type, childText(request, QStringLiteral("version")),
            shownLines(request, QStringLiteral("description")),
            shownLine(request, QStringLiteral("copyrights")),
            shownLine(request, QStringLiteral("author")),
            shownLine(request, QStringLiteral("webpage")),
            shownLine(request, QStringLiteral("email")),
            shownLines(request, QStringLiteral("changelog")),
            childText(request, QStringLiteral("link")), critical == QLatin1String("true"),
            parseTimestamp(request.firstChildElement(QStringLiteral("timestamp")).text()));
        update->setRollout(parseRollout(request));
        result.append(update);
    }
    return result;
}

} // namespace UpdateCheck
