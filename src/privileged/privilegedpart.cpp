/*
 * Runs the updater's privileged mode as root through pkexec and turns the lines it writes on its
 * standard output into an Outcome and texts for the user. run and undo set the undoing flag, build
 * the command line with arguments and hand it to exchange. exchange reads the output as it comes
 * and passes each complete line to readLine, which fills the shared fields (greeted, refusal,
 * outcomeWord, messages, taken, reportText, failureText) and calls onFile and onProgress. Once the
 * process has ended, exchange judges those fields in a fixed order: greeting first, then refusal,
 * then the outcome word.
 */
#include "privilegedpart.h"

#include "outsidetext.h"
#include "polkitauthority.h"
#include "privilegedprotocol.h"

#include <QCoreApplication>
#include <QProcess>

namespace {

// pkexec ends with 126 when the dialog was dismissed and with 127 when authorization was
// refused or could not be asked for at all; which of the last two it was, only the authority
// can tell. Empty for any other status.
QString notAuthorizedText(int pkexecStatus)
{
    // Status 126 means the dialog was dismissed, so it is reported as a cancellation whatever the
    // authority would say.
    if (pkexecStatus == 126) {
        return QCoreApplication::translate(
            "translation",
            "The administrator's password dialog was cancelled, so Velk was not updated.", "nc");
    }
    // An empty text tells exchange that this is not an authorization problem, so it reports Broken
    // instead.
    if (pkexecStatus != 127) {
        return QString();
    }
    QString cause;
    // When the authority answers, 127 is read as a refused password or right. Otherwise the
    // authority could not be asked, and its cause, passed through OutsideText::line, goes into the
    // unavailable text.
    return PolkitAuthority::answers(&cause)
               ? QCoreApplication::translate(
                     "translation",
                     "The administrator's password was refused (or this user may not update Velk "
                     "for all users), so Velk was not updated.",
                     "nc")
               : PolkitAuthority::unavailableText(OutsideText::line(cause));
}

} // namespace

QStringList PrivilegedPart::arguments(const QString& updater, const QString& installationDir,
                                      const RunPackages& packages)
{
    // The updater's path comes first because the whole list becomes pkexec's arguments. The option
    // must follow it directly so that the privileged mode recognizes itself.
    QStringList list{updater, QStringLiteral("-privileged-install"), QStringLiteral("-root"),
                     installationDir};
    for (const RunPackage& package : packages) {
        const PackageIdentity& id = package.identity;
        // Each package is seven values after -package, in the order the privileged parser reads
        // them: archive, signature, project, name, type, version, SHA-256.
        list << QStringLiteral("-package") << package.archivePath << signatureFileOf(package)
             << QString::fromUtf8(id.project) << QString::fromUtf8(id.name)
             << QString::fromUtf8(id.type) << QString::fromUtf8(id.version)
             << QString::fromLatin1(package.sha256);
    }
    return list;
}

QString PrivilegedPart::signatureFileOf(const RunPackage& package)
{
    // An archive a.pkg gives a.pkg.minisig, so the user side must have put the signature exactly
    // there.
    return package.archivePath + QStringLiteral(".minisig");
}

PrivilegedPart::Outcome PrivilegedPart::run(const QString& pkexec, const QString& updater,
                                            const QString& installationDir,
                                            const RunPackages& packages)
{
    // Set before exchange because the expected outcome word and the refusal text depend on it.
    undoing = false;
    return exchange(pkexec, arguments(updater, installationDir, packages));
}

PrivilegedPart::Outcome PrivilegedPart::undo(const QString& pkexec, const QString& updater,
                                             const QString& installationDir)
{
    undoing = true;
    // An empty package list leaves only the program, the option and -root DIR, and -undo-last
    // completes the second form.
    return exchange(pkexec, arguments(updater, installationDir, {}) << QStringLiteral("-undo-last"));
}

