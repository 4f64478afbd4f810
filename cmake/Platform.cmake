# The platform as the product sees it: the system's import libraries on Windows. On Linux the stand-ins attach
# themselves to these targets.
add_library(platform_kernel INTERFACE)
add_library(platform_winscard INTERFACE)
add_library(platform_crypto INTERFACE)

if(WIN32)
    target_link_libraries(platform_kernel INTERFACE kernel32 advapi32)
    target_link_libraries(platform_winscard INTERFACE winscard)
    target_link_libraries(platform_crypto INTERFACE advapi32 crypt32 bcrypt ncrypt)
endif()

set(ZLIB_USE_STATIC_LIBS ${WIN32})
find_package(ZLIB REQUIRED)
