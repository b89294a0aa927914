# Precompiled headers: most of a test's or the stand-in kernel's compile time
# is spent parsing the same C++ library and GoogleTest headers again.

set(VESK_PCH_STD <algorithm> <cstdint> <cstring> <functional> <map> <memory>
                 <optional> <string> <string_view> <vector>)

function(vesk_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vesk_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every test program and test library in DIR and below gets GoogleTest and the
# standard headers precompiled, once per target.
function(vesk_precompile_tests dir)
  vesk_targets_below(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(pch ${t} PRECOMPILE_HEADERS)
    if(NOT type MATCHES "EXECUTABLE|STATIC_LIBRARY" OR pch)
      continue()
    endif()
    set(headers)
    foreach(h <gtest/gtest.h> ${VESK_PCH_STD})
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${t} PRIVATE ${headers})
  endforeach()
endfunction()

# The stand-in kernel's headers pull in the C++ library; its sources and the
# models parse it once per target instead of once per file.
function(vesk_precompile_std target)
  set(headers)
  foreach(h ${VESK_PCH_STD} <deque> <set> <unordered_map> <ostream>)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
