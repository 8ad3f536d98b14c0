#include "velkupdaterengine.h"

void VelkUpdaterEngine::beginDownload() {}
void VelkUpdaterEngine::abortDownload() {}
void VelkUpdaterEngine::requestFinished() {}
void VelkUpdaterEngine::dataReadProgress() {}
void VelkUpdaterEngine::responseHeaderReceived() {}
void VelkUpdaterEngine::getUpdatesSize() {}
void VelkUpdaterEngine::downloadUpdates() {}
void VelkUpdaterEngine::getCurUpdate() {}
void VelkUpdaterEngine::getNextUpdate() {}
void VelkUpdaterEngine::failDownload(const QString&) {}
