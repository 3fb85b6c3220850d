# find_package(Optiswap) gives the imported target Optiswap::optiswap.
include("${CMAKE_CURRENT_LIST_DIR}/OptiswapTargets.cmake")
