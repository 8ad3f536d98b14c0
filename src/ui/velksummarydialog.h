#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class VelkUpdaterEngine;

// The last window: whether the update was installed, the installation report behind a
// "View details" link, and the button that ends the program.
class VelkSummaryDialog : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the window; it deletes itself when its window is gone.
    explicit VelkSummaryDialog(VelkUpdaterEngine* engine);

private slots:
    void restartVelk();
    void toggleDetails();

private:
    VelkUpdaterEngine* engine;
    QPlainTextEdit* details;
    QPushButton* viewDetails;
};
