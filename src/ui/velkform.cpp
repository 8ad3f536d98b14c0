/*
 * Loads a form file from the program's resources into a new widget, and ends the program through
 * qFatal when the file cannot be opened or parsed.
 */
#include "velkform.h"

#include <QFile>
#include <QUiLoader>

namespace VelkForm {

QWidget* load(const QString& resourcePath)
{
    QUiLoader loader;
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Cannot open the form %s: %s", qPrintable(resourcePath),
               qPrintable(file.errorString()));
    }
    // With no parent the widget is a top-level window that the caller owns.
    QWidget* form = loader.load(&file, nullptr);
    file.close();
    if (form == nullptr) {
        qFatal("Cannot load the form %s: %s", qPrintable(resourcePath),
               qPrintable(loader.errorString()));
    }
    return form;
}

} // namespace VelkForm
