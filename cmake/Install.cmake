# What cmake --install puts in place besides the programs: the headers, the
# library and its import libraries, the CMake package and pkg-config file
# through which other builds find them, the documents, the manual pages and
# the shell completion.
include(CMakePackageConfigHelpers)

if(WIN32)
    set(OPTISWAP_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
    set(OPTISWAP_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
optiswap_install_stripped(optiswap ${OPTISWAP_LIBRARY_DESTINATION} EXPORT OptiswapTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/Optiswap.h include/OptiswapC.h ${OPTISWAP_GENERATED_INCLUDE_DIR}/OptiswapVersion.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    install(FILES ${OPTISWAP_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(OPTISWAP_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Optiswap)
install(EXPORT OptiswapTargets NAMESPACE Optiswap:: DESTINATION ${OPTISWAP_PACKAGE_DIR})
write_basic_package_version_file(OptiswapConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES cmake/OptiswapConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OptiswapConfigVersion.cmake
    DESTINATION ${OPTISWAP_PACKAGE_DIR})

# The file names its prefix relative to its own folder, so that any --prefix works.
file(RELATIVE_PATH OPTISWAP_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" OPTISWAP_PC_TO_PREFIX ${OPTISWAP_PC_TO_PREFIX})
# The Windows build names its library Optiswap.
get_target_property(OPTISWAP_PC_LIBRARY optiswap OUTPUT_NAME)
if(NOT OPTISWAP_PC_LIBRARY)
    set(OPTISWAP_PC_LIBRARY optiswap)
endif()
configure_file(cmake/optiswap.pc.in optiswap.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/optiswap.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The README, the manual it links to, the licence and the example hosts: at
# the top of a Windows tree, in share/doc/optiswap elsewhere.
if(WIN32)
    set(OPTISWAP_DOC_DESTINATION .)
else()
    set(OPTISWAP_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/optiswap)
endif()
install(FILES README.md LICENSE DESTINATION ${OPTISWAP_DOC_DESTINATION})
install(DIRECTORY docs/ DESTINATION ${OPTISWAP_DOC_DESTINATION}/docs)
install(DIRECTORY examples/csharp DESTINATION ${OPTISWAP_DOC_DESTINATION}/examples)
install(FILES examples/CMakeLists.txt examples/c_host.c examples/kernel32.def examples/simulation_host.cpp
    DESTINATION ${OPTISWAP_DOC_DESTINATION}/examples)
include(cmake/ManPages.cmake)
