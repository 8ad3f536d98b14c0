// The package manifest: the input is the manifest of an otherwise valid package, which is
// installed into a fresh client installation and rolled back, with the playground's
// invariants checked after every input.
#include "manifestreader.h"
#include "packageplayground.h"

namespace {

// The one place that feeds the manifest in.
void readManifest(const QByteArray& manifest)
{
    // The reader first, alone, as a package's manifest is read before anything else happens;
    // then the same bytes through a whole install, which must refuse what the reader refuses.
    ManifestReader::Manifest parsed;
    QString why;
    ManifestReader::parse(manifest, &parsed, &why);
    PackagePlayground::instance().installWithManifest(manifest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readManifest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
