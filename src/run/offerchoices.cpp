/*
 * Keeps the user's skip and "later" choices for one installation in a line-based text file and
 * tells whether an offered update is held back by them. load reads the file and rejects it whole
 * unless the header, the installation line and the final line break all match; holds checks one
 * update against loaded choices. skip, postpone and skipVersion all go through add, which reloads
 * the file, drops older choices for the same components and stores the merged list through
 * InstallationState::write. The installation path is made canonical once in the constructor,
 * written into the file and checked on every load.
 */
#include "offerchoices.h"

#include "installationstate.h"
#include "update.h"
#include "versionorder.h"

#include <QFile>
#include <QUrl>

namespace {

const QByteArray header = QByteArrayLiteral("velk-offer-choices 1");

QByteArray encode(const QByteArray& field)
{
    // An empty field is written as a lone "%" so it still fills one space-separated field;
    // percent-encoding turns spaces and '%' into escapes, so a non-empty value never encodes to a
    // bare "%".
    return field.isEmpty() ? QByteArrayLiteral("%") : QUrl::toPercentEncoding(QString::fromUtf8(field));
}

QByteArray decode(const QByteArray& field)
{
    return field == "%" ? QByteArray() : QByteArray::fromPercentEncoding(field);
}

bool sameComponent(const OfferChoices::Choice& a, const OfferChoices::Choice& b)
{
    return a.project == b.project && a.name == b.name && a.type == b.type;
}

OfferChoices::Choice choiceOf(const Update& update)
{
    return {QByteArray::fromStdString(update.getProject()),
            QByteArray::fromStdString(update.getName()),
            QByteArray::fromStdString(update.getType()),
            QByteArray::fromStdString(update.getVersion()), QDateTime()};
}

QVector<OfferChoices::Choice> choicesOf(const QVector<Update*>& offered, const QDateTime& until)
{
    // Critical offers are left out here, so skip and postpone never record them; every kept choice
    // gets the same until.
    QVector<OfferChoices::Choice> result;
    for (const Update* update : offered) {
        if (!update->isCritical()) {
            OfferChoices::Choice choice = choiceOf(*update);
            choice.until = until;
            result.append(choice);
        }
    }
    return result;
}

} // namespace

OfferChoices::OfferChoices(const QString& stateDir, const QString& installDir)
    : stateDir(stateDir), installation(InstallationState::canonical(installDir)),
      path(InstallationState::fileFor(stateDir, QStringLiteral("choices"), installation))
{
}

QVector<OfferChoices::Choice> OfferChoices::load() const
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Only the first MiB is read; a longer file is then read as damaged unless the cut falls just
    // after a line break.
    const QList<QByteArray> lines = file.read(1024 * 1024).split('\n');
    // Text ending in '\n' splits into a last empty element, so a non-empty last element means a
    // cut last line. Three elements at least: header, installation line, and that empty tail.
    if (lines.size() < 3 || lines.at(0) != header ||
        lines.at(1) != "installation " + installation.toUtf8() || !lines.last().isEmpty()) {
        qWarning("%s is damaged and is not used", qPrintable(path));
        return {};
    }
    QVector<Choice> choices;
    // Choice lines run from the third element up to, not including, the empty tail.
    for (qsizetype i = 2; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        Choice choice;
        // "skip P N T V" has five fields; "later P N T V seconds" has six.
        if (fields.size() == 5 && fields.at(0) == "skip") {
            // skipped for good
        } else if (fields.size() == 6 && fields.at(0) == "later") {
            bool ok = false;
            const qint64 seconds = fields.at(5).toLongLong(&ok);
            // A "later" line with an unreadable time is dropped, never turned into a skip.
            if (!ok) {
                continue;
            }
            choice.until = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        } else {
            continue; // a line of a later format: ignored, never taken for something else
        }
        choice.project = decode(fields.at(1));
        choice.name = decode(fields.at(2));
        choice.type = decode(fields.at(3));
        choice.version = decode(fields.at(4));
        choices.append(choice);
    }
    return choices;
}

bool OfferChoices::holds(const QVector<Choice>& choices, const Update& update,
                         bool postponedApply, const QDateTime& now)
{
    if (update.isCritical()) {
        return false;
    }
    const Choice offer = choiceOf(update);
    for (const Choice& choice : choices) {
        if (!sameComponent(choice, offer)) {
            continue;
        }
        if (!choice.until.isValid()) {
            // A skip covers the version skipped and anything older; versions without an order
            // only when they are the very one.
            int order = 0;
            // For example, a skip of 2.0 holds 1.9 and 2.0 when VersionOrder can order them, but
            // not 2.1. When compare fails, only the exact version matches.
            if (choice.version == offer.version ||
                (VersionOrder::compare(offer.version, choice.version, &order) && order <= 0)) {
                return true;
            }
        } else if (postponedApply && choice.version == offer.version && now < choice.until) {
            return true;
        }
    }
    return false;
}

bool OfferChoices::skip(const QVector<Update*>& offered, QString* error) const
{
    return add(choicesOf(offered, QDateTime()), error);
}

bool OfferChoices::postpone(const QVector<Update*>& offered, const QDateTime& now,
                            QString* error) const
{
    // For example, a choice made at 10:00 puts the offer off until 10:00 on the next day (86400
    // seconds).
    return add(choicesOf(offered, now.addSecs(laterSeconds)), error);
}

bool OfferChoices::skipVersion(const Choice& choice, QString* error) const
{
    Choice skipped = choice;
    skipped.until = QDateTime();
    return add({skipped}, error);
}

bool OfferChoices::add(const QVector<Choice>& more, QString* error) const
{
    if (path.isEmpty()) {
        *error = QStringLiteral("no state directory (neither XDG_STATE_HOME nor HOME is an "
                                "absolute path)");
        return false;
    }
    QVector<Choice> kept;
    // Choices are replaced by component, whatever the version: any earlier skip or "later" for a
    // component named in more is dropped.
    for (const Choice& old : load()) {
        bool replaced = false;
        for (const Choice& choice : more) {
            replaced = replaced || sameComponent(old, choice);
        }
        if (!replaced) {
            kept.append(old);
        }
    }
    // Kept choices come first and new ones after; several new choices for one component are all
    // stored.
    return store(kept + more, error);
}

bool OfferChoices::store(const QVector<Choice>& choices, QString* error) const
{
    // Times are stored as whole seconds since the epoch, so milliseconds are lost.
    QByteArray text = header + "\ninstallation " + installation.toUtf8() + '\n';
    for (const Choice& choice : choices) {
        const QByteArray fields = encode(choice.project) + ' ' + encode(choice.name) + ' ' +
                                  encode(choice.type) + ' ' + encode(choice.version);
        text += choice.until.isValid()
                    ? "later " + fields + ' ' + QByteArray::number(choice.until.toSecsSinceEpoch())
                    : "skip " + fields;
        text += '\n';
    }
    return InstallationState::write(stateDir, path, text, error);
}

bool OfferChoices::clear(QString* error) const
{
    // No path or no file counts as already cleared.
    if (path.isEmpty() || !QFile::exists(path)) {
        return true;
    }
    QFile file(path);
    if (!file.remove()) {
        *error = QStringLiteral("%1 cannot be removed (%2)").arg(path, file.errorString());
        return false;
    }
    return true;
}
