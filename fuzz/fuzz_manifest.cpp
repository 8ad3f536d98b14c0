// The package manifest: the input is the manifest of an otherwise valid package, which is
// installed into a fresh client installation and rolled back, with the playground's
// invariants checked after every input.
#include "packageplayground.h"

namespace {

// The one place that feeds the manifest in; a reader of its own would be called here.
void readManifest(const QByteArray& manifest)
{
    PackagePlayground::instance().installWithManifest(manifest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readManifest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
