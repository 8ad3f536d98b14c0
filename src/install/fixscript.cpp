#include "fixscript.h"

#include <QCoreApplication>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

namespace FixScript {

bool run(const QString& appDir, int timeoutMs, QString* problem)
{
    // The script and its directory go to the shell as separate arguments, so blanks or shell
    // characters in the installation path can neither split nor inject anything.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProgram(QStringLiteral("sh"));
    process.setArguments({appDir + QStringLiteral("/fix.sh"), appDir});
    // A group of its own, so that a script that hangs can be ended together with whatever it
    // started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs)) {
        *problem = QCoreApplication::translate("translation",
                                               "The fix script %1 could not be started: %2", "nc")
                       .arg(appDir + QStringLiteral("/fix.sh"), process.errorString());
        return false;
    }
    if (!process.waitForFinished(timeoutMs)) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
        *problem = QCoreApplication::translate(
                       "translation",
                       "The fix script %1 did not end within %2 seconds and was stopped.", "nc")
                       .arg(appDir + QStringLiteral("/fix.sh"))
                       .arg(timeoutMs / 1000.0);
        return false;
    }
    return true;
}

} // namespace FixScript
