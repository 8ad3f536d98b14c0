/*
 * Keeps each installation's rollout bucket, a random number below buckets, in a state file of its
 * own and decides from it whether a staged release applies. bucket() reads the file and returns
 * the stored value only when the record is whole and names this installation. A missing or damaged
 * file gets a fresh draw, which is stored through InstallationState. A file that exists but cannot
 * be read gives -1 instead, so it is not overwritten.
 */
#include "rolloutbucket.h"

#include "installationstate.h"

#include <QFile>
#include <QRandomGenerator>

namespace {

const QByteArray header = QByteArrayLiteral("velk-rollout-bucket 1\n");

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
    // A bucket of -1, one that could not be kept, is admitted only by a critical update or a share
    // of 100.
    if (share <= 0 || bucket < 0) {
        return false;
    }
    // The share becomes a bucket bound: a share of 25 gives 25 * 100 = 2500, admitting buckets 0
    // to 2499.
    return bucket < share * (buckets / 100);
}

RolloutBucket::RolloutBucket(const QString& stateDir, const QString& installDir)
    : stateDir(stateDir), installation(InstallationState::canonical(installDir)),
      path(InstallationState::fileFor(stateDir, QStringLiteral("rollout"), installation))
{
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
            // Comparing with the rendered value refuses leading zeros, signs and spaces that toInt
            // would accept.
            if (ok && value >= 0 && value < buckets && number == QByteArray::number(value)) {
                return value;
            }
        }
        qWarning("%s is damaged; a new rollout bucket is drawn", qPrintable(path));
    } else if (file.exists()) {
        *error = QStringLiteral("%1 cannot be read (%2)").arg(path, file.errorString());
        return -1;
    }
    // bounded() yields 0 to buckets - 1, the same range the check above accepts.
    const int drawn = int(QRandomGenerator::system()->bounded(quint32(buckets)));
    return store(drawn, error) ? drawn : -1;
}

bool RolloutBucket::store(int bucket, QString* error) const
{
    return InstallationState::write(stateDir, path, render(bucket, installation), error);
}
