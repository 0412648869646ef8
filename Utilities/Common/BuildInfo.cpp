// The build identifier is given to this one file only, so a new revision recompiles nothing else.
#include "Utilities/Common/BuildInfo.h"

#ifndef VEXA_BUILD_ID
#define VEXA_BUILD_ID "00000000"
#endif

namespace VexaImplementation {

const char *libraryVersion() { return VEXA_VERSION_STRING; }
const char *libraryBuildId() { return VEXA_BUILD_ID; }
const char *libraryPlatformName() { return VEXA_PLATFORM_NAME; }

}  // namespace VexaImplementation
