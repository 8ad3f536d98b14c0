#include "velkupdaterengine.h"

bool VelkUpdaterEngine::checkUpdates() { return false; }
