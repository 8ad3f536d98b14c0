#pragma once

#include <QObject>
#include <QString>
#include <QVector>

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

    // One line per offered component: its name, the offered version and the installed one.
    static QString offerText(const VelkUpdaterEngine* engine);

private slots:
    void toggleChangelog();
    void downloadNow();

private:
    VelkUpdaterEngine* engine;
    QPlainTextEdit* details;
    QPushButton* viewChangelog;
    QWidget* form;
};
