/*
 * Checks the Polish catalogue against the program's sources: every text the sources translate must
 * have a finished entry, and every finished translation must keep its source's placeholders and
 * its blanks at either end. initTestCase reads the catalogue, then runs lupdate twice into
 * temporary files and gathers both runs' texts in used. The two test functions then compare used
 * with the catalogue through lookUp, and check each finished catalogue entry with
 * translationFault.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// One message of a .ts file. Context and source identify it, and comment tells apart entries with
// the same source.
struct Message
{
    QString context;
    QString source;
    QString comment;
    QString translation;
    bool finished = false; // translated, and neither unfinished nor obsolete
};

// Names a message in failure reports: [context] "source", followed by the disambiguation in
// parentheses when there is one.
QString describe(const Message& m)
{
    return QStringLiteral("[%1] \"%2\"%3")
        .arg(m.context, m.source,
             m.comment.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m.comment));
}

// Streams the .ts file and appends a Message only when a translation element arrives, so a message
// without one is never appended. It returns false with error set if the file cannot be opened, a
// message has two sources, or the XML is malformed; messages appended before the error stay in the
// list.
bool readTs(const QString& path, QList<Message>* messages, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        const QStringView name = xml.name();
        if (name == QLatin1String("context")) {
            context.clear();
        } else if (name == QLatin1String("name") && context.isEmpty()) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            current = Message();
            current.context = context;
        } else if (name == QLatin1String("source")) {
            // lrelease keeps one text a message; a second one (two entries run together) would
            // be lost from the compiled catalogue though it reads fine here.
            if (!current.source.isNull()) {
                *error = QStringLiteral("%1: a message with a second source text at line %2")
                             .arg(path)
                             .arg(xml.lineNumber());
                return false;
            }
            current.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            current.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            const QString type = xml.attributes().value(QLatin1String("type")).toString();
            current.translation = xml.readElementText();
            // Any type attribute makes the entry unfinished, whatever its value, and so does an
            // empty translation.
            current.finished = type.isEmpty() && !current.translation.isEmpty();
            messages->append(current);
        }
    }
    if (xml.hasError()) {
        *error =
            QStringLiteral("%1: %2 at line %3").arg(path, xml.errorString()).arg(xml.lineNumber());
        return false;
    }
    return true;
}

// The "%1"-style markers of a text, sorted; a translation must use the same ones.
QStringList placeholders(const QString& text)
{
    // %L1 and %1 both count as "%1" once the L is removed. For "%2 of %1" the result is ["%1",
    // "%2"]; sorting lets a translation reorder the markers.
    static const QRegularExpression marker(QStringLiteral("%L?\\d+"));
    QStringList found;
    auto it = marker.globalMatch(text);
    while (it.hasNext()) {
        found << it.next().captured().remove(QLatin1Char('L'));
    }
    found.sort();
    return found;
}

QString leadingBlanks(const QString& text)
{
    int n = 0;
    // An all-blank text is counted whole both as leading and as trailing blanks.
    while (n < text.size() && text.at(n).isSpace()) {
        ++n;
    }
    return text.left(n);
}

QString trailingBlanks(const QString& text)
{
    int n = 0;
    while (n < text.size() && text.at(text.size() - 1 - n).isSpace()) {
        ++n;
    }
    return text.right(n);
}

// Problems of one translation against its source, empty when it is sound.
QString translationFault(const Message& m)
{
    // Only the first fault found is reported for each message.
    if (placeholders(m.source) != placeholders(m.translation)) {
        return QStringLiteral("its placeholders differ from the source's");
    }
    // A lost trailing blank glues whatever the program appends onto the text.
    if (leadingBlanks(m.source) != leadingBlanks(m.translation) ||
        trailingBlanks(m.source) != trailingBlanks(m.translation)) {
        return QStringLiteral("its blanks at the start or end differ from the source's");
    }
    return QString();
}

} // namespace

class TestCatalogue : public QObject
{
    Q_OBJECT

private:
    QList<Message> catalogue;
    QList<Message> used;

    // Runs lupdate on the program's sources into a new catalogue and reads what it found.
    bool extract(const QStringList& extraArguments, const QString& tsName, QList<Message>* messages)
    {
        // The directory and the catalogue written into it are removed when the function returns.
        QTemporaryDir dir;
        if (!dir.isValid()) {
            qWarning("no temporary directory: %s", qPrintable(dir.errorString()));
            return false;
        }
        const QString ts = dir.filePath(tsName);
        const QString root = QStringLiteral(VELK_SOURCE_DIR);
        QProcess lupdate;
        // Merged output gives the failure warning lupdate's messages from both channels.
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        lupdate.start(QStringLiteral(VELK_LUPDATE),
                      QStringList{QStringLiteral("-silent"), QStringLiteral("-locations"),
                                  QStringLiteral("none")} +
                          extraArguments +
                          QStringList{root + QStringLiteral("/src"), root + QStringLiteral("/res"),
                                      QStringLiteral("-ts"), ts});
        // Waits at most two minutes; a timeout, a crash or a nonzero exit code makes the
        // extraction fail.
        if (!lupdate.waitForFinished(120000) || lupdate.exitStatus() != QProcess::NormalExit ||
            lupdate.exitCode() != 0) {
            qWarning("lupdate failed: %s %s", qPrintable(lupdate.errorString()),
                     lupdate.readAll().constData());
            return false;
        }
        QString error;
        if (!readTs(ts, messages, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

    // The entry the toolkit would use for m: its own, or the one without disambiguation.
    const Message* lookUp(const Message& m) const
    {
        const Message* plain = nullptr;
        for (const Message& entry : catalogue) {
            if (!entry.finished || entry.context != m.context || entry.source != m.source) {
                continue;
            }
            // An entry with the same disambiguation is returned at once. Otherwise the last
            // finished entry without a comment is the fallback, and unfinished entries never
            // match.
            if (entry.comment == m.comment) {
                return &entry;
            }
            if (entry.comment.isEmpty()) {
                plain = &entry;
            }
        }
        return plain;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(
            readTs(QStringLiteral(VELK_SOURCE_DIR "/languages/velk_pl_PL.ts"), &catalogue, &error),
            qPrintable(error));

        // Texts through translate(), the NOOP markers and the forms, with their contexts.
        QVERIFY(extract({QStringLiteral("-extensions"), QStringLiteral("cpp,h,ui")},
                        QStringLiteral("direct.ts"), &used));
        // The engine's helper translated(source, disambiguation) translates under
        // "translation"; lupdate sees it only as a spelling of tr(), under the class name.
        QList<Message> helper;
        // The other translation calls are aliased to a name that never occurs, so this run finds
        // only calls of translated.
        QVERIFY(extract({QStringLiteral("-extensions"), QStringLiteral("cpp,h"),
                         QStringLiteral("-tr-function-alias"),
                         QStringLiteral("tr=translated,translate=velkNoSuchCall,"
                                        "QT_TRANSLATE_NOOP=velkNoSuchCall,"
                                        "QT_TRANSLATE_NOOP3=velkNoSuchCall,"
                                        "QT_TR_NOOP=velkNoSuchCall")},
                        QStringLiteral("helper.ts"), &helper));
        // m is a copy, so setting its context leaves helper unchanged.
        for (Message m : helper) {
            m.context = QStringLiteral("translation");
            used.append(m);
        }
        // Without this check, lupdate finding nothing (for example in a wrong source directory)
        // would let everyTextIsTranslated pass with nothing to check.
        QVERIFY2(used.size() > 20, "lupdate found almost no texts in the sources");
    }

    void everyTextIsTranslated()
    {
        QStringList missing;
        for (const Message& m : used) {
            if (lookUp(m) == nullptr) {
                missing << describe(m);
            }
        }
        // The same text can be found at several places or by both runs, and is listed only once.
        missing.removeDuplicates();
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("not translated in languages/velk_pl_PL.ts:\n") +
                            missing.join(QLatin1Char('\n'))));
    }

    void translationsFitTheirSources()
    {
        QStringList faults;
        for (const Message& m : catalogue) {
            // Unfinished entries are skipped because lookUp never returns them either.
            if (!m.finished) {
                continue;
            }
            const QString fault = translationFault(m);
            if (!fault.isEmpty()) {
                faults << describe(m) + QStringLiteral(": ") + fault;
            }
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }
};

// Runs without a GUI: the test only reads files and starts lupdate.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
