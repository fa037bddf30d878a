# The Debian package, built by cpack from the same install rules and the
# same settings as any build: scripts/package configures with
# -DCCTV_PACKAGE=ON and runs cpack. The package makes the service user and
# the base directory (sysusers.d, tmpfiles.d), enables and starts the
# service where systemd runs, and never removes a picture.

# The base directory as the maintainer scripts and the sysusers.d and
# tmpfiles.d files name it, without its final slash.
string(REGEX REPLACE "/+$" "" PACKAGE_BASE_DIR "${CCTV_BASE_DIR}")
set(CCTV_PACKAGE_MAINTAINER "cctv maintainers <cctv@example.org>" CACHE STRING
    "Maintainer of the package, name and address")
cctv_systemd_word(PACKAGE_BASE_WORD "${PACKAGE_BASE_DIR}")
string(REPLACE "'" "'\\''" PACKAGE_BASE_SHELL "${PACKAGE_BASE_DIR}")
set(package_dir ${CMAKE_BINARY_DIR}/package)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${package_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/sysusers.conf.in ${package_dir}/cctv-sysusers.conf @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tmpfiles.conf.in ${package_dir}/cctv-tmpfiles.conf @ONLY)
install(FILES ${package_dir}/cctv-sysusers.conf DESTINATION lib/sysusers.d RENAME cctv.conf)
install(FILES ${package_dir}/cctv-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME cctv.conf)

# Debian's changelog (of a native package: changelog.gz) and copyright
# files, in the package's doc directory.
string(TIMESTAMP changelog_date "%a, %d %b %Y 12:00:00 +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${package_dir}/changelog.gz
                   COMMAND gzip -9nc ${package_dir}/changelog > ${package_dir}/changelog.gz
                   DEPENDS ${package_dir}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${package_dir}/changelog.gz)
install(FILES ${package_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/packaging/README.Debian
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cctv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CCTV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "motion alarm that mails a snapshot of every motion")
# The extended description; cpack puts the summary before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "cctv watches a camera, compares frames about one second apart, and when
something moves saves the newer frame as a time-stamped JPEG file in a
directory of its day and mails it, as an attachment, through the mail
server of this computer. It tells its owner by mail when the camera is
lost and back, and can mail a daily report.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build names its architecture (cmake/arm64.cmake); a native one is
# the machine's.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEB_HOST_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_dir}/postinst ${package_dir}/prerm
                                       ${package_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
