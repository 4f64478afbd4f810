# A library of Linux code that Windows programs load under Wine: how a stand-in reaches a Linux library.
#
#   nimo_add_winelib(NAME FILE EXPORTS list.def SOURCES ... [OPTIONS -I... -D...] [LIBRARIES -l...] [FOLDER dir])
#
# makes bin/FILE.dll, or bin/dir/FILE.dll, and the target NAME to link with. The sources see no Windows header, and
# define their exports with __attribute__((ms_abi)). Paths are relative to the current source folder.
function(nimo_add_winelib name file)
    cmake_parse_arguments(arg "" "EXPORTS;FOLDER" "SOURCES;OPTIONS;LIBRARIES" ${ARGN})
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(exports ${CMAKE_CURRENT_SOURCE_DIR}/${arg_EXPORTS})
    cmake_path(APPEND CMAKE_RUNTIME_OUTPUT_DIRECTORY ${arg_FOLDER} ${file}.dll OUTPUT_VARIABLE dll)
    set(imports ${folder}/lib${name}.a)
    file(MAKE_DIRECTORY ${folder})

    set(objects "")
    foreach(source IN LISTS arg_SOURCES ITEMS ${PROJECT_SOURCE_DIR}/standin/WinelibMain.cpp)
        cmake_path(ABSOLUTE_PATH source)
        cmake_path(GET source STEM stem)
        set(object ${folder}/${stem}.o)
        list(APPEND objects ${object})
        add_custom_command(
            OUTPUT ${object}
            COMMAND g++ -std=c++20 -O1 -fPIC -DSTANDIN_WINELIB -I${PROJECT_SOURCE_DIR} ${arg_OPTIONS}
                    -Wall -Wextra -Wconversion -Wshadow -Werror
                    -MD -MF ${object}.d -o ${object} -c ${source}
            DEPENDS ${source}
            DEPFILE ${object}.d
            VERBATIM)
    endforeach()

    # Debian's wineg++ splits its arguments at spaces, so it is given no paths.
    list(TRANSFORM objects REPLACE ".*/" "" OUTPUT_VARIABLE object_names)
    add_custom_command(
        OUTPUT ${dll} ${imports}
        COMMAND ${CMAKE_COMMAND} -E copy ${exports} ${file}.def
        COMMAND wineg++ -m64 -shared -o ${file}.dll.so ${file}.def ${object_names} ${arg_LIBRARIES}
        COMMAND ${CMAKE_COMMAND} -E copy ${folder}/${file}.dll.so ${dll}
        COMMAND ${CMAKE_DLLTOOL} --input-def ${exports} --output-lib ${imports}
        DEPENDS ${exports} ${objects}
        WORKING_DIRECTORY ${folder}
        VERBATIM)
    add_custom_target(${name}_files ALL DEPENDS ${dll} ${imports})

    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${imports})
    add_dependencies(${name} ${name}_files)
endfunction()
