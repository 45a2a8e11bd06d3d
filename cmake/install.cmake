# Installation, in four components that become the Debian packages (debian/rules installs
# each into its own package):
#   common  the login table in share/tressel/ (the programs look for it beside themselves or
#           in ../share/tressel/ relative to their own folder)
#   dialog  tressel in bin/, its desktop entry, icon, AppStream metainfo and man page
#   fetch   tressel-fetch in bin/, its man page, bash completion and systemd user units
#   sim     ardo-sim in lib/tressel/, outside PATH because it answers discovery broadcasts,
#           with a link to the login table beside it, and its man page
# The folders are fixed rather than taken from GNUInstallDirs, because the login table is
# found relative to the executable and the two must stay in step.
set(TRESSEL_INSTALL_BINDIR bin)
set(TRESSEL_INSTALL_DATADIR share)
set(TRESSEL_INSTALL_SIMDIR lib/tressel)
set(TRESSEL_INSTALL_MANDIR share/man/man1)
# The user units go where systemd looks for those of packages (/usr/lib/systemd/user).
set(TRESSEL_INSTALL_USERUNITDIR lib/systemd/user)

# The release's date in the metainfo: SOURCE_DATE_EPOCH's when set (the package build sets
# it from the last commit), so that two builds of one commit give the same file; else the
# build's.
string(TIMESTAMP TRESSEL_RELEASE_DATE "%Y-%m-%d" UTC)

set(tressel_generated ${CMAKE_BINARY_DIR}/install-files)
file(MAKE_DIRECTORY ${tressel_generated})

# --- common -------------------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/resources/login-table.bin
        DESTINATION ${TRESSEL_INSTALL_DATADIR}/tressel COMPONENT common)

# Each package's copyright and changelog are debhelper's (debian/copyright, debian/changelog).
find_program(TRESSEL_GZIP gzip REQUIRED)

# Man pages, compressed as Debian wants them (-n: no name or time inside, so the same
# source gives the same file).
function(tressel_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${TRESSEL_GZIP} ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
# One man page per program, version filled in, compressed.
function(tressel_install_man program component)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${program}.1 ${tressel_generated}/${program}.1 @ONLY)
  tressel_gzip_file(${tressel_generated}/${program}.1 ${tressel_generated}/${program}.1.gz)
  set_property(GLOBAL APPEND PROPERTY TRESSEL_MAN_PAGES ${tressel_generated}/${program}.1.gz)
  install(FILES ${tressel_generated}/${program}.1.gz DESTINATION ${TRESSEL_INSTALL_MANDIR} COMPONENT ${component})
endfunction()

# --- dialog -------------------------------------------------------------------------------
if(TARGET tressel)
  install(TARGETS tressel RUNTIME DESTINATION ${TRESSEL_INSTALL_BINDIR} COMPONENT dialog)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/tressel.desktop
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/applications COMPONENT dialog)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/tressel.svg
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT dialog)
  # AppStream names the file after the component's id.
  configure_file(${PROJECT_SOURCE_DIR}/resources/tressel.metainfo.xml
                 ${tressel_generated}/org.tressel.tressel.metainfo.xml @ONLY)
  install(FILES ${tressel_generated}/org.tressel.tressel.metainfo.xml
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/metainfo COMPONENT dialog)
  tressel_install_man(tressel dialog)
endif()

# --- fetch --------------------------------------------------------------------------------
if(TARGET tressel-fetch)
  install(TARGETS tressel-fetch RUNTIME DESTINATION ${TRESSEL_INSTALL_BINDIR} COMPONENT fetch)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/tressel-fetch
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/bash-completion/completions COMPONENT fetch)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tressel-fetch@.service
                ${PROJECT_SOURCE_DIR}/packaging/systemd/tressel-fetch@.timer
                ${PROJECT_SOURCE_DIR}/packaging/systemd/tressel-fetch-all.service
                ${PROJECT_SOURCE_DIR}/packaging/systemd/tressel-fetch-all.timer
          DESTINATION ${TRESSEL_INSTALL_USERUNITDIR} COMPONENT fetch)
  tressel_install_man(tressel-fetch fetch)
endif()

# --- sim ----------------------------------------------------------------------------------
if(TARGET ardo-sim)
  install(TARGETS ardo-sim RUNTIME DESTINATION ${TRESSEL_INSTALL_SIMDIR} COMPONENT sim)
  # The simulator finds the login table beside itself: a relative link into share/tressel/,
  # right wherever the prefix is.
  file(CREATE_LINK ../../${TRESSEL_INSTALL_DATADIR}/tressel/login-table.bin
       ${tressel_generated}/login-table.bin SYMBOLIC)
  install(FILES ${tressel_generated}/login-table.bin DESTINATION ${TRESSEL_INSTALL_SIMDIR} COMPONENT sim)
  tressel_install_man(ardo-sim sim)
endif()

get_property(tressel_man_pages GLOBAL PROPERTY TRESSEL_MAN_PAGES)
add_custom_target(tressel-install-files ALL DEPENDS ${tressel_man_pages})
