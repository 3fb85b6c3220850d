/* The C interface used from C: this file is compiled as C99 with every
 * warning an error, and linking it proves that the functions are unmangled. */
#include <OptiswapC.h>

#include "capi_c99.h"

#include <stddef.h>

int SimulationSessionFromC(void)
{
    OptiswapRecord record;
    OptiswapChanger *changer = optiswap_create(OPTISWAP_SIMULATION, 4);
    int position = -7;
    int steps = 0;
    if (changer == NULL)
        return -1;
    optiswap_record_init(&record, 1);
    record.port_no = "3";
    steps += optiswap_connect(changer, &record);
    steps += optiswap_set_position(changer, 2);
    steps += optiswap_wait_for_move(changer, 1000);
    steps += optiswap_forward(changer);
    steps += optiswap_backward(changer);
    steps += optiswap_go_homing(changer);
    steps += optiswap_get_position(changer, &position) && position == -7;
    steps += optiswap_get_index(changer) == 4;
    optiswap_set_parent(changer, NULL);
    optiswap_disconnect(changer);
    optiswap_destroy(changer);
    return steps;
}
