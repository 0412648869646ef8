# The installed package: `cmake --install` puts libVexa.so (with the emulated runtime library on the
# emulated platform), the public headers and a CMake package under the prefix, so that another
# project builds against it with find_package(Vexa REQUIRED) and links the imported target Vexa::Vexa,
# which carries the include folders, the platform's definitions and every link dependency.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vexa)

# Installed libraries find each other in their own folder.
set(vexa_installed_targets Vexa VexaPlatform)
if(VEXA_PLATFORM_EMULATED)
  list(APPEND vexa_installed_targets VexaEmulatedCuda)
  set_target_properties(VexaEmulatedCuda PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
set_target_properties(Vexa PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${vexa_installed_targets} EXPORT VexaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT VexaTargets NAMESPACE Vexa:: DESTINATION ${VEXA_INSTALL_CMAKE_DIR})

# The headers are chosen when installing, not when configuring, so that an include added since the
# last configure is not missed (see cmake/InstallPublicHeaders.cmake).
install(CODE "set(VEXA_SOURCE_ROOT \"${CMAKE_SOURCE_DIR}\")
set(VEXA_PLATFORM_HEADER_DIR \"${VEXA_PLATFORM_HEADER_DIR}\")
set(VEXA_INSTALL_INCLUDE_DIR \"${CMAKE_INSTALL_INCLUDEDIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallPublicHeaders.cmake)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VexaConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/VexaConfig.cmake INSTALL_DESTINATION ${VEXA_INSTALL_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VexaConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VexaConfig.cmake ${CMAKE_BINARY_DIR}/VexaConfigVersion.cmake
        DESTINATION ${VEXA_INSTALL_CMAKE_DIR})
