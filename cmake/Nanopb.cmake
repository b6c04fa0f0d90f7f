# Header descriptors generated at build time by the nanopb generator.
#
# The generator is the Python package `nanopb` (a build requirement) and the
# runtime is the system's nanopb library (Debian: libnanopb-dev). Both must be
# the same nanopb release: generated descriptors carry a layout version that
# the runtime checks only loosely, so the versions are compared here.
#
# google/protobuf/timestamp.proto is taken from the installed grpcio-tools
# package, which also provides the protoc that the generator drives.
#
# Produces the static library target `kavro_header_pb` with the generated
# sources under ${CMAKE_BINARY_DIR}/generated_nanopb.

find_package(Python 3 REQUIRED COMPONENTS Interpreter)

function(_kavro_python_query out code what)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -W ignore -c "${code}"
    OUTPUT_VARIABLE _value
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Cannot find ${what} with ${Python_EXECUTABLE}: ${_err}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

_kavro_python_query(KAVRO_NANOPB_GENERATOR_VERSION
  "from nanopb.generator import nanopb_generator as g; print(g.nanopb_version)"
  "the nanopb generator (pip install nanopb)")
# Without the runtime (a build from the source distribution on a bare
# machine) the including file stops with KAVRO_NANOPB_MISSING, a message that
# says what to install instead of find_package's search report.
string(REGEX REPLACE "^nanopb-" "" _generator_release "${KAVRO_NANOPB_GENERATOR_VERSION}")
find_package(nanopb CONFIG QUIET)
if(NOT nanopb_FOUND)
  set(KAVRO_NANOPB_MISSING "The nanopb runtime library was not found. Install it first: \
`apt-get install libnanopb-dev` on Debian or Ubuntu, nanopb ${_generator_release} built with CMake \
elsewhere. Its version must match the nanopb generator of this build, ${_generator_release}. \
Or install a prebuilt kavro-schema wheel, which needs neither.")
  return()
endif()

_kavro_python_query(KAVRO_PROTO_INCLUDE
  "import grpc_tools, os; print(os.path.join(os.path.dirname(grpc_tools.__file__), '_proto'))"
  "the well-known protobuf types (pip install grpcio-tools)")

get_target_property(_nanopb_includes nanopb::protobuf-nanopb-static INTERFACE_INCLUDE_DIRECTORIES)
find_file(KAVRO_NANOPB_PB_H pb.h PATHS ${_nanopb_includes} NO_DEFAULT_PATH REQUIRED)
file(STRINGS "${KAVRO_NANOPB_PB_H}" _runtime_version_line REGEX "^#define NANOPB_VERSION ")
string(REGEX MATCH "nanopb-[0-9.]+" KAVRO_NANOPB_RUNTIME_VERSION "${_runtime_version_line}")
if(NOT KAVRO_NANOPB_RUNTIME_VERSION STREQUAL KAVRO_NANOPB_GENERATOR_VERSION)
  message(FATAL_ERROR
    "nanopb generator (${KAVRO_NANOPB_GENERATOR_VERSION}) and runtime "
    "(${KAVRO_NANOPB_RUNTIME_VERSION}, ${KAVRO_NANOPB_PB_H}) differ; install matching versions")
endif()
message(STATUS "nanopb: ${KAVRO_NANOPB_RUNTIME_VERSION}")

set(KAVRO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated_nanopb")
set(_header_proto "${PROJECT_SOURCE_DIR}/proto/kavro_schema/v1/wire/header.proto")
set(_ts_proto "${KAVRO_PROTO_INCLUDE}/google/protobuf/timestamp.proto")
set(_generated
  "${KAVRO_GENERATED_DIR}/kavro_schema/v1/wire/header.pb.c"
  "${KAVRO_GENERATED_DIR}/kavro_schema/v1/wire/header.pb.h"
  "${KAVRO_GENERATED_DIR}/google/protobuf/timestamp.pb.c"
  "${KAVRO_GENERATED_DIR}/google/protobuf/timestamp.pb.h")
set(_generator "${Python_EXECUTABLE}" -W ignore -m nanopb.generator.nanopb_generator -q)

add_custom_command(
  OUTPUT ${_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KAVRO_GENERATED_DIR}"
  COMMAND ${_generator} -I "${PROJECT_SOURCE_DIR}/proto" -I "${KAVRO_PROTO_INCLUDE}"
          -D "${KAVRO_GENERATED_DIR}" kavro_schema/v1/wire/header.proto
  COMMAND ${CMAKE_COMMAND} -E chdir "${KAVRO_PROTO_INCLUDE}"
          ${_generator} -D "${KAVRO_GENERATED_DIR}" google/protobuf/timestamp.proto
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/proto"
  DEPENDS "${_header_proto}"
  COMMENT "Generating nanopb descriptors"
  VERBATIM)

add_library(kavro_header_pb STATIC
  "${KAVRO_GENERATED_DIR}/kavro_schema/v1/wire/header.pb.c"
  "${KAVRO_GENERATED_DIR}/google/protobuf/timestamp.pb.c")
target_include_directories(kavro_header_pb PUBLIC "${KAVRO_GENERATED_DIR}")
target_link_libraries(kavro_header_pb PUBLIC nanopb::protobuf-nanopb-static)
