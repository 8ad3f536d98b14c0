#include "velkupdatepackage.h"

#include "update.h"

VelkUpdatePackage::VelkUpdatePackage(Update* update, const RunEnvironment& env)
    : update(update), env(env)
{
    setUp();
}

void VelkUpdatePackage::setUp() {}

bool VelkUpdatePackage::install(const QString&, QString&, QStringList&) { return false; }

bool VelkUpdatePackage::unwind(const QString&) { return true; }
