#pragma once

// Registers the resource collection "updater" (forms, icon, catalogue). The collection lives
// in a static library, so its registration must be pulled in explicitly.
void initVelkResources();
