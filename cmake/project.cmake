# Settings shared by every target of the project.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(KM_BUILD_TESTS "Build the unit tests" ON)
option(KM_BUILD_BENCH "Build the benchmarks" OFF)
option(KM_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(KM_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(KM_FUZZ "Build the libFuzzer targets of tests/fuzz (clang; with KM_SANITIZE)" OFF)

if(WIN32)
  set(KM_PLATFORM win32)
else()
  set(KM_PLATFORM posix)
endif()

# Includes are written from the source root: #include "lib/fmt/fmt.h".
include_directories(${PROJECT_SOURCE_DIR})

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# Every build is free of warnings, and stays so.
add_compile_options(-Werror)
# Debug information keeps stack traces readable (function, file, line).
add_compile_options(-g)
# Traces, error values and debug information name files from the source root
# (lib/fmt/fmt.cpp), wherever the tree was built.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(KM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KM_FUZZ)
  # Coverage for libFuzzer in every module; only the fuzz targets link its
  # driver (-fsanitize=fuzzer, tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(KM_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # DWARF 4 is what the symbol readers of the Windows build understand best.
  add_compile_options(-gdwarf-4)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Size over speed: the service spends its life waiting, and every page of
  # its image is private memory under Wine's loader. Each function and datum
  # in a section of its own lets the linker drop what nothing calls.
  foreach(lang C CXX)
    string(REPLACE "-O2" "-Os" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  # Sections at page boundaries in the file, as in memory: Wine's loader then
  # maps the image from the file (shared, paged in as used) instead of
  # copying the whole of it into the process's private memory.
  add_link_options(-Wl,--file-alignment,4096)
  # A build identity in every image (a CodeView record of the hash of the
  # image, kept by strip and by objcopy --only-keep-debug): the last-chance
  # handler's Fatal line names it, and scripts/symbolize resolves a trace
  # only with the .debug file of the same identity.
  add_link_options(-Wl,--build-id)
  include(${CMAKE_CURRENT_LIST_DIR}/delay_imports.cmake)
endif()

# km_module(name SOURCES ... DEPS ...): one module, one library target.
function(km_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KM_MODULES ${name})
endfunction()
