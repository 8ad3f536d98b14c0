#include "velkstartup.h"

#include <QApplication>

int velkMain(int argc, char** argv)
{
    QApplication app(argc, argv);
    return 0;
}
