#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

class Update;

// What the user said about offers of this installation: versions skipped ("not this one",
// until a newer version comes) and offers put off for a day ("remind me later", which only
// runs nobody started by hand honour). Kept beside the rollout bucket in the user's state
// directory, one owner-only file per installation, so that they survive its updates. Critical
// updates are never held back by either.
class OfferChoices
{
public:
    // How long "remind me later" keeps an offer from quiet and headless runs.
    static constexpr qint64 laterSeconds = 24 * 60 * 60;

    struct Choice
    {
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QByteArray version;
        QDateTime until; // invalid: skipped for good; otherwise put off until then
    };

    OfferChoices(const QString& stateDir, const QString& installDir);

    // The choices recorded for the installation; empty when there are none. A damaged record
    // counts as none (it only ever holds offers back).
    QVector<Choice> load() const;

    // Whether update is held back by a choice: a skip of its version or a newer one of the
    // same component, or (with postponedApply) a "later" for that very version that has not
    // run out at now. Never for a critical update.
    static bool holds(const QVector<Choice>& choices, const Update& update, bool postponedApply,
                      const QDateTime& now);

    // Records the offered versions as skipped, or put off until now + laterSeconds, replacing
    // earlier choices about the same components. Critical offers are left out. False with the
    // path and the cause in error.
    bool skip(const QVector<Update*>& offered, QString* error) const;
    bool postpone(const QVector<Update*>& offered, const QDateTime& now, QString* error) const;
    // Records one version of a component as skipped (an update that was undone).
    bool skipVersion(const Choice& choice, QString* error) const;

    // Forgets every choice of the installation. False with the path and the cause in error.
    bool clear(QString* error) const;

    QString file() const { return path; }

private:
    bool store(const QVector<Choice>& choices, QString* error) const;
    bool add(const QVector<Choice>& more, QString* error) const;

    QString stateDir;
    QString installation; // canonical
    QString path;
};
