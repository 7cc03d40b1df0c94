# The Windows edge and the driver DLL itself.
set(TALVO_DLL_NAME "" CACHE STRING "file name of the driver DLL without .dll")
if(NOT TALVO_DLL_NAME)
  message(FATAL_ERROR "configure the Windows builds through the win32/win64 presets")
endif()

file(GLOB talvo_edge_sources CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/scp/*.cpp ${CMAKE_SOURCE_DIR}/runtime/*.cpp
     ${CMAKE_SOURCE_DIR}/config/*.cpp ${CMAKE_SOURCE_DIR}/maintenance/*.cpp)
# An object library, so that DllMain and every export land in the DLL whatever references them.
add_library(talvo_edge OBJECT ${talvo_edge_sources})
target_include_directories(talvo_edge PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(talvo_edge PUBLIC UNICODE _UNICODE)
set(talvo_system_libs ws2_32 user32 advapi32 comctl32 shell32 gdi32)

file(GLOB talvo_rc_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.rc)
add_library(${TALVO_DLL_NAME} SHARED $<TARGET_OBJECTS:talvo_edge> ${talvo_rc_sources}
            ${CMAKE_SOURCE_DIR}/resources/exports.def)
set_target_properties(${TALVO_DLL_NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${TALVO_DLL_NAME})
target_include_directories(${TALVO_DLL_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(${TALVO_DLL_NAME} PRIVATE talvo_core ${talvo_system_libs})
# The 32-bit build exports plain names that bind to the decorated __stdcall symbols.
target_link_options(${TALVO_DLL_NAME} PRIVATE -Wl,--enable-stdcall-fixup)
set_source_files_properties(${talvo_rc_sources} PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/runtime/build_traits.h;${TALVO_VERSION_HEADER}")
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated")
add_dependencies(${TALVO_DLL_NAME} talvo_version)

# The help files the sheet's help button opens, one per language, shipped beside the DLL: the
# Chinese one in the code page of the Chinese Windows it is read on, the English one plain ASCII.
add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp.txt
  COMMAND iconv -f UTF-8 -t GBK -o ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp.txt
          ${CMAKE_SOURCE_DIR}/resources/TalvoPDNhlp.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/TalvoPDNhlp.txt VERBATIM)
add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp_en.txt
  COMMAND iconv -f UTF-8 -t ASCII -o ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp_en.txt
          ${CMAKE_SOURCE_DIR}/resources/TalvoPDNhlp_en.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/TalvoPDNhlp_en.txt VERBATIM)
add_custom_target(help_file ALL DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp.txt
                                        ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp_en.txt)

# What a release takes from this build (scripts/release.sh builds `release_payload` and installs
# these components): `driver` the DLL and its help files, `tools` scpcli, `trace_viewer` tracev,
# `examples` whatever example programs add themselves to it.
add_custom_target(release_payload)
add_dependencies(release_payload ${TALVO_DLL_NAME} help_file)
install(FILES $<TARGET_FILE:${TALVO_DLL_NAME}> ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp.txt
              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TalvoPDNhlp_en.txt
        DESTINATION . COMPONENT driver)
