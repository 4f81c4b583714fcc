# Shared settings of the project's own targets.

function(ql_target_defaults target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /WX)
    else()
        # Deprecations stay warnings: Qt and OpenSSL deprecate calls in releases newer than the
        # ones this is built against (Qt 6.4, OpenSSL 3.0), and a newer system should warn the
        # developer, not stop the build.
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
            -Wno-error=deprecated-declarations)
    endif()
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
        target_compile_definitions(${target} PRIVATE
            QT_NO_URL_CAST_FROM_STRING QT_NO_CAST_FROM_BYTEARRAY QT_NO_FOREACH
            QT_STRICT_ITERATORS QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
    endif()
endfunction()

if(QL_SANITIZE AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# A static library of one subsystem: every .cpp of the folder (posix or win subfolders are the
# platform layer's own business). LIBS are the layers right below it, each named once.
function(ql_add_library target)
    cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    ql_target_defaults(${target})
endfunction()

# One Qt Test executable per tst_*.cpp in the calling folder, each a CTest entry, linked with the
# test kit (tests/support, ql_testkit) and LIBS, which name the kit's higher libraries a folder
# needs (ql_testkit_engine, ql_testkit_launcher, ql_testkit_qml); a folder's own support/*.cpp
# (the conformance cases) are compiled in.
# Tests run on the offscreen platform with test-mode standard paths, in a working folder of their
# own.
function(ql_add_tests)
    cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/support/*.h)
    foreach(test_src ${tests})
        get_filename_component(name ${test_src} NAME_WE)
        add_executable(${name} ${test_src} ${helpers})
        target_link_libraries(${name} PRIVATE ql_testkit ${ARG_LIBS})
        target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
        ql_target_defaults(${name})
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;ASAN_OPTIONS=detect_leaks=0"
            TIMEOUT 300
            LABELS "${ARG_LABEL}")
    endforeach()
endfunction()
