# The Debian packages, made by CPack's DEB generator from the install components of
# cmake/install.cmake: `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package does both). The version is the project's (project(VERSION) in the top
# CMakeLists.txt), the one place it is written; the Windows installer takes it from there
# too. Dependencies on libraries come from dpkg-shlibdeps, so tressel-fetch depends on no
# Qt library because it links none.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tressel)
set(CPACK_PACKAGE_VENDOR "the tressel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TRESSEL_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)  # the packages carry no debugging information
# The build folder's own paths stay out of the packages' file lists.
set(CPACK_SET_DESTDIR OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(tressel_components common)
foreach(pair dialog:tressel fetch:tressel-fetch sim:ardo-sim)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 target)
  if(TARGET ${target})
    list(APPEND tressel_components ${component})
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL ${tressel_components})

# <name>_<version>_<architecture>.deb, as Debian names its files.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRESSEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(tressel_common_dependency "tressel-common (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME tressel-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_SHLIBDEPS OFF)  # data only
set(CPACK_COMPONENT_COMMON_DESCRIPTION "shared data of the tressel instrument log tools
The login table that the tressel dialog, tressel-fetch and the ardo-sim
simulator share with the laboratory instrument, in /usr/share/tressel/.")

set(CPACK_DEBIAN_DIALOG_PACKAGE_NAME tressel)
set(CPACK_DEBIAN_DIALOG_PACKAGE_DEPENDS "${tressel_common_dependency}")
# "Open Containing Folder" hands the folder to xdg-open.
set(CPACK_DEBIAN_DIALOG_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_DIALOG_PACKAGE_SUGGESTS "tressel-fetch")
set(CPACK_COMPONENT_DIALOG_DESCRIPTION "dialog that fetches a laboratory instrument's log files
tressel finds the instrument on the local network or on a direct cable,
logs in, checks that the instrument's software can deliver log archives,
and saves the instrument's log files as one ZIP archive, checked entry by
entry.")

set(CPACK_DEBIAN_FETCH_PACKAGE_NAME tressel-fetch)
set(CPACK_DEBIAN_FETCH_PACKAGE_DEPENDS "${tressel_common_dependency}")
set(CPACK_COMPONENT_FETCH_DESCRIPTION "fetch a laboratory instrument's log files from the command line
tressel-fetch does what the tressel dialog does, for scripts and machines
without a display: it saves the instrument's log archive as a ZIP file,
with exit codes that say what happened, from one instrument or from every
instrument on the network (--all). Systemd user units fetch the new logs
every night, of one instrument (tressel-fetch@NAME.timer) or of the whole
lab (tressel-fetch-all.timer).")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ardo-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "${tressel_common_dependency}")
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated laboratory instrument for testing tressel
ardo-sim plays the instrument's side of discovery, login and the log
archive for tressel and tressel-fetch, with failure knobs and counters for
tests. It answers discovery broadcasts on UDP port 23125, so it is
installed outside the command search path, as /usr/lib/tressel/ardo-sim:
run it only inside a network namespace of your own.")

include(CPack)
