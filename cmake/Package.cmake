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
