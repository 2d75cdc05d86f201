# Shared helpers for the per-folder libraries and their test suites.

function(vpn_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(VPN_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# vpn_module(NAME DEPS ...): a static library vpn_NAME from every .cpp below the current folder.
function(vpn_module name)
    cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(pattern IN LISTS M_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "${pattern}")
    endforeach()
    add_library(vpn_${name} STATIC ${srcs})
    target_include_directories(vpn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vpn_${name} PUBLIC ${M_DEPS})
    vpn_warnings(vpn_${name})
endfunction()

# vpn_test_suite(NAME LABEL label DEPS ...): one GoogleTest executable from every .cpp below the
# current folder, its tests registered with ctest under the label.
function(vpn_test_suite name)
    cmake_parse_arguments(T "" "LABEL" "DEPS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${name}_tests ${srcs})
    # A module's suite gets the doubles of its own layer and below; any other suite gets them all.
    set(support vpn_test_support)
    if(TARGET vpn_test_support_${name})
        set(support vpn_test_support_${name})
    endif()
    target_link_libraries(${name}_tests PRIVATE ${T_DEPS} ${support} GTest::gmock GTest::gtest_main)
    # Fixtures are found by an absolute path: __FILE__ may be relative under a compiler cache.
    target_compile_definitions(${name}_tests PRIVATE VPN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    vpn_warnings(${name}_tests)
    gtest_discover_tests(${name}_tests
        PROPERTIES LABELS ${T_LABEL}
        DISCOVERY_TIMEOUT 120)
endfunction()
