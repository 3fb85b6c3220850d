# The Windows release, made by cpack in the build folder:
# packages/optiswap-<version>-win64.zip holds what cmake --install puts in
# place with the binaries stripped, packages/optiswap-<version>-win64-debug.zip
# their debug files, in the same folders, to unpack over it. Debian packages
# are made from debian/ with dpkg-buildpackage.
if(NOT WIN32)
    return()
endif()
set(CPACK_PACKAGE_NAME optiswap)
set(CPACK_PACKAGE_VENDOR Optiswap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Controllers for motorised lens changers: a C++ and C library, a tool and a Python package")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME optiswap-${PROJECT_VERSION}-win64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified debug)
set(CPACK_ARCHIVE_UNSPECIFIED_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

# The Windows installer, packages/optiswap-<version>-win64.msi, made by wixl
# (Debian's msitools) from what cmake --install puts in place, without the
# debug files, and the manual as HTML: cmake --build build/windows --target msi.
find_program(OPTISWAP_WIXL wixl DOC "wixl, which makes the MSI installer")
find_package(Doxygen)
if(NOT OPTISWAP_WIXL OR NOT DOXYGEN_FOUND)
    add_custom_target(msi COMMAND ${CMAKE_COMMAND} -E echo "The installer needs wixl and doxygen: apt-get install wixl doxygen"
        COMMAND ${CMAKE_COMMAND} -E false)
    return()
endif()
set(OPTISWAP_MSI ${CPACK_PACKAGE_DIRECTORY}/optiswap-${PROJECT_VERSION}-win64.msi)
set(OPTISWAP_MSI_STAGE ${PROJECT_BINARY_DIR}/msi/stage)
add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${OPTISWAP_MSI_STAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_PACKAGE_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${OPTISWAP_MSI_STAGE} --component Unspecified
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/docs/html ${OPTISWAP_MSI_STAGE}/docs/html
    # A fresh build folder has none: cpack, which would make it, may not have run.
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_PACKAGE_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${OPTISWAP_MSI_STAGE} -DVERSION=${PROJECT_VERSION} -DSOURCE=${PROJECT_BINARY_DIR}/msi/optiswap.wxs
        -DOUTPUT=${OPTISWAP_MSI}
        -DWIXL=${OPTISWAP_WIXL} -P ${PROJECT_SOURCE_DIR}/cmake/MakeMsi.cmake
    COMMENT "Windows installer: ${OPTISWAP_MSI}"
    VERBATIM)
add_dependencies(msi optiswap optiswap_msvc_import_library docs)
if(TARGET optiswap_tool)
    add_dependencies(msi optiswap_tool)
endif()
