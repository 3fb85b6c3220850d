# The header with the version macros, made from the project's version into the
# build folder, where the library's users find it beside the public headers.
set(OPTISWAP_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/OptiswapVersion.h.in ${OPTISWAP_GENERATED_INCLUDE_DIR}/OptiswapVersion.h @ONLY)
target_include_directories(optiswap PUBLIC $<BUILD_INTERFACE:${OPTISWAP_GENERATED_INCLUDE_DIR}>)
