# The libraries of the Windows build, all linked statically into each .exe.
#
# The compiled ones (libcurl over Schannel, libarchive with zlib and bzip2,
# RE2, yaml-cpp, libsecp256k1, Crypto++, utf8proc) come from Debian's source
# packages, cross-built by scripts/windows-deps.sh into a prefix cached
# outside the clone, named by ZENT_WINDOWS_DEPS; zlib is Debian's MinGW-w64
# package. The header-only ones (fmt, nlohmann/json, Boost) are taken from
# their Linux -dev packages through a directory of links, so no glibc header
# reaches the cross compiler. GoogleTest is built from the sources
# libgtest-dev ships.
enable_language(C)

set(ZENT_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps.sh)")
if(NOT EXISTS "${ZENT_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "ZENT_WINDOWS_DEPS must name a finished prefix of scripts/windows-deps.sh")
endif()
set(deps ${ZENT_WINDOWS_DEPS})

# The modules whose portable tests also run under Wine: the host modules,
# and those that prove a cross-built library (hashes, keys, YAML, Unicode,
# HTTP). A module's *_win_test.cpp always runs there.
set(ZENT_WINDOWS_TESTED base console shutdown instance process procjob securefile gpu autostart tray
    digest signer textnorm configstore)

set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir fmt nlohmann boost)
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

# Boost.Asio and Beast on Winsock.
add_library(zent_boost INTERFACE)
target_include_directories(zent_boost SYSTEM INTERFACE ${host_include})
target_compile_definitions(zent_boost INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(zent_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zent_boost)

find_package(Threads REQUIRED)

# zent_windows_lib(<target> <archive> [DEFINES ...] [LIBS ...])
function(zent_windows_lib target archive)
  cmake_parse_arguments(L "" "" "DEFINES;LIBS" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${archive})
  target_include_directories(${target} SYSTEM INTERFACE ${deps}/include)
  target_compile_definitions(${target} INTERFACE ${L_DEFINES})
  target_link_libraries(${target} INTERFACE ${L_LIBS})
endfunction()

zent_windows_lib(PkgConfig::UTF8PROC ${deps}/lib/libutf8proc.a DEFINES UTF8PROC_STATIC)
zent_windows_lib(yaml-cpp ${deps}/lib/libyaml-cpp.a)
zent_windows_lib(PkgConfig::SECP256K1 ${deps}/lib/libsecp256k1.a)
zent_windows_lib(PkgConfig::CRYPTOPP ${deps}/lib/libcryptopp.a)
zent_windows_lib(PkgConfig::RE2 ${deps}/lib/libre2.a LIBS Threads::Threads)
zent_windows_lib(zent_bz2 ${deps}/lib/libbz2.a)
zent_windows_lib(zent_zlib /usr/x86_64-w64-mingw32/lib/libz.a)
zent_windows_lib(PkgConfig::ARCHIVE ${deps}/lib/libarchive.a DEFINES LIBARCHIVE_STATIC
                 LIBS zent_bz2 zent_zlib bcrypt advapi32)
zent_windows_lib(CURL::libcurl ${deps}/lib/libcurl.a DEFINES CURL_STATICLIB
                 LIBS ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)

if(ZENT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
