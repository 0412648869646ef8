/*
 * Pins the library's version string and requires a build id of exactly eight lowercase hexadecimal
 * digits, whatever their value.
 */
#include "Utilities/Common/BuildInfo.h"

#include <gtest/gtest.h>

#include <string>

TEST(BuildInfo, VersionAndBuildIdAreFixedAtBuildTime) {
    EXPECT_STREQ(VexaImplementation::libraryVersion(), "0.0.37");
    const std::string buildId = VexaImplementation::libraryBuildId();
    EXPECT_EQ(buildId.size(), 8u);
    EXPECT_EQ(buildId.find_first_not_of("0123456789abcdef"), std::string::npos);
}
