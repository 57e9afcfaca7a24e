# What scripts/source-deps built from Debian's source packages, found in its cache:
#   Tolvarin::libssh           libssh 0.12, static, with what it links (OpenSSL, zlib)
#   TOLVARIN_SSHD10_DIR        the folder of OpenSSH 10's sshd, sshd-session and sshd-auth
#                              (the tests that need it fail with a message naming the script
#                              while it is not there)
# The cache is found as the script finds it: $TOLVARIN_DEPS_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/tolvarin-deps. The paths go through each build's `current`
# link, so that a newer build of the same series is taken without configuring again.
include_guard(GLOBAL)

if(DEFINED ENV{TOLVARIN_DEPS_CACHE} AND NOT "$ENV{TOLVARIN_DEPS_CACHE}" STREQUAL "")
  set(tolvarin_deps_default "$ENV{TOLVARIN_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(tolvarin_deps_default "$ENV{XDG_CACHE_HOME}/tolvarin-deps")
else()
  set(tolvarin_home "$ENV{HOME}")
  if(tolvarin_home STREQUAL "")
    # As scripts/source-deps: without HOME (a CI job), the account's home.
    execute_process(COMMAND sh -c "getent passwd \"$(id -u)\" | cut -d: -f6"
                    OUTPUT_VARIABLE tolvarin_home OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(tolvarin_deps_default "${tolvarin_home}/.cache/tolvarin-deps")
endif()
set(TOLVARIN_DEPS_CACHE "${tolvarin_deps_default}" CACHE PATH
    "Where scripts/source-deps keeps what it built (libssh 0.12, OpenSSH 10's sshd)")

set(TOLVARIN_LIBSSH_ROOT "${TOLVARIN_DEPS_CACHE}/libssh/current" CACHE PATH
    "Install prefix of the static libssh 0.12 the application links")
set(tolvarin_libssh_header "${TOLVARIN_LIBSSH_ROOT}/include/libssh/libssh_version.h")
set(tolvarin_libssh_archive "${TOLVARIN_LIBSSH_ROOT}/lib/libssh.a")
if(NOT EXISTS "${tolvarin_libssh_header}" OR NOT EXISTS "${tolvarin_libssh_archive}")
  message(FATAL_ERROR "libssh 0.12 is not in ${TOLVARIN_LIBSSH_ROOT}: run scripts/deps "
                      "(it builds libssh from Debian's source package into that cache)")
endif()
file(STRINGS "${tolvarin_libssh_header}" tolvarin_libssh_version_lines
     REGEX "^#define LIBSSH_VERSION_(MAJOR|MINOR|MICRO) +[0-9]+$")
foreach(line IN LISTS tolvarin_libssh_version_lines)
  string(REGEX REPLACE "^#define LIBSSH_VERSION_([A-Z]+) +([0-9]+)$" "\\1;\\2" pair "${line}")
  list(GET pair 0 part)
  list(GET pair 1 number)
  set(tolvarin_libssh_${part} ${number})
endforeach()
set(TOLVARIN_LIBSSH_VERSION
    "${tolvarin_libssh_MAJOR}.${tolvarin_libssh_MINOR}.${tolvarin_libssh_MICRO}")
if(NOT TOLVARIN_LIBSSH_VERSION MATCHES "^0\\.12\\.[0-9]+$")
  message(FATAL_ERROR "${TOLVARIN_LIBSSH_ROOT} holds libssh ${TOLVARIN_LIBSSH_VERSION}; "
                      "the code is written for 0.12: run scripts/deps")
endif()
message(STATUS "libssh ${TOLVARIN_LIBSSH_VERSION} (static): ${TOLVARIN_LIBSSH_ROOT}")

find_package(ZLIB REQUIRED)
add_library(tolvarin_libssh STATIC IMPORTED GLOBAL)
set_target_properties(tolvarin_libssh PROPERTIES
  IMPORTED_LOCATION "${tolvarin_libssh_archive}"
  INTERFACE_INCLUDE_DIRECTORIES "${TOLVARIN_LIBSSH_ROOT}/include"
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
add_library(Tolvarin::libssh ALIAS tolvarin_libssh)

set(TOLVARIN_SSHD10_DIR "${TOLVARIN_DEPS_CACHE}/sshd10/current")
if(NOT EXISTS "${TOLVARIN_SSHD10_DIR}/sshd-session")
  message(WARNING "OpenSSH 10's sshd is not in ${TOLVARIN_SSHD10_DIR}: the tests against it "
                  "fail until scripts/deps has built it")
endif()
