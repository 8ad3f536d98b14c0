#include "workdirowner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With
// the pid it names one process for good.
QByteArray startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) {
        return QByteArray();
    }
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

bool isAlive(qint64 pid, const QByteArray& started)
{
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
        return false;
    }
    const QByteArray now = startTime(pid);
    return now.isEmpty() || now == started;
}

} // namespace

namespace WorkDirOwner {

QString templateFor(const QString& parent, const QString& prefix)
{
    const qint64 pid = ::getpid();
    return QStringLiteral("%1/%2-%3-%4-XXXXXX")
        .arg(parent, prefix)
        .arg(pid)
        .arg(QString::fromLatin1(startTime(pid)));
}

void removeAbandoned(const QString& parent, const QString& prefix)
{
    const QFileInfoList dirs = QDir(parent).entryInfoList(
        {prefix + QStringLiteral("-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& dir : dirs) {
        const QStringList fields = dir.fileName().mid(prefix.size() + 1).split(QLatin1Char('-'));
        bool number = false;
        const qint64 pid = fields.value(0).toLongLong(&number);
        if (fields.size() != 3 || !number || fields.at(1).isEmpty()) {
            continue;
        }
        struct stat st;
        if (::lstat(QFile::encodeName(dir.absoluteFilePath()).constData(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            isAlive(pid, fields.at(1).toLatin1())) {
            continue;
        }
        // Links inside are removed as links, never followed.
        QDir(dir.absoluteFilePath()).removeRecursively();
    }
}

} // namespace WorkDirOwner
