# Compiler and linker options for everything that is built, GoogleTest included.
set(NIMO_SANITIZERS "" CACHE STRING "Comma-separated list for -fsanitize")
option(NIMO_FUZZ "Build the fuzz targets in place of the test programs" OFF)

if(NIMO_SANITIZERS)
    add_compile_options(-fsanitize=${NIMO_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${NIMO_SANITIZERS})
endif()

if(WIN32)
    # Every binary carries its own runtime, so it imports system libraries only.
    add_link_options(-static)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A library with unique symbols can never be unloaded.
    add_compile_options(-fno-gnu-unique)
endif()

# Programs and stand-in libraries share one folder, where the loader finds them first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# What every target of our own links to. Windows error codes are signed in one header and unsigned in the next, so
# conversions that change only the sign are let through.
add_library(nimo_options INTERFACE)
target_include_directories(nimo_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(nimo_options INTERFACE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
target_compile_options(nimo_options INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wconversion -Wno-sign-conversion -Wshadow -Werror>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>)

# A static library. Nothing in it is exported from the binary that it ends up in.
function(nimo_add_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(${name} PUBLIC nimo_options)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A loadable library. It is called FILE.dll on both targets, so that it is found under the same name.
function(nimo_add_dll name file)
    add_library(${name} SHARED ${ARGN})
    target_link_libraries(${name} PRIVATE nimo_options)
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${file} SUFFIX .dll)
endfunction()

# Puts a program or a loadable library somewhere other than bin/.
function(nimo_set_folder name folder)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${folder} LIBRARY_OUTPUT_DIRECTORY ${folder})
endfunction()
