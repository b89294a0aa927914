# The handset's default firmware directory, filled at build time by small
# generator programs that write synthetic firmware files into it.
set(VESK_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
add_custom_target(firmware ALL)

# vesk_add_firmware(<generator> SOURCES <file.cpp>... FILES <name>...)
# Builds the generator and runs it with the firmware directory as its only
# argument; FILES are the names it writes there, relative to the directory.
function(vesk_add_firmware generator)
  cmake_parse_arguments(ARG "" "" "SOURCES;FILES" ${ARGN})
  add_executable(${generator} ${ARG_SOURCES})
  set(outputs "")
  foreach(f ${ARG_FILES})
    list(APPEND outputs ${VESK_FIRMWARE_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_FIRMWARE_DIR}
    COMMAND ${generator} ${VESK_FIRMWARE_DIR}
    DEPENDS ${generator}
    COMMENT "FIRMWARE ${ARG_FILES}"
    VERBATIM)
  add_custom_target(${generator}_files DEPENDS ${outputs})
  add_dependencies(firmware ${generator}_files)
endfunction()
