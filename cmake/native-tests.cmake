# Unit tests of the portable core (and of the simulator), run natively under ASan + UBSan.
file(GLOB unit_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
add_executable(unit_tests ${unit_test_sources})
target_link_libraries(unit_tests PRIVATE talvo_core GTest::gtest_main)
foreach(sim IN ITEMS gwsim_lib gwsim_maintenance_lib scpcli_core)
  if(TARGET ${sim})
    target_link_libraries(unit_tests PRIVATE ${sim})
  endif()
endforeach()
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

# Fuzz targets: one libFuzzer binary each, plus a replay of the committed seeds as an ordinary test.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE talvo_core)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_executable(${name}_replay ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE talvo_core)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_test(NAME fuzz_replay_${corpus}
           COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
endforeach()

# The capture the Wireshark dissector test decodes (tests/wireshark/check_dissector.py, run by
# scripts/test.sh): the driver's encoders against the simulators, written as a pcap.
if(TARGET gwsim_lib AND TARGET gwsim_maintenance_lib AND TARGET scpcli_core)
  add_executable(talvo_capture ${CMAKE_SOURCE_DIR}/tests/wireshark/talvo_capture.cpp
                               ${CMAKE_SOURCE_DIR}/tests/wireshark/pcap_writer.cpp)
  target_link_libraries(talvo_capture PRIVATE talvo_core gwsim_lib gwsim_maintenance_lib scpcli_core)
endif()
