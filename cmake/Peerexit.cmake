# Shared build settings and small helpers used by every subsystem folder.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf QUIET)
if(NOT PEEREXIT_FUZZ)
  pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(PEEREXIT_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fcoroutines)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 pairs the sized operator delete of Asio's coroutine frames with
    # the global operator new and warns on every awaitable; GCC 13 does not.
    add_compile_options(-Wno-mismatched-new-delete)
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
    # Designated initialisers that leave members to their defaults are how
    # options are written here; GCC before 14 warns on each (PR 96868).
    add_compile_options(-Wno-missing-field-initializers)
  endif()
endif()

if(PEEREXIT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation blinds GCC's flow analysis: it reports optionals
    # inside Beast's parser as maybe uninitialised. The Release tree keeps
    # the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(PEEREXIT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build identity announced by identify when no user agent is given:
# module@version for a tagged release, else module@<9 hex chars>[-dirty].
set(PEEREXIT_MODULE "peerexit")
set(PEEREXIT_BUILD_ID "${PEEREXIT_MODULE}@v${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match --match "v*"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _tag
                  RESULT_VARIABLE _tag_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=9 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rev
                  RESULT_VARIABLE _rev_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _dirty
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_tag_rc EQUAL 0 AND _tag AND NOT _dirty)
    set(PEEREXIT_BUILD_ID "${PEEREXIT_MODULE}@${_tag}")
  elseif(_rev_rc EQUAL 0 AND _rev)
    set(PEEREXIT_BUILD_ID "${PEEREXIT_MODULE}@${_rev}")
    if(_dirty)
      set(PEEREXIT_BUILD_ID "${PEEREXIT_BUILD_ID}-dirty")
    endif()
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.hpp.in ${CMAKE_BINARY_DIR}/generated/build_info.hpp @ONLY)

# peerexit_library(name SOURCES ... [DEPS ...] [ASIO])
# A static library of one subsystem. ASIO adds a precompiled Asio header.
function(peerexit_library name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Boost::headers Threads::Threads)
  if(ARG_ASIO AND NOT PEEREXIT_FUZZ)
    target_precompile_headers(${name} PRIVATE <utility> <boost/asio.hpp>)
  endif()
endfunction()

# peerexit_soname(VAR LIBRARY_FILE): the SONAME of a shared library, for
# code that opens it at run time rather than linking it.
function(peerexit_soname var file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump)
  if(NOT dump MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "no SONAME in ${file}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# peerexit_test(name SOURCES ... [DEPS ...] [LOCKS ...])
# LOCKS names resources (a fixed port, say) that the test's cases hold, so
# ctest never runs them beside other tests naming the same lock.
function(peerexit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PEEREXIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEEREXIT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_LOCKS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RESOURCE_LOCK "${ARG_LOCKS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# peerexit_fuzzer(name SOURCES ... [DEPS ...]) -- only with PEEREXIT_FUZZ.
function(peerexit_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
