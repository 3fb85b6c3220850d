# What the Windows DLL has beyond the common sources: its entry point, serial
# backend and sockets (Winsock 2), the C interface's export list, a version
# resource, and the import library for MSVC-ABI toolchains beside mingw-w64's
# own. mingw-w64's is libOptiswap.a, as its system import libraries are named:
# ld's -lOptiswap finds it before Optiswap.lib (the C functions only) with or
# without -static, which skips libOptiswap.dll.a.
enable_language(RC)

# optiswap_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION)
function(optiswap_version_resource target file_name file_type description)
    set(OPTISWAP_RC_FILE_NAME ${file_name})
    set(OPTISWAP_RC_FILE_TYPE ${file_type})
    set(OPTISWAP_RC_DESCRIPTION ${description})
    set(OPTISWAP_RC_INTERNAL_NAME ${target})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()

target_sources(optiswap PRIVATE src/dllmain/DllMain.cpp serial_port/NativePort_win32.cpp serial_port/PortList_win32.cpp
    serial_port/Socket_win32.cpp src/capi/Optiswap.def)
target_link_libraries(optiswap PRIVATE ws2_32)
set_target_properties(optiswap PROPERTIES OUTPUT_NAME Optiswap PREFIX "" IMPORT_PREFIX lib IMPORT_SUFFIX .a)
optiswap_version_resource(optiswap Optiswap.dll VFT_DLL "Optiswap lens changer controllers")

find_program(OPTISWAP_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED
    DOC "llvm-dlltool, which makes the MSVC-style import library Optiswap.lib")
set(OPTISWAP_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/lib/Optiswap.lib)
add_custom_command(OUTPUT ${OPTISWAP_MSVC_IMPORT_LIBRARY}
    COMMAND ${OPTISWAP_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/src/capi/Optiswap.def
        -D Optiswap.dll -l ${OPTISWAP_MSVC_IMPORT_LIBRARY}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/capi/Optiswap.def
    COMMENT "Import library for MSVC-ABI hosts: Optiswap.lib")
add_custom_target(optiswap_msvc_import_library ALL DEPENDS ${OPTISWAP_MSVC_IMPORT_LIBRARY})
add_dependencies(optiswap optiswap_msvc_import_library)
