/* What capi_c99.c gives the C++ test: eight when every step of a simulation
 * session through the C interface, compiled as C, succeeded. */
#ifndef OPTISWAP_TESTS_CAPI_C99_H
#define OPTISWAP_TESTS_CAPI_C99_H

#ifdef __cplusplus
extern "C" {
#endif

int SimulationSessionFromC(void);

#ifdef __cplusplus
}
#endif

#endif
