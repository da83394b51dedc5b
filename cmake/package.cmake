# The Debian package, built by `make package` (cpack in the build directory):
# the worker in /usr/bin, the developer tools in /usr/lib/zent-gpu-worker, the
# systemd user service and the man page. Depends is what dpkg-shlibdeps finds
# for the installed programs: the runtime libraries they link, nothing the
# build needs.

# One version for the program and its package: the one the worker reports.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/base/version.h zent_version_line REGEX "kVersion = \"")
string(REGEX MATCH "\"([0-9][0-9.]*)\"" zent_version_match "${zent_version_line}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "no version found in src/base/version.h")
endif()
set(ZENT_VERSION ${CMAKE_MATCH_1})

set(ZENT_PACKAGE_MAINTAINER "ZENT GPU worker maintainers" CACHE STRING
    "The Maintainer field of the Debian package")

# `make package` builds what it installs (the target zent-package-files) and
# not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(zent-package-files)

install(TARGETS zent-gpu-worker RUNTIME DESTINATION bin)
add_dependencies(zent-package-files zent-gpu-worker)
# Tools for trying the worker without a ZENT account (the reference
# coordinator) and for fetching its artefacts by hand, when they are built.
foreach(tool zent-coordinator zent-fetch)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION lib/zent-gpu-worker)
    add_dependencies(zent-package-files ${tool})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/zent-gpu-worker.service
              ${CMAKE_SOURCE_DIR}/packaging/linux/zent-gpu-worker@.service DESTINATION lib/systemd/user)

# Debian keeps man pages compressed with gzip -9n (no name, no time stamp,
# so the package builds byte for byte the same).
set(zent_man ${CMAKE_BINARY_DIR}/packaging/zent-gpu-worker.1)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/zent-gpu-worker.1 ${zent_man} @ONLY)
add_custom_command(OUTPUT ${zent_man}.gz
                   COMMAND gzip -9nkf ${zent_man}
                   DEPENDS ${zent_man})
add_custom_target(zent-manpage ALL DEPENDS ${zent_man}.gz)
add_dependencies(zent-package-files zent-manpage)
install(FILES ${zent_man}.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zent-gpu-worker)
set(CPACK_PACKAGE_VERSION ${ZENT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lends a GPU to the ZENT network: paid jobs first, public-good work when idle")
set(CPACK_PACKAGE_DESCRIPTION "The worker signs in to a ZENT coordinator with its own key, takes paid jobs
(llama.cpp text generation, Blender frames) and submits signed results.
It runs headless and ships a systemd user service; see zent-gpu-worker(1).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Blender renders the paid blender_render jobs; without it none are offered.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS blender)
# On removal, what each user may still have in their home folder and how to
# remove it (maintainer scripts get mode 0755 whatever the checkout gave).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
