# Installs the CMake package (find_package(dehaze) giving dehaze::dehaze,
# the shared library, and dehaze::dehaze_static) and the pkg-config file
# dehaze.pc.

include(CMakePackageConfigHelpers)

set(DEHAZE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dehaze)
install(EXPORT dehazeTargets NAMESPACE dehaze:: DESTINATION ${DEHAZE_CMAKE_DIR})
configure_package_config_file(cmake/dehazeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dehazeConfig.cmake INSTALL_DESTINATION ${DEHAZE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dehazeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dehazeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/dehazeConfigVersion.cmake
        DESTINATION ${DEHAZE_CMAKE_DIR})

# The .pc file finds its prefix from its own place (pkg-config's
# ${pcfiledir}), so that an install moved or made with --prefix still
# points at itself; absolute install directories stay as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DEHAZE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH DEHAZE_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" DEHAZE_PC_UP "${DEHAZE_PC_UP}")
  set(DEHAZE_PC_PREFIX "\${pcfiledir}/${DEHAZE_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DEHAZE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(DEHAZE_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DEHAZE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(DEHAZE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static link needs the C++ runtime and whatever the core links.
set(DEHAZE_PC_LIBS_PRIVATE "-lstdc++ -lm ${DEHAZE_PC_EXTRA_LIBS}")
configure_file(cmake/dehaze.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dehaze.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dehaze.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
