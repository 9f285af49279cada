# vestrano_component(NAME DEPS <components...> LIBS <libraries...> TEST_LIBS <libraries...>)
#
# Builds the static library vestrano_NAME from the folder's *.cpp files. Files named
# *_test.cpp are the component's unit tests (*_posix_test.cpp on POSIX only);
# *_posix.cpp and *_windows.cpp are platform backends, compiled only on their
# platform. The tests become one
# executable NAME_test whose cases are registered with CTest under the label NAME.
# The library links DEPS and LIBS privately, since its headers show only our own
# types (a static library still hands them on to the final link); the tests look
# inside the component and get them too, beside TEST_LIBS.
function(vestrano_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    get_filename_component(fname ${src} NAME)
    if(fname MATCHES "_posix_test\\.cpp$")
      if(NOT WIN32)
        list(APPEND test_sources ${src})
      endif()
    elseif(fname MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(fname MATCHES "_windows\\.cpp$")
      if(WIN32)
        list(APPEND lib_sources ${src})
      endif()
    elseif(fname MATCHES "_posix\\.cpp$")
      if(NOT WIN32)
        list(APPEND lib_sources ${src})
      endif()
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(deps "")
  foreach(d ${ARG_DEPS})
    list(APPEND deps vestrano_${d})
  endforeach()

  if(lib_sources)
    add_library(vestrano_${name} STATIC ${lib_sources})
    target_include_directories(vestrano_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vestrano_${name} PRIVATE ${deps} ${ARG_LIBS})
  else()
    add_library(vestrano_${name} INTERFACE)
    target_include_directories(vestrano_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vestrano_${name} INTERFACE ${deps} ${ARG_LIBS})
  endif()
  vestrano_warnings(vestrano_${name})

  if(VESTRANO_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE vestrano_${name} ${deps} ${ARG_LIBS} ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VESTRANO_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VESTRANO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    vestrano_warnings(${name}_test)
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(vestrano_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
