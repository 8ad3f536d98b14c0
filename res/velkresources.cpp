/*
 * Registers both statically linked resource collections, updater and updater_languages.
 */
#include "velkresources.h"

#include <QtGlobal>

void initVelkResources()
{
    Q_INIT_RESOURCE(updater);
    Q_INIT_RESOURCE(updater_languages);
}
