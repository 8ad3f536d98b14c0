// A whole downloaded package: the input is the archive, installed into a fresh client
// installation beside a sentinel directory and rolled back, with the playground's invariants
// checked after every input.
#include "packageplayground.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PackagePlayground::instance().installArchive(
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
