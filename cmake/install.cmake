# Installation: the programs in bin/, the login table where the programs look for it
# (../share/tressel relative to their own folder), the desktop entry and the icon.
# The folders are fixed rather than taken from GNUInstallDirs, because the login table is
# found relative to the executable and the two must stay in step.
set(TRESSEL_INSTALL_BINDIR bin)
set(TRESSEL_INSTALL_DATADIR share)

foreach(program tressel tressel-fetch ardo-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${TRESSEL_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/login-table.bin
        DESTINATION ${TRESSEL_INSTALL_DATADIR}/tressel)
if(TARGET tressel)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/tressel.desktop
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/tressel.svg
          DESTINATION ${TRESSEL_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
