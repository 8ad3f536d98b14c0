#pragma once

#include <QObject>
#include <QString>
#include <QVector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class Update;
class VelkUpdaterEngine;

// The first window of an interactive run: the offer, the changelog behind a link, and the
// choice between downloading now and later.
class VelkChangelogDialog : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the window; it deletes itself when its window is gone.
    explicit VelkChangelogDialog(VelkUpdaterEngine* engine);

    // Per update its description, "Changes in version" with the version, and its changelog;
    // updates are parted by an empty line.
    static QString changelogText(const QVector<Update*>& updates);

    // One line per offered component: its description (its name when it has none), the
    // offered version and the installed one.
    static QString offerText(const VelkUpdaterEngine* engine);

    // What the user should know before downloading, one paragraph each: packages that go
    // unverified, and packages that this run cannot install (in plain words: the user of
    // this window never typed a command line). blocked: some package cannot be installed,
    // so downloading would only end in that refusal.
    static QStringList offerNotes(const VelkUpdaterEngine* engine, bool* blocked);

    // For an offer that holds critical updates: that they fix a serious problem and should be
    // installed now, naming each with its version. Empty when none is critical.
    static QString criticalNote(const QVector<Update*>& updates);

private slots:
    void toggleChangelog();
    void downloadNow();
    void skipVersion();
    void remindLater();
    void showSize();

private:
    // Puts widget right below anchor, in the layout that holds it.
    void insertBelow(QWidget* anchor, QWidget* widget);
    // "Skip this version" and "Remind me later" below the buttons of the form, for an offer
    // that may be put off.
    void addPutOffButtons();
    // Closes the window once the choice is recorded, or tells why it could not be.
    void closeAfterChoice(bool kept, const QString& error);

    VelkUpdaterEngine* engine;
    QPlainTextEdit* details;
    QPushButton* viewChangelog;
    QWidget* form;
    QLabel* size = nullptr;
};
