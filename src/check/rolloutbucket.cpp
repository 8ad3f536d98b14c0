#include "rolloutbucket.h"

#include "durablefs.h"
#include "runhistory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sys/stat.h>

namespace {

const QByteArray header = QByteArrayLiteral("velk-rollout-bucket 1\n");

QString canonical(const QString& dir)
{
    const QString resolved = QFileInfo(dir).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QDir(dir).absolutePath()) : resolved;
}

QByteArray render(int bucket, const QString& installation)
{
    return header + "bucket " + QByteArray::number(bucket) + "\ninstallation " +
           installation.toUtf8() + '\n';
}

} // namespace

bool RolloutBucket::admits(int bucket, int share, bool critical)
{
    if (critical || share >= 100) {
        return true;
    }
    if (share <= 0 || bucket < 0) {
        return false;
    }
    return bucket < share * (buckets / 100);
}

RolloutBucket::RolloutBucket(const QString& stateDir, const QString& installDir)
    : stateDir(stateDir), installation(canonical(installDir))
{
    if (!stateDir.isEmpty()) {
        const QByteArray key =
            QCryptographicHash::hash(installation.toUtf8(), QCryptographicHash::Sha256).toHex();
        path = stateDir + QStringLiteral("/rollout/") + QString::fromLatin1(key.left(32));
    }
}

int RolloutBucket::bucket(QString* error) const
{
    if (path.isEmpty()) {
        *error = QStringLiteral("no state directory (neither XDG_STATE_HOME nor HOME is an "
                                "absolute path)");
        return -1;
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.read(4096);
        // Only a whole record for this very installation counts; anything else is drawn anew.
        const QList<QByteArray> lines = text.mid(header.size()).split('\n');
        if (text.startsWith(header) && lines.size() == 3 && lines[0].startsWith("bucket ") &&
            lines[2].isEmpty() && lines[1] == "installation " + installation.toUtf8()) {
            const QByteArray number = lines[0].mid(7);
            bool ok = false;
            const int value = number.toInt(&ok);
            if (ok && value >= 0 && value < buckets && number == QByteArray::number(value)) {
                return value;
            }
        }
        qWarning("%s is damaged; a new rollout bucket is drawn", qPrintable(path));
    } else if (file.exists()) {
        *error = QStringLiteral("%1 cannot be read (%2)").arg(path, file.errorString());
        return -1;
    }
    const int drawn = int(QRandomGenerator::system()->bounded(quint32(buckets)));
    return store(drawn, error) ? drawn : -1;
}

bool RolloutBucket::store(int bucket, QString* error) const
{
    const QString dir = QFileInfo(path).absolutePath();
    if (path.isEmpty() || !RunHistory::makePrivateDirectory(stateDir, error) ||
        !RunHistory::makePrivateDirectory(dir, error)) {
        return false;
    }
    int code = 0;
    if (!DurableFs::replaceFile(path, render(bucket, installation), S_IRUSR | S_IWUSR, &code)) {
        *error = QStringLiteral("%1 cannot be written (%2)").arg(path, DurableFs::errorText(code));
        return false;
    }
    return true;
}
