# A linker map beside every Windows program and DLL (<file>.map): which archive members the
# static runtime contributed. The release's bill of materials is made from these maps.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_CREATE_SHARED_LIBRARY " -Wl,-Map=<TARGET>.map")
  string(APPEND CMAKE_${lang}_LINK_EXECUTABLE " -Wl,-Map=<TARGET>.map")
endforeach()
