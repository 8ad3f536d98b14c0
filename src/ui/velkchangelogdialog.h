#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class VelkUpdaterEngine;

// The first window of an interactive run: the offer, the changelog behind a link, and the
// choice between downloading now and later.
class VelkChangelogDialog : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the window; it deletes itself when its window is gone.
    explicit VelkChangelogDialog(VelkUpdaterEngine* engine);

private slots:
    void toggleChangelog();
    void downloadNow();

private:
    VelkUpdaterEngine* engine;
    QPlainTextEdit* details;
    QPushButton* viewChangelog;
    QWidget* form;
};
