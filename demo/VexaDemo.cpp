// The demo program. For now it says which platform the library was built for; it grows into
// training a small network end to end.
#include "Utilities/Common/BuildInfo.h"

#include <cstdio>

int main() {
    std::printf("Vexa %s (%s), platform %s\n", VexaImplementation::libraryVersion(),
                VexaImplementation::libraryBuildId(), VexaImplementation::libraryPlatformName());
    return 0;
}
