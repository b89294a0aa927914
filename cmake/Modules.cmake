# Kernel modules: one shared object NAME.ko each in build/*/modules/, plus a
# modules.dep listing the modules whose symbols each one needs.
set(VESK_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set_property(GLOBAL PROPERTY VESK_MODULE_DEP_LINES "")
set_property(GLOBAL PROPERTY VESK_MODULE_TARGETS "")

function(vesk_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".ko"
                        LIBRARY_OUTPUT_DIRECTORY ${VESK_MODULE_DIR})
  target_compile_definitions(${name} PRIVATE KBUILD_MODNAME="${name}")
  # Unique symbols would pin the object in memory and keep a reload's data stale.
  # Callbacks in operation tables often ignore arguments, as in the kernel.
  target_compile_options(${name} PRIVATE -fno-gnu-unique -Wno-unused-parameter)
  target_link_libraries(${name} PRIVATE vesk_kernel_headers)
  foreach(dep ${M_DEPENDS})
    add_dependencies(${name} ${dep})
  endforeach()
  list(JOIN M_DEPENDS " " deps)
  set_property(GLOBAL APPEND_STRING PROPERTY VESK_MODULE_DEP_LINES "${name}: ${deps}\n")
  set_property(GLOBAL APPEND PROPERTY VESK_MODULE_TARGETS ${name})
endfunction()

# Call once, after every module was added.
function(vesk_write_module_index)
  get_property(lines GLOBAL PROPERTY VESK_MODULE_DEP_LINES)
  get_property(targets GLOBAL PROPERTY VESK_MODULE_TARGETS)
  file(GENERATE OUTPUT ${VESK_MODULE_DIR}/modules.dep CONTENT "${lines}")
  add_custom_target(modules ALL)
  if(targets)
    add_dependencies(modules ${targets})
  endif()
endfunction()
