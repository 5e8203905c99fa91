# Runs at install time (from cmake/install.cmake): writes the desktop entry for the prefix
# being installed and links the executables into bin/.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# Exec= takes the path in double quotes; these characters would need escapes there, and
# a percent sign would be read as a field code.
foreach(c "\"" "`" "$" "\\" "%")
  string(FIND "${prefix}" "${c}" at)
  if(at GREATER_EQUAL 0)
    message(FATAL_ERROR "The desktop entry cannot name a program under ${prefix}: the prefix holds the character ${c}.")
  endif()
endforeach()
set(TAVVEL_DESKTOP_TRYEXEC "${prefix}/${TAVVEL_INSTALL_PKGDIR}/tavvel")
# Quoted only when a reserved character asks for it: simple openers take the first word of
# Exec as it stands and do not undo quotes.
if(TAVVEL_DESKTOP_TRYEXEC MATCHES "[ \t'<>~|&;*?#()]")
  set(TAVVEL_DESKTOP_EXEC "\"${TAVVEL_DESKTOP_TRYEXEC}\"")
else()
  set(TAVVEL_DESKTOP_EXEC "${TAVVEL_DESKTOP_TRYEXEC}")
endif()
# Written straight into the prefix: two installs of one build into different prefixes at
# the same time must not share a configured file.
set(entry "$ENV{DESTDIR}${prefix}/${TAVVEL_INSTALL_DATADIR}/applications/com.tavvel.app.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${TAVVEL_SOURCE_DIR}/packaging/com.tavvel.app.desktop.in" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")

set(bindir "$ENV{DESTDIR}${prefix}/${TAVVEL_INSTALL_BINDIR}")
file(MAKE_DIRECTORY "${bindir}")
foreach(program tavvel tavvel-invoke)
  message(STATUS "Installing: ${bindir}/${program}")
  file(CREATE_LINK "../${TAVVEL_INSTALL_PKGDIR}/${program}" "${bindir}/${program}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bindir}/${program}")
endforeach()
