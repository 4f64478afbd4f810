# Checks the Windows library as a user's machine would see it.
#   cmake -DOBJDUMP=... -DLIBRARY=... -P CheckLibrary.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} --private-headers ${LIBRARY} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)

function(require pattern what)
    if(NOT headers MATCHES "${pattern}")
        message(SEND_ERROR "${LIBRARY} ${what}")
    endif()
endfunction()

require("file format pei-x86-64" "is not for x64")
require("\tDYNAMIC_BASE\n" "has no ASLR")
require("\tHIGH_ENTROPY_VA\n" "has no 64-bit ASLR")
require("\tNX_COMPAT\n" "has no NX")
require("Entry 5 0*[1-9a-f][0-9a-f]* [0-9a-f]+ Base Relocation" "cannot be relocated")
require("Type Table[^\n]*\n[^\n]*Entry: ID: 0x0*10," "has no version resource")

require("Ordinal Base[ \t]+1\n" "does not number its exports from 1")
require("Export Address Table[ \t]+00000001\n" "does not have exactly one export")
require("\\[Ordinal/Name Pointer\\] Table\n\t\\[ +0\\] Load\n" "does not export Load first")

set(system advapi32 bcrypt crypt32 kernel32 msvcrt ncrypt winscard)
require("DLL Name: " "has no imports")
string(REGEX MATCHALL "DLL Name: [^.\n]+" imports "${headers}")
foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" name ${import})
    string(TOLOWER ${name} name)
    if(NOT name IN_LIST system)
        message(SEND_ERROR "${LIBRARY} imports ${name}, which is not one of: ${system}")
    endif()
endforeach()