PrivilegedPart::Outcome PrivilegedPart::exchange(const QString& pkexec, const QStringList& arguments)
{
    QProcess process;
    // Its messages go to the terminal like the user part's; its answers come on its output.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // pkexec asks on the terminal when no desktop agent answers (a headless run).
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(pkexec);
    process.setArguments(arguments);
    // Only read: its input is forwarded from ours so that pkexec can ask for the password on the
    // terminal.
    process.start(QIODevice::ReadOnly);
    // A pkexec that cannot be started at all gives Broken, with Qt's reason in the text.
    if (!process.waitForStarted(-1)) {
        failureText =
            QCoreApplication::translate("translation",
                                        "The administrator's part of the update (%1) could not "
                                        "be started: %2",
                                        "nc")
                .arg(pkexec, process.errorString());
        return Outcome::Broken;
    }
    QByteArray pending;
    // The password prompt waits for the user, and the installation takes its time: no limit.
    while (process.state() != QProcess::NotRunning) {
        // false with the process still running means its output closed, so waiting for its end
        // keeps the loop from spinning.
        if (!process.waitForReadyRead(-1) && process.state() != QProcess::NotRunning) {
            // Its output is closed: nothing more to read, only its end to wait for.
            process.waitForFinished(-1);
        }
        pending += process.readAllStandardOutput();
        // Only complete lines are handled. A partial line stays in pending until its line feed
        // arrives: "progress 4" followed by "0\n" gives the one line "progress 40".
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            readLine(pending.left(end));
            pending.remove(0, end + 1);
        }
    }
    process.waitForFinished(-1);
    // What remains after the end can hold a last line without a line feed. The empty piece that
    // split leaves after a final line feed is dropped by the protocol parser.
    pending += process.readAllStandardOutput();
    for (const QByteArray& line : pending.split('\n')) {
        readLine(line);
    }

    // A crash gives -1, which is neither 126 nor 127, so it is never taken for an authorization
    // problem.
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // greeted is true only after a greeting with the right protocol version.
    if (!greeted) {
        // Before our first line, nothing ran as root.
        failureText = notAuthorizedText(status);
        if (!failureText.isEmpty()) {
            return Outcome::NotAuthorized;
        }
        failureText = QCoreApplication::translate(
                          "translation",
                          "The administrator's part of the update did not start (%1 ended with "
                          "status %2).",
                          "nc")
                          .arg(pkexec)
                          .arg(status);
        return Outcome::Broken;
    }
    // A refusal wins over any outcome line that may also have come.
    if (!refusal.isEmpty()) {
        failureText = (undoing ? QCoreApplication::translate(
                                     "translation",
                                     "The administrator's part of the update refused to undo "
                                     "the last update: %1",
                                     "nc")
                               : QCoreApplication::translate(
                                     "translation",
                                     "The administrator's part of the update refused to install: %1",
                                     "nc"))
                          .arg(refusal);
        return Outcome::Refused;
    }
    // The word must fit the mode: "undone" for an undo, "installed" otherwise. Any other word,
    // including the other mode's, falls through to Broken.
    if (outcomeWord == (undoing ? "undone" : "installed")) {
        if (!messages.isEmpty()) {
            reportText += messages.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        return Outcome::Installed;
    }
    // A stop is reported like a rollback, since the installation was put back as it was.
    if (outcomeWord == "rolled-back" || outcomeWord == "stopped") {
        return Outcome::RolledBack;
    }
    if (outcomeWord == "rollback-failed") {
        return Outcome::RollbackFailed;
    }
    // It ended without saying how: killed, or it crashed. Whatever it did is in its journal,
    // which its next run undoes.
    failureText = QCoreApplication::translate(
                      "translation",
                      "The administrator's part of the update ended without a result (status "
                      "%1); an interrupted installation is undone by its next run.",
                      "nc")
                      .arg(status);
    return Outcome::Broken;
}

void PrivilegedPart::readLine(const QByteArray& line)
{
    QByteArray keyword;
    QStringList fields;
    // The protocol parser refuses only an empty line.
    if (!PrivilegedProtocol::parse(line, &keyword, &fields)) {
        return;
    }
    const QString first = fields.value(0);
    // A greeting with another version leaves greeted false, so every later line is ignored and
    // exchange reports that nothing started.
    if (keyword == "velk-privileged") {
        greeted = first == QString::number(PrivilegedProtocol::version);
        return;
    }
    // Lines before the greeting may come from pkexec or something else and are ignored.
    if (!greeted) {
        return;
    }
    // Keywords not handled here, such as failed and end, are ignored. A refused line without a
    // field gives an empty refusal, which exchange does not count.
    if (keyword == "refused") {
        refusal = first;
    } else if (keyword == "file") {
        if (onFile) {
            onFile(first);
        }
    } else if (keyword == "progress") {
        bool ok = false;
        // Text that is not a number is dropped. Numbers are clamped, so 140 becomes 100 and -5
        // becomes 0.
        const int percent = first.toInt(&ok);
        if (ok && onProgress) {
            onProgress(qBound(0, percent, 100));
        }
    } else if (keyword == "component" && fields.size() == 5) {
        taken.append({fields.at(0).toUtf8(), fields.at(1).toUtf8(), fields.at(2).toUtf8(),
                      fields.at(3).toUtf8(), fields.at(4).toUtf8()});
    } else if (keyword == "message") {
        messages << first;
    } else if (keyword == "outcome") {
        outcomeWord = first.toLatin1();
    } else if (keyword == "report") {
        reportText = first;
    } else if (keyword == "failure") {
        failureText = first;
    }
}
