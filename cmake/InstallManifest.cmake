# Run by `cmake --install` (install(SCRIPT)) at its first and last step, with
# TARNWICK_INSTALL_STEP set to "begin" or "end"; every variable lives on from
# one step to the next in the install's own scope.
#
# begin: notes which of the folders the install writes into are missing, so
#   the uninstall removes only folders the install made, and decides where
#   the file manager's module goes below the prefix given now.
# end: writes share/tarnwick/install-manifest.txt below the prefix: what
#   this and every earlier install there wrote, one path a line relative to
#   the prefix (a folder it made ends in "/"; a file outside the prefix keeps
#   its absolute path). The self-update exchanges only a prefix that holds
#   nothing else, and scripts/uninstall.sh removes what it lists.
set(_tw_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_tw_manifest "${_tw_root}/share/tarnwick/install-manifest.txt")

if(TARNWICK_INSTALL_STEP STREQUAL "begin")
  # Nautilus looks in the multiarch folder below /usr; other prefixes keep
  # the module inside them.
  if(NOT TARNWICK_NAUTILUS_EXTENSION_DIR)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND TARNWICK_LIBRARY_ARCHITECTURE)
      set(TARNWICK_NAUTILUS_EXTENSION_DIR "lib/${TARNWICK_LIBRARY_ARCHITECTURE}/nautilus/extensions-4")
    else()
      set(TARNWICK_NAUTILUS_EXTENSION_DIR "lib/nautilus/extensions-4")
    endif()
  endif()
  if(IS_ABSOLUTE "${TARNWICK_NAUTILUS_EXTENSION_DIR}")
    set(TARNWICK_NAUTILUS_DESTINATION "${TARNWICK_NAUTILUS_EXTENSION_DIR}")
  else()
    set(TARNWICK_NAUTILUS_DESTINATION "${CMAKE_INSTALL_PREFIX}/${TARNWICK_NAUTILUS_EXTENSION_DIR}")
  endif()
  set(_tw_made_folders "")
  if(NOT EXISTS "${_tw_root}")
    list(APPEND _tw_made_folders "./")
  endif()
  foreach(_tw_folder IN LISTS TARNWICK_INSTALL_FOLDERS TARNWICK_NAUTILUS_EXTENSION_DIR)
    while(NOT _tw_folder STREQUAL "" AND NOT _tw_folder STREQUAL "." AND NOT IS_ABSOLUTE "${_tw_folder}")
      if(NOT EXISTS "${_tw_root}/${_tw_folder}")
        list(APPEND _tw_made_folders "${_tw_folder}/")
      endif()
      get_filename_component(_tw_folder "${_tw_folder}" DIRECTORY)
    endwhile()
  endforeach()
  return()
endif()

set(_tw_lines "")
if(EXISTS "${_tw_manifest}")
  file(STRINGS "${_tw_manifest}" _tw_lines)
endif()
# The list CMake keeps names each file without DESTDIR.
set(_tw_installed "share/tarnwick/install-manifest.txt")
string(LENGTH "${CMAKE_INSTALL_PREFIX}/" _tw_length)
foreach(_tw_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(SUBSTRING "${_tw_file}" 0 ${_tw_length} _tw_head)
  if(_tw_head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
    string(SUBSTRING "${_tw_file}" ${_tw_length} -1 _tw_file)
  endif()
  list(APPEND _tw_installed "${_tw_file}")
endforeach()
# A component installed alone leaves some of the folders unmade.
foreach(_tw_folder IN LISTS _tw_made_folders)
  foreach(_tw_file IN LISTS _tw_installed)
    string(FIND "${_tw_file}" "${_tw_folder}" _tw_at)
    if(_tw_at EQUAL 0 OR _tw_folder STREQUAL "./")
      list(APPEND _tw_lines "${_tw_folder}")
      break()
    endif()
  endforeach()
endforeach()
list(APPEND _tw_lines ${_tw_installed})
list(REMOVE_DUPLICATES _tw_lines)
list(SORT _tw_lines)
list(JOIN _tw_lines "\n" _tw_text)
message(STATUS "Installing: ${_tw_manifest}")
file(WRITE "${_tw_manifest}" "${_tw_text}\n")

# CMake writes its own list into the build folder after this; one left there
# by an install as another user (sudo) would end this one in "Permission
# denied".
if(CMAKE_INSTALL_COMPONENT)
  set(_tw_build_manifest "${TARNWICK_BINARY_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(_tw_build_manifest "${TARNWICK_BINARY_DIR}/install_manifest.txt")
endif()
if(EXISTS "${_tw_build_manifest}")
  execute_process(COMMAND test -w "${_tw_build_manifest}" RESULT_VARIABLE _tw_writable)
  if(NOT _tw_writable EQUAL 0)
    file(REMOVE "${_tw_build_manifest}")
  endif()
endif()
