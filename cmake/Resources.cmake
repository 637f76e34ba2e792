# The core's resources (the cleanup catalog). The program finds them in
# share/tarnwick beside the folder it runs from: PREFIX/bin/tarnwick reads
# PREFIX/share/tarnwick. The build folder gets the same layout, so that the
# test programs (build/Tests/...) read the shipped files too.
set(TARNWICK_RESOURCE_FILES
  ${CMAKE_SOURCE_DIR}/Sources/TarnwickCore/Resources/waste-catalog.json)

# The tool itself is built in Sources/tarnwick, so it reads Sources/share.
foreach(_resource ${TARNWICK_RESOURCE_FILES})
  get_filename_component(_name ${_resource} NAME)
  configure_file(${_resource} ${CMAKE_BINARY_DIR}/share/tarnwick/${_name} COPYONLY)
  configure_file(${_resource} ${CMAKE_BINARY_DIR}/Sources/share/tarnwick/${_name} COPYONLY)
endforeach()

install(FILES ${TARNWICK_RESOURCE_FILES} DESTINATION share/tarnwick)
