// The library's version and build identifier, as printed in every failure message.
#pragma once

namespace VexaImplementation {

/// The library version, "0.0.37".
const char *libraryVersion();
/// A short hexadecimal revision identifier fixed when the library was built.
const char *libraryBuildId();
/// The platform the library was built for: "emulated" or "cuda".
const char *libraryPlatformName();

}  // namespace VexaImplementation
