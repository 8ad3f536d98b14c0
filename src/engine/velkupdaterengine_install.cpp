#include "velkupdaterengine.h"

void VelkUpdaterEngine::installUpdates() {}
void VelkUpdaterEngine::failInstall(int, const QString&) {}
bool VelkUpdaterEngine::runFixScript() { return false; }
void removeDir(const QString&) {}
