# GoogleTest and GoogleMock for the unit tests, as the targets GTest::gtest,
# GTest::gmock and GTest::gtest_main on every build.
#
# Host: Debian's packaged libraries (libgtest-dev, libgmock-dev).
# Windows (MinGW-w64 cross build): built here, static, from the sources that
# Debian's googletest package ships in /usr/src/googletest, with the same
# compiler and flags as the rest of the build.

if(TARGET GTest::gtest)
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  set(KM_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources built for the cross build")
  if(NOT EXISTS ${KM_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KM_GOOGLETEST_SOURCE_DIR} "
                        "(Debian package: googletest)")
  endif()

  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_build_tests OFF CACHE BOOL "" FORCE)
  set(gtest_build_samples OFF CACHE BOOL "" FORCE)
  set(gmock_build_tests OFF CACHE BOOL "" FORCE)
  # Only the static libraries: the product links everything statically.
  set(BUILD_SHARED_LIBS OFF)

  add_subdirectory(${KM_GOOGLETEST_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)

  # Third-party code: its warnings are not ours to fix.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
else()
  find_package(GTest CONFIG REQUIRED)
endif()

foreach(t GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "GoogleTest target ${t} is missing")
  endif()
endforeach()
