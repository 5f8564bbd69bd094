# Install rules: the shared library, its headers, a CMake package and kivo.pc.
include(CMakePackageConfigHelpers)

install(TARGETS kivo EXPORT kivoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB KIVO_RUNTIME_HEADERS ${PROJECT_SOURCE_DIR}/runtime/*.h)
file(GLOB KIVO_KERNEL_HEADERS ${PROJECT_SOURCE_DIR}/kernels/*.h)
install(FILES ${KIVO_RUNTIME_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivo/runtime)
install(FILES ${KIVO_KERNEL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivo/kernels)

install(EXPORT kivoTargets NAMESPACE kivo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivo)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivoConfig.cmake ${PROJECT_BINARY_DIR}/kivoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivo)

# kivo.pc is relocatable: every path is relative to ${pcfiledir}.
file(RELATIVE_PATH KIVO_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KIVO_PC_TO_PREFIX "${KIVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kivo.pc.in ${PROJECT_BINARY_DIR}/kivo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kivo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
