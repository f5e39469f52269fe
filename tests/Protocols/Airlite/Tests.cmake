# Stand-ins for the console vendor's library, loaded at run time by the Airlite tests: one with
# every entry point the connection resolves, one without the LED blink entry.
foreach(stub airlite_stub airlite_stub_partial)
  add_library(${stub} MODULE ${CMAKE_CURRENT_LIST_DIR}/AirliteStubLibrary.cpp)
  target_include_directories(${stub} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(AirliteConnectionTest ${stub})
endforeach()
target_compile_definitions(airlite_stub_partial PRIVATE AIRLITE_STUB_WITHOUT_BLINK)
target_compile_definitions(AirliteConnectionTest PRIVATE AIRLITE_STUB_LIBRARY="$<TARGET_FILE:airlite_stub>"
                           AIRLITE_STUB_PARTIAL_LIBRARY="$<TARGET_FILE:airlite_stub_partial>")
