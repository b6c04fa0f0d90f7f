# `cmake --install`: the public headers, the library, a CMake package
# (find_package(kavro_schema CONFIG) giving kavro_schema::kavro_schema) and a
# pkg-config file. The internal headers under src/ are not installed.
include(CMakePackageConfigHelpers)

set(KAVRO_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kavro_schema")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/kavro_schema"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/include/kavro_schema/version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kavro_schema")
install(TARGETS kavro_schema EXPORT kavro_schema_targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(EXPORT kavro_schema_targets
        NAMESPACE kavro_schema::
        FILE kavro_schema-targets.cmake
        DESTINATION "${KAVRO_CMAKE_DIR}")

# A static library leaves nanopb to its consumers' link; a shared one
# carries it inside.
if(BUILD_SHARED_LIBS)
  set(KAVRO_NEEDS_NANOPB OFF)
else()
  set(KAVRO_NEEDS_NANOPB ON)
endif()
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/kavro_schema-config.cmake.in"
  "${PROJECT_BINARY_DIR}/kavro_schema-config.cmake"
  INSTALL_DESTINATION "${KAVRO_CMAKE_DIR}")
# 0.x releases make no promise across minor versions: 0.1 accepts 0.1.z only.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/kavro_schema-config-version.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kavro_schema-config.cmake"
              "${PROJECT_BINARY_DIR}/kavro_schema-config-version.cmake"
        DESTINATION "${KAVRO_CMAKE_DIR}")

# pkg-config. With the static library, nanopb and the thread library belong
# in Libs itself: `pkg-config --libs` must link without --static.
get_target_property(_nanopb_lib nanopb::protobuf-nanopb-static IMPORTED_LOCATION_NONE)
if(NOT _nanopb_lib)
  get_target_property(_nanopb_lib nanopb::protobuf-nanopb-static LOCATION)
endif()
# As -L/-l rather than the archive's path, which some pkg-config users
# (CMake's pkg_check_modules among them) would place before the objects.
get_filename_component(_nanopb_dir "${_nanopb_lib}" DIRECTORY)
get_filename_component(_nanopb_name "${_nanopb_lib}" NAME_WE)
string(REGEX REPLACE "^lib" "" _nanopb_name "${_nanopb_name}")
if(BUILD_SHARED_LIBS)
  set(KAVRO_PC_LIBS "-L\${libdir} -lkavro_schema")
  set(KAVRO_PC_LIBS_PRIVATE "-pthread")
else()
  set(KAVRO_PC_LIBS "-L\${libdir} -lkavro_schema -L${_nanopb_dir} -l${_nanopb_name} -pthread")
  set(KAVRO_PC_LIBS_PRIVATE "")
endif()
# The prefix is found from the .pc file's own place, so that
# `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH _pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
set(KAVRO_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KAVRO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KAVRO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KAVRO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(KAVRO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/kavro_schema.pc.in"
               "${PROJECT_BINARY_DIR}/kavro_schema.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kavro_schema.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
