enable_testing()

# Debian's GoogleTest comes as sources, which are built with each preset's compiler and sanitizers.
set(NIMO_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(INSTALL_GTEST OFF)
add_subdirectory(${NIMO_GOOGLETEST_DIR} googletest EXCLUDE_FROM_ALL SYSTEM)

# One GoogleTest program, run as one CTest test: under Wine each process takes about a second to start. What follows
# RUN_ARGS is given to the program when CTest runs it.
function(nimo_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 TEST "" "" RUN_ARGS)
    add_executable(${name} ${TEST_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE nimo_options nimo_test_main)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/run $<TARGET_FILE:${name}> --gtest_brief=1 ${TEST_RUN_ARGS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# For a program that counts or refuses allocations: it replaces the allocator of the whole process.
function(nimo_use_test_allocator name)
    target_link_libraries(${name} PRIVATE nimo_test_allocator)
    if(NIMO_SANITIZERS MATCHES "thread")
        # Linked by the C++ driver, ThreadSanitizer's runtime brings an operator new that wins over the program's own.
        # The C driver leaves it out, and the runtime still sees every block through malloc.
        set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
    endif()
endfunction()
