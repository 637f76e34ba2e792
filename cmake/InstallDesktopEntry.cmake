# Run by `cmake --install` (install(SCRIPT)) with TARNWICK_DESKTOP_ENTRY set
# to the source of the applications menu's entry: installs it with Exec
# naming the installed program by its full path below the prefix given now,
# since ~/.local/bin joins PATH only at a login after it exists. The path is
# quoted as one argument, then escaped as a desktop-entry string.
set(_tw_program "${CMAKE_INSTALL_PREFIX}/${TARNWICK_BINDIR}/tarnwick-app")
string(REPLACE "\\" "\\\\" _tw_exec "${_tw_program}")
foreach(_tw_special "\"" "`" "$")
  string(REPLACE "${_tw_special}" "\\${_tw_special}" _tw_exec "${_tw_exec}")
endforeach()
string(REPLACE "%" "%%" _tw_exec "${_tw_exec}")
string(REPLACE "\\" "\\\\" _tw_exec "\"${_tw_exec}\"")
file(READ "${TARNWICK_DESKTOP_ENTRY}" _tw_text)
string(REPLACE "\nExec=tarnwick-app\n" "\nExec=${_tw_exec}\n" _tw_text "${_tw_text}")
set(_tw_entry "${CMAKE_INSTALL_PREFIX}/${TARNWICK_DATADIR}/applications/tarnwick.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${_tw_entry}")
file(WRITE "$ENV{DESTDIR}${_tw_entry}" "${_tw_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_tw_entry}")
