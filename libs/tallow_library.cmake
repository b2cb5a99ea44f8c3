# tallow_library(<name> VERSION <x.y.z> SOURCES <file>... HEADERS <file>...)
#
# Builds and packages one support library the way all of them ship: the
# shared library tallow-<name> (alias and exported name tallow::<name>,
# SONAME from the major version), compiled with TALLOW_<NAME>_BUILDING and
# hidden visibility, its symbols limited by the linker version script
# tallow-<name>.map; and, in the install component tallow-<name>, the
# library, HEADERS under include/tallow, a CMake package from
# tallow-<name>-config.cmake.in and a pkg-config file from tallow-<name>.pc.in.
# The templates stand in the calling folder; the .pc template sees
# @TALLOW_VERSION@ and @TALLOW_PC_PREFIX_FROM_PCDIR@.
#
# The language standard is the caller's to set on the target.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(tallow_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION" "SOURCES;HEADERS")
  set(lib tallow-${name})
  string(TOUPPER ${name} upper)
  string(REGEX MATCH "^[0-9]+" soversion ${arg_VERSION})

  add_library(${lib} SHARED ${arg_SOURCES})
  add_library(tallow::${name} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(${lib} PRIVATE TALLOW_${upper}_BUILDING)
  target_compile_options(${lib} PRIVATE ${CORVEL_WARNINGS})
  set_target_properties(${lib} PROPERTIES
    EXPORT_NAME ${name}
    VERSION ${arg_VERSION}
    SOVERSION ${soversion}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NOT WIN32 AND NOT APPLE)
    set(map ${CMAKE_CURRENT_SOURCE_DIR}/${lib}.map)
    target_link_options(${lib} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()

  install(TARGETS ${lib} EXPORT ${lib}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${lib}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${arg_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tallow COMPONENT ${lib})

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${lib})
  install(EXPORT ${lib}-targets NAMESPACE tallow::
    DESTINATION ${config_dir} COMPONENT ${lib})
  configure_package_config_file(${lib}-config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${lib}-config.cmake
    INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${lib}-config-version.cmake
    VERSION ${arg_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${lib}-config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${lib}-config-version.cmake
    DESTINATION ${config_dir} COMPONENT ${lib})

  # The .pc file finds its prefix relative to its own location, so the
  # installed tree can be moved.
  set(TALLOW_VERSION ${arg_VERSION})
  file(RELATIVE_PATH TALLOW_PC_PREFIX_FROM_PCDIR
    /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" TALLOW_PC_PREFIX_FROM_PCDIR "${TALLOW_PC_PREFIX_FROM_PCDIR}")
  configure_file(${lib}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${lib})
endfunction()
