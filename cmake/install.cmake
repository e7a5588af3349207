# Install rules of the SDK: the shared library with its soname links, the
# public headers, a CMake package (Lumora::lumora), a pkg-config file and
# the licence (Apache-2.0) in share/doc/lumora.
#   cmake --install BUILD --prefix PREFIX
include(CMakePackageConfigHelpers)

set(lumora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Lumora)

install(TARGETS lumora EXPORT LumoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES include/lumora/lumora.h include/lumora/lumora_c.h include/lumora/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora COMPONENT Development)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumora)
install(EXPORT LumoraTargets NAMESPACE Lumora:: DESTINATION ${lumora_cmake_dir} COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LumoraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/LumoraConfig.cmake INSTALL_DESTINATION ${lumora_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LumoraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LumoraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/LumoraConfigVersion.cmake
  DESTINATION ${lumora_cmake_dir} COMPONENT Development)

# lumora.pc finds the prefix from its own place (${pcfiledir}), so the
# installed tree can be moved; an absolute libdir is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(lumora_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(lumora_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(lumora_pc_prefix "\${pcfiledir}/..")
  string(REPLACE "/" ";" lumora_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part ${lumora_libdir_parts})
    string(APPEND lumora_pc_prefix "/..")
  endforeach()
  set(lumora_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(lumora_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(lumora_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora.pc.in ${CMAKE_CURRENT_BINARY_DIR}/lumora.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
