# The libraries of the Windows build. Only the host modules are built for
# Windows, and they need only fmt, nlohmann/json, utf8proc and GoogleTest:
# fmt and nlohmann/json are header-only (taken from the Debian -dev packages
# through a directory of links, so no glibc header reaches the cross
# compiler), GoogleTest is built from the sources libgtest-dev ships, and
# utf8proc from Debian's source package, fetched into the build directory by
# scripts/fetch-windows-sources.sh.
enable_language(C)

set(ZENT_HOST_MODULES base console shutdown instance process procjob securefile gpu autostart minerproc tempfile ownerwatch tray)

set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir fmt nlohmann)
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(zent_fmt INTERFACE)
target_include_directories(zent_fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(zent_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS zent_fmt)

add_library(zent_nlohmann INTERFACE)
target_include_directories(zent_nlohmann SYSTEM INTERFACE ${host_include})
add_library(nlohmann_json::nlohmann_json ALIAS zent_nlohmann)

set(ZENT_UTF8PROC_SOURCE_DIR "" CACHE PATH "utf8proc sources (Debian source package)")
if(NOT EXISTS "${ZENT_UTF8PROC_SOURCE_DIR}/utf8proc.c")
  message(FATAL_ERROR "ZENT_UTF8PROC_SOURCE_DIR must name the utf8proc sources "
                      "(scripts/fetch-windows-sources.sh fetches them)")
endif()
add_library(zent_utf8proc STATIC ${ZENT_UTF8PROC_SOURCE_DIR}/utf8proc.c)
target_compile_definitions(zent_utf8proc PUBLIC UTF8PROC_STATIC)
target_include_directories(zent_utf8proc SYSTEM PUBLIC ${ZENT_UTF8PROC_SOURCE_DIR})
target_compile_options(zent_utf8proc PRIVATE -w)
add_library(PkgConfig::UTF8PROC ALIAS zent_utf8proc)

find_package(Threads REQUIRED)

if(ZENT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
