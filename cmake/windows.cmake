# The libraries of the Windows build, in one of two forms.
#
# The host modules alone (ZENT_WINDOWS_DEPS empty; `make test-windows`): they
# need only fmt, nlohmann/json, utf8proc and GoogleTest. fmt and
# nlohmann/json are header-only (taken from the Debian -dev packages through
# a directory of links, so no glibc header reaches the cross compiler),
# GoogleTest is built from the sources libgtest-dev ships, and utf8proc from
# Debian's source package, fetched into the build directory by
# scripts/fetch-windows-sources.sh.
#
# The whole worker (ZENT_WINDOWS_DEPS names a finished prefix of
# scripts/windows-deps.sh; `make windows`): every module, linked statically
# against libcurl over Schannel, libarchive with zlib and bzip2, RE2,
# yaml-cpp, libsecp256k1, Crypto++ and utf8proc, all cross-built from
# Debian's source packages into a cache outside the clone; zlib is Debian's
# MinGW-w64 package, Boost (Asio and Beast) header-only like fmt.
# prometheus-cpp's core comes from a stage of its own
# (ZENT_WINDOWS_PROMETHEUS, scripts/windows-prometheus.sh), so its cache key
# is not the other libraries'.
enable_language(C)

set(ZENT_HOST_MODULES base console shutdown instance process sandbox procjob securefile gpu autostart minerproc tempfile ownerwatch tray)

set(ZENT_WINDOWS_ALL_MODULES OFF)
set(ZENT_WINDOWS_TESTED ${ZENT_HOST_MODULES})
set(ZENT_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps.sh); empty: host modules only")
if(ZENT_WINDOWS_DEPS AND NOT EXISTS "${ZENT_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "ZENT_WINDOWS_DEPS must name a finished prefix of scripts/windows-deps.sh")
endif()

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

find_package(Threads REQUIRED)

if(NOT ZENT_WINDOWS_DEPS)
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
else()
  set(deps ${ZENT_WINDOWS_DEPS})
  # Every module, and the portable tests of those that prove a cross-built
  # library (hashes, keys, YAML, Unicode) besides the host modules'.
  set(ZENT_WINDOWS_ALL_MODULES ON)
  # (The signer's Windows build is proved by worker_wine_test: ethers recovers
  # the heartbeats the Windows worker signs.)
  set(ZENT_WINDOWS_TESTED ${ZENT_HOST_MODULES} digest textnorm configstore)
  # Single portable test programs of other modules: the Folding@home client's
  # control (start, port, WebSocket commands) against the substitute client
  # built for Windows; the miner's log readers, whose offsets pass 2 GiB.
  set(ZENT_WINDOWS_TESTS fah_control_test mining_logs_test)

  # Boost.Asio and Beast on Winsock.
  add_library(zent_boost INTERFACE)
  target_include_directories(zent_boost SYSTEM INTERFACE ${host_include})
  target_compile_definitions(zent_boost INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(zent_boost INTERFACE ws2_32 mswsock)
  add_library(Boost::headers ALIAS zent_boost)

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

  # prometheus-cpp's core, from its own cached stage: the metrics' families
  # and text format.
  set(ZENT_WINDOWS_PROMETHEUS "" CACHE PATH "Prefix of prometheus-cpp's core (scripts/windows-prometheus.sh)")
  if(NOT EXISTS "${ZENT_WINDOWS_PROMETHEUS}/.complete")
    message(FATAL_ERROR "ZENT_WINDOWS_PROMETHEUS must name a finished prefix of scripts/windows-prometheus.sh")
  endif()
  add_library(prometheus-cpp::core STATIC IMPORTED GLOBAL)
  set_target_properties(prometheus-cpp::core PROPERTIES
                        IMPORTED_LOCATION ${ZENT_WINDOWS_PROMETHEUS}/lib/libprometheus-cpp-core.a)
  target_include_directories(prometheus-cpp::core SYSTEM INTERFACE ${ZENT_WINDOWS_PROMETHEUS}/include)
  target_compile_definitions(prometheus-cpp::core INTERFACE PROMETHEUS_CPP_CORE_STATIC_DEFINE)
endif()

if(ZENT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
