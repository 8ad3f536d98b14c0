#include "velkupdaterengine.h"

#include "recordtext.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

const char* const installFailedLine =
    QT_TRANSLATE_NOOP("translation", "An error occurred while installing updates");

} // namespace

void VelkUpdaterEngine::installUpdates()
{
    const int n = updates.count();
    // Every package object lives until the run ends: only the object whose install made the
    // backups can put them back.
    std::vector<std::unique_ptr<VelkUpdatePackage>> packages;
    packages.reserve(static_cast<size_t>(n));

    for (int i = 0; i < n; ++i) {
        packages.push_back(std::make_unique<VelkUpdatePackage>(updates.at(i), env));
        VelkUpdatePackage& package = *packages.back();
        const QString name = RecordText::utf8(updates.at(i)->getName());

        emit installFile(name);
        log += translated("Installing package %1:",
                          "status information about currently installed package")
                   .arg(name) +
               QLatin1Char('\n');

        QString errorText;
        QStringList fileList;
        // A package that its set-up refused has already told the user why; installing it
        // would write files with no permissions into a directory nobody chose.
        const bool installed =
            !package.isRefused() && package.install(workDir, errorText, fileList);
        if (!installed) {
            failInstall(packages, name, errorText);
            return;
        }

        fileList.sort(Qt::CaseSensitive);
        log += fileList.join(QLatin1Char('\n'));
        log += QLatin1String("\n\n");
        emit installProgress(100 * (i + 1) / n);
    }

    installSucceeded = true;
    runFixScript();
    emit installFinished();
    removeDir(workDir);
}

void VelkUpdaterEngine::failInstall(std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                                    const QString& name, const QString& errorText)
{
    QString message = translated("Failed installing package ", "nc") + name;
    if (!errorText.isEmpty()) {
        message += QLatin1Char('\n') + errorText;
    }
    const bool retry =
        env.prompt != nullptr && env.prompt->askRetry(translated("Update", "nc"), message);

    emit installFile(
        translated("Rollback update", "restoring application to state before installing update"));
    emit installProgress(0);

    // Newest first: when two packages touched the same file, the older package's backup holds
    // the original and has to be put back last.
    const int n = updates.count();
    const int made = int(packages.size());
    for (int step = 0; step < n; ++step) {
        const int j = n - 1 - step;
        if (j < made && !packages.at(size_t(j))->unwind(workDir)) {
            rollbackFailed = true;
            env.message(
                UserPrompt::Kind::Critical, translated("Update", "nc"),
                translated("An error occurred while rolling back update progress. Software may "
                           "not work properly. Try reinstalling whole application",
                           "nc"));
        }
        emit installProgress(100 * (step + 1) / n);
    }
    // Asked for once the rollback is over: quitting ends every further box at once, and
    // each failed package must still be reported.
    if (rollbackFailed) {
        env.requestQuit();
    }

    log = translated(installFailedLine, "nc");
    emit installFinished();
    removeDir(workDir);

    if (retry) {
        if (env.startDetached) {
            env.startDetached(env.applicationFilePath, env.arguments);
        }
        env.requestQuit();
    }
}

bool VelkUpdaterEngine::runFixScript()
{
    const QString appDir = env.applicationDirPath;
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
    if (!process.waitForStarted(limits.fixScriptMs)) {
        const QString line = translated("The fix script %1 could not be started: %2", "nc")
                                 .arg(appDir + QStringLiteral("/fix.sh"), process.errorString());
        log += line + QLatin1Char('\n');
        qWarning("%s", qPrintable(line));
        return false;
    }
    if (!process.waitForFinished(limits.fixScriptMs)) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
        const QString line =
            translated("The fix script %1 did not end within %2 seconds and was stopped.", "nc")
                .arg(appDir + QStringLiteral("/fix.sh"))
                .arg(limits.fixScriptMs / 1000.0);
        log += line + QLatin1Char('\n');
        qWarning("%s", qPrintable(line));
        return false;
    }
    return true;
}

void removeDir(const QString& path)
{
    // An empty path would name the current directory.
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo top(QDir::cleanPath(path));
    if (top.isSymLink() || !top.isDir()) {
        return;
    }
    const QDir dir(top.absoluteFilePath());
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link is removed as a link, whatever it points to: following it could empty a
        // directory outside the tree.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
        } else {
            removeDir(entry.absoluteFilePath());
        }
    }
}
