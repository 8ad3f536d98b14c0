#pragma once

#include <QString>
#include <QWidget>

// The windows' forms, loaded from the resources compiled into the program.
namespace VelkForm {

// Builds a window from a form among the program's resources, as a top-level widget without
// parent. The forms are compiled into the program, so a form that cannot be loaded is a build
// fault: it ends the program with a message naming the form instead of a crash later on.
QWidget* load(const QString& resourcePath);

// The named child of form with the given class; a form without it is a build fault as above.
template <typename T> T* child(QWidget* form, const char* objectName)
{
    T* widget = form->findChild<T*>(QLatin1String(objectName));
    if (widget == nullptr) {
        qFatal("The form %s has no %s named %s", qPrintable(form->objectName()),
               T::staticMetaObject.className(), objectName);
    }
    return widget;
}

} // namespace VelkForm
