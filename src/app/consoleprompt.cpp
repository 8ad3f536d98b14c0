/*
 * Turns the updater's prompts into single text lines handed to a sink, which by default writes
 * them to standard error. Questions are logged together with their forced answer, and nothing is
 * read from the terminal.
 */
#include "consoleprompt.h"

#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

ConsolePrompt::ConsolePrompt(LineSink sink) : sink(std::move(sink)) {}

void ConsolePrompt::showMessage(Kind kind, const QString& title, const QString& text)
{
    // Kinds map to the labels info, warning and error, giving lines such as "error: Update:
    // Download failed".
    const char* label = "info";
    switch (kind) {
    case Kind::Information:
        label = "info";
        break;
    case Kind::Warning:
        label = "warning";
        break;
    case Kind::Critical:
        label = "error";
        break;
    }
    sink(QStringLiteral("%1: %2: %3").arg(QLatin1String(label), oneLine(title), oneLine(text)));
}

bool ConsolePrompt::askRetry(const QString& title, const QString& text)
{
    // The question is logged with its answer, and the answer is always Abort.
    sink(QStringLiteral("question: %1: %2 [Abort/Retry] -> Abort")
             .arg(oneLine(title), oneLine(text)));
    return false;
}

ConsolePrompt::LineSink ConsolePrompt::standardError()
{
    return [](const QString& line) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        // Flushing each line keeps the log current even when stderr goes to a file.
        std::fflush(stderr);
    };
}

QString ConsolePrompt::oneLine(const QString& text)
{
    // Static so it is compiled once; it also takes the blanks around each break, so "a \n\n b"
    // becomes "a / b".
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    QString line = text.trimmed();
    // A run's report is thousands of lines without a break; they need no expression.
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) {
        line.replace(breaks, QStringLiteral(" / "));
    }
    // Texts can come from the update server; no escape sequence reaches the terminal.
    for (QChar& c : line) {
        // Tabs and other control characters left after the break replacement become "?".
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char('?');
        }
    }
    return line;
}
