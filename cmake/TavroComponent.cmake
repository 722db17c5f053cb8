# tavro_component(NAME [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# Declares the static library tavro_NAME from the component folder's src/
# (public headers under include/tavro/NAME/), and, when the folder has tests/,
# the GoogleTest executable tavro_NAME_tests registered with CTest.
set(TAVRO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)

function(tavro_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(tavro_${name} STATIC ${sources})
    target_include_directories(tavro_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                             PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(tavro_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(tavro_${name} PRIVATE ${TAVRO_WARNINGS})
  else()
    add_library(tavro_${name} INTERFACE)
    target_include_directories(tavro_${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(tavro_${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(tests)
    add_executable(tavro_${name}_tests ${tests})
    target_include_directories(tavro_${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                                           "${CMAKE_CURRENT_SOURCE_DIR}/src")
    # The shared test support (components/testing) also tells the tests where
    # the built programs are (TAVRO_BINARY_DIR, TAVRO_SOURCE_DIR).
    target_link_libraries(tavro_${name}_tests PRIVATE tavro_${name} ${ARG_TEST_DEPS} tavro_testing
                                                      GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_options(tavro_${name}_tests PRIVATE ${TAVRO_WARNINGS})
    gtest_discover_tests(tavro_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
