# Tests of the driver under Wine. They load the DLL the way the host does and call its exports;
# internal pieces that need the platform (queues, sockets) are tested against the edge objects.
file(GLOB wine_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*_test.cpp)
if(wine_test_sources)
add_executable(wine_tests ${wine_test_sources} ${CMAKE_SOURCE_DIR}/tests/wine/harness.cpp
               ${CMAKE_SOURCE_DIR}/tests/wine/scp_host.cpp ${CMAKE_SOURCE_DIR}/tests/wine/import_patch.cpp)
target_include_directories(wine_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(wine_tests PRIVATE UNICODE _UNICODE TALVO_DLL_FILE="${TALVO_DLL_NAME}.dll")
target_link_libraries(wine_tests PRIVATE talvo_core GTest::gtest_main ${talvo_system_libs} version)
add_dependencies(wine_tests talvo_version)
foreach(sim IN ITEMS gwsim_lib gwsim_maintenance_lib)
  if(TARGET ${sim})
    target_link_libraries(wine_tests PRIVATE ${sim})
  endif()
endforeach()
add_dependencies(wine_tests ${TALVO_DLL_NAME})
gtest_discover_tests(wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

file(GLOB internal_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/internal/*_test.cpp)
if(internal_test_sources)
  add_executable(internal_tests ${internal_test_sources} $<TARGET_OBJECTS:talvo_edge>)
  target_include_directories(internal_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(internal_tests PRIVATE UNICODE _UNICODE)
  target_link_libraries(internal_tests PRIVATE talvo_core GTest::gtest_main ${talvo_system_libs})
  gtest_discover_tests(internal_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

# The benchmark of the SCP path (run by hand: scripts/bench.sh).
add_executable(scp_bench ${CMAKE_SOURCE_DIR}/tests/bench/scp_bench.cpp ${CMAKE_SOURCE_DIR}/tests/bench/floor_client.cpp
                         ${CMAKE_SOURCE_DIR}/tests/wine/harness.cpp
                         ${CMAKE_SOURCE_DIR}/tests/wine/scp_host.cpp)
target_include_directories(scp_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(scp_bench PRIVATE UNICODE _UNICODE TALVO_DLL_FILE="${TALVO_DLL_NAME}.dll")
target_link_libraries(scp_bench PRIVATE talvo_core gwsim_lib GTest::gtest ${talvo_system_libs})
add_dependencies(scp_bench ${TALVO_DLL_NAME})

# What the installer tests need from inside Windows: watching for windows, holding a driver loaded,
# locking a registry key, pictures of the installer's pages (tests/release/installer.sh).
add_executable(installer_probe ${CMAKE_SOURCE_DIR}/tests/release/installer_probe.cpp)
target_include_directories(installer_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(installer_probe PRIVATE gwsim_maintenance_lib advapi32 comctl32 shell32)

# The soak test (scripts/soak.sh; a short run in scripts/test.sh): a busy host against the chaos
# simulator, run as the native gwsim beside the Wine process.
file(GLOB soak_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/soak/*.cpp)
add_executable(scp_soak ${soak_sources} ${CMAKE_SOURCE_DIR}/tests/wine/harness.cpp)
target_include_directories(scp_soak PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(scp_soak PRIVATE UNICODE _UNICODE TALVO_DLL_FILE="${TALVO_DLL_NAME}.dll"
                                            TALVO_GWSIM_PROGRAM="${TALVO_GWSIM_PROGRAM}")
target_link_libraries(scp_soak PRIVATE talvo_core gwsim_lib GTest::gtest ${talvo_system_libs})
add_dependencies(scp_soak ${TALVO_DLL_NAME} gwsim_host)

# The API storm (a short run in scripts/test.sh, a long one by hand: scripts/storm.sh): a host that
# misbehaves from several threads at once, against the chaos simulator.
add_executable(scp_storm ${CMAKE_SOURCE_DIR}/tests/storm/storm_main.cpp ${CMAKE_SOURCE_DIR}/tests/soak/chaos_feed.cpp
                         ${CMAKE_SOURCE_DIR}/tests/wine/harness.cpp ${CMAKE_SOURCE_DIR}/tests/wine/scp_host.cpp)
target_include_directories(scp_storm PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(scp_storm PRIVATE UNICODE _UNICODE TALVO_DLL_FILE="${TALVO_DLL_NAME}.dll"
                                             TALVO_GWSIM_PROGRAM="${TALVO_GWSIM_PROGRAM}")
target_link_libraries(scp_storm PRIVATE talvo_core gwsim_lib GTest::gtest ${talvo_system_libs} dbghelp)
add_dependencies(scp_storm ${TALVO_DLL_NAME} gwsim_host)
