# What `cmake --install` puts where a desktop finds it. The program and its helpers live
# together in lib/tavvel, because the program looks for llama-server and vec0.so beside its
# own executable (as the kernel names it, links resolved); bin/ holds links to the two
# executables, share/ the desktop entry and the icon.
include(GNUInstallDirs)
set(TAVVEL_INSTALL_PKGDIR ${CMAKE_INSTALL_LIBDIR}/tavvel)

install(TARGETS tavvel tavvel-invoke RUNTIME DESTINATION ${TAVVEL_INSTALL_PKGDIR})
foreach(helper llama-server vec0.so)
  install(PROGRAMS ${TAVVEL_THIRD_PARTY_BIN}/${helper} DESTINATION ${TAVVEL_INSTALL_PKGDIR}
          OPTIONAL)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.tavvel.app.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The entry names the installed program by its absolute path, so it works from any prefix
# whether or not that prefix's bin is on PATH; the prefix is known only when installing.
install(CODE "
  set(TAVVEL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TAVVEL_INSTALL_PKGDIR \"${TAVVEL_INSTALL_PKGDIR}\")
  set(TAVVEL_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TAVVEL_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake)

# Without a packager in between (no DESTDIR), the desktop's handler cache learns about the
# tavvel scheme and the Markdown types now.
install(CODE "
  find_program(TAVVEL_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(TAVVEL_UPDATE_DESKTOP_DATABASE AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND \${TAVVEL_UPDATE_DESKTOP_DATABASE} -q
                    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  endif()
")

# The licences of the font files compiled into the program for the exports.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/licenses/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavvel/licenses)
