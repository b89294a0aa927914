# Precompiled headers: much of the stand-in kernel's compile time is spent
# parsing the same C++ library headers again.

set(VESK_PCH_STD <algorithm> <cstdint> <cstring> <functional> <map> <memory>
                 <optional> <string> <string_view> <vector>)

# The stand-in kernel's headers pull in the C++ library; its sources and the
# models parse it once per target instead of once per file.
function(vesk_precompile_std target)
  set(headers)
  foreach(h ${VESK_PCH_STD} <deque> <set> <unordered_map> <ostream>)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
