/* Prints the library's version through the C interface. */
#include <OptiswapC.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    printf("%s\n", optiswap_version());
    return optiswap_api_version() == OPTISWAP_C_API_VERSION ? 0 : 1;
}
