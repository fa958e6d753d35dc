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

# Paths in the .pc file relative to its prefix where the install
# directories are relative, as pkg-config users expect.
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
