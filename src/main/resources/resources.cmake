# The Windows resources of KestrelhausManager.exe: the message table of its
# Event Log entries (messages.mc, compiled with windmc), the version
# information and the application manifest (version.rc, with base/version.h
# and the manifest generated from the project's version).
#
# Included by src/main/CMakeLists.txt after each executable target is
# defined (its name in KM_EXE_TARGET; KestrelhausManager when unset), on
# Windows builds only.

if(NOT KM_EXE_TARGET)
  set(KM_EXE_TARGET KestrelhausManager)
endif()

enable_language(RC)

set(KM_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KM_RESOURCES_OUT ${CMAKE_CURRENT_BINARY_DIR}/resources)

if(NOT CMAKE_MC_COMPILER)
  find_program(CMAKE_MC_COMPILER NAMES windmc ${CMAKE_C_COMPILER_TARGET}-windmc)
endif()
if(NOT CMAKE_MC_COMPILER)
  message(FATAL_ERROR "No message compiler: set CMAKE_MC_COMPILER (MinGW-w64: i686-w64-mingw32-windmc)")
endif()

# The manifest carries the project's version (KM_VERSION_QUAD, set with
# version.h by base/CMakeLists.txt).
configure_file(${KM_RESOURCES_DIR}/KestrelhausManager.manifest.in
  ${KM_RESOURCES_OUT}/KestrelhausManager.manifest @ONLY)

# windmc writes messages.rc, messages.h and the table itself, MSG00409.bin:
# one rule, driven by one target, for every executable that includes this.
if(NOT TARGET km_event_messages)
  add_custom_command(
    OUTPUT ${KM_RESOURCES_OUT}/messages.rc ${KM_RESOURCES_OUT}/messages.h ${KM_RESOURCES_OUT}/MSG00409.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KM_RESOURCES_OUT}
    COMMAND ${CMAKE_MC_COMPILER} -r ${KM_RESOURCES_OUT} -h ${KM_RESOURCES_OUT} ${KM_RESOURCES_DIR}/messages.mc
    DEPENDS ${KM_RESOURCES_DIR}/messages.mc
    COMMENT "Compiling the Event Log message table"
    VERBATIM)
  add_custom_target(km_event_messages
    DEPENDS ${KM_RESOURCES_OUT}/messages.rc ${KM_RESOURCES_OUT}/MSG00409.bin)
endif()
add_dependencies(${KM_EXE_TARGET} km_event_messages)

target_sources(${KM_EXE_TARGET} PRIVATE
  ${KM_RESOURCES_OUT}/messages.rc
  ${KM_RESOURCES_DIR}/version.rc)

# The resource compiler finds MSG00409.bin beside messages.rc, the manifest
# in the output folder and base/version.h from the build's root; a change of
# either rebuilds the resources.
set_source_files_properties(${KM_RESOURCES_OUT}/messages.rc PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS ${KM_RESOURCES_OUT}/MSG00409.bin)
set_source_files_properties(${KM_RESOURCES_DIR}/version.rc PROPERTIES
  OBJECT_DEPENDS "${KM_RESOURCES_OUT}/KestrelhausManager.manifest;${PROJECT_BINARY_DIR}/base/version.h")
target_include_directories(${KM_EXE_TARGET} PRIVATE
  $<$<COMPILE_LANGUAGE:RC>:${KM_RESOURCES_OUT}>
  $<$<COMPILE_LANGUAGE:RC>:${PROJECT_BINARY_DIR}>)
