// What the kernel-compiler tests expect of the build they run in.
#pragma once

extern "C" unsigned vexaBlockLoopFrameBytes(const void *kernel);

namespace VexaTest {

/// The pass's answer for a kernel it leaves on today's paths.
inline constexpr unsigned unavailableFrame = ~0u;

/// Sanitizer builds compile device code with the C++ compiler and no pass (GCC names the sanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizerBuild = true;
#else
inline constexpr bool sanitizerBuild = false;
#endif

}  // namespace VexaTest
