# Stack traces (platform/stack.h): link settings of km_platform. Included by
# platform/CMakeLists.txt right after km_platform is defined.
#
# Both targets resolve with GCC's libbacktrace. The host uses the copy that
# ships with the compiler (Debian: libgcc-12-dev). The Windows build compiles
# it from Debian's gcc-12-source, extracted into the build tree at configure
# time (its PE/COFF reader; nothing of it lives in the repository).

# Every executable is linked with -Wl,--wrap=__cxa_throw (cmake/project.cmake).
# Pull the wrapper in even where only the C++ runtime, which comes later on the
# link line, throws.
if(WIN32)
  target_link_options(km_platform INTERFACE -Wl,--undefined=___wrap___cxa_throw)
else()
  target_link_options(km_platform INTERFACE -Wl,--undefined=__wrap___cxa_throw)
endif()

if(NOT WIN32)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
    OUTPUT_VARIABLE KM_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${KM_LIBBACKTRACE}" OR NOT EXISTS "${KM_LIBBACKTRACE}")
    message(FATAL_ERROR "libbacktrace.a not found beside ${CMAKE_CXX_COMPILER} "
                        "(Debian: apt-get install libgcc-12-dev)")
  endif()
  target_link_libraries(km_platform PRIVATE ${KM_LIBBACKTRACE} ${CMAKE_DL_LIBS})
  return()
endif()

set(KM_GCC_SOURCE_TARBALL /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz CACHE FILEPATH
    "GCC source tarball whose libbacktrace the Windows build compiles (Debian: gcc-12-source)")

set(_km_bt_root ${CMAKE_CURRENT_BINARY_DIR}/libbacktrace)
set(_km_bt_stamp ${_km_bt_root}/extracted.stamp)
if(NOT EXISTS ${_km_bt_stamp} OR ${KM_GCC_SOURCE_TARBALL} IS_NEWER_THAN ${_km_bt_stamp})
  if(NOT EXISTS ${KM_GCC_SOURCE_TARBALL})
    message(FATAL_ERROR "${KM_GCC_SOURCE_TARBALL} not found (Debian: apt-get install "
                        "gcc-12-source, or set KM_GCC_SOURCE_TARBALL)")
  endif()
  find_program(KM_TAR tar REQUIRED)
  message(STATUS "Extracting libbacktrace from ${KM_GCC_SOURCE_TARBALL}")
  file(REMOVE_RECURSE ${_km_bt_root}/src)
  file(MAKE_DIRECTORY ${_km_bt_root}/src)
  # Only the library and the few libiberty headers it includes.
  execute_process(
    COMMAND ${KM_TAR} -xf ${KM_GCC_SOURCE_TARBALL} --wildcards --no-wildcards-match-slash
            --strip-components=1
            */libbacktrace/* */include/ansidecl.h */include/dwarf2.def */include/dwarf2.h
            */include/filenames.h */include/hashtab.h
    WORKING_DIRECTORY ${_km_bt_root}/src
    RESULT_VARIABLE _km_bt_result)
  if(NOT _km_bt_result EQUAL 0 OR NOT EXISTS ${_km_bt_root}/src/libbacktrace/pecoff.c)
    message(FATAL_ERROR "Extracting libbacktrace from ${KM_GCC_SOURCE_TARBALL} failed")
  endif()
  file(TOUCH ${_km_bt_stamp})
endif()

set(_km_bt_src ${_km_bt_root}/src/libbacktrace)
set(_km_bt_gen ${_km_bt_root}/generated)

# What libbacktrace's configure finds for i686-w64-mingw32: PE/COFF, no mmap
# (read() views, malloc), GCC's atomic builtins for the threaded mode.
set(BACKTRACE_SUPPORTED 1)
set(BACKTRACE_USES_MALLOC 1)
set(BACKTRACE_SUPPORTS_THREADS 1)
set(BACKTRACE_SUPPORTS_DATA 0)
configure_file(${_km_bt_src}/backtrace-supported.h.in ${_km_bt_gen}/public/backtrace-supported.h
               @ONLY)
file(CONFIGURE OUTPUT ${_km_bt_gen}/private/config.h CONTENT [[
/* libbacktrace configuration for i686-w64-mingw32 (see platform/stack.cmake). */
#define HAVE_ATOMIC_FUNCTIONS 1
#define HAVE_SYNC_FUNCTIONS 1
#define HAVE_DECL_STRNLEN 1
#define HAVE_GETIPINFO 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define STDC_HEADERS 1
]])

add_library(km_libbacktrace STATIC
  ${_km_bt_src}/alloc.c
  ${_km_bt_src}/atomic.c
  ${_km_bt_src}/backtrace.c
  ${_km_bt_src}/dwarf.c
  ${_km_bt_src}/fileline.c
  ${_km_bt_src}/pecoff.c
  ${_km_bt_src}/posix.c
  ${_km_bt_src}/print.c
  ${_km_bt_src}/read.c
  ${_km_bt_src}/simple.c
  ${_km_bt_src}/sort.c
  ${_km_bt_src}/state.c)
target_include_directories(km_libbacktrace SYSTEM
  PUBLIC ${_km_bt_src} ${_km_bt_gen}/public
  PRIVATE ${_km_bt_gen}/private ${_km_bt_root}/src/include)
# Third-party code: built as it is, without this project's warnings.
target_compile_options(km_libbacktrace PRIVATE -w)

target_link_libraries(km_platform PRIVATE km_libbacktrace)
