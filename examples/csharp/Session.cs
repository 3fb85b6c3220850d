// OptiswapHost: a C# host of Optiswap's C interface. With port text ("3" is
// COM3) it drives a Nikon nosepiece through a short session, each move
// confirmed, then tries a port that is not there; without it, a simulation.
// It prints a line per step and exits with the number of steps that went
// wrong.
using System;
using Optiswap;

static class Session
{
    const int MoveTimeoutMs = 5000;
    static int wrong = 0;

    // Why the changer's last operation failed, as the user should read it.
    static string Reason(IntPtr changer)
    {
        int code = OptiswapC.optiswap_last_error(changer);
        if (code >= OptiswapC.DeviceRefused)
            return OptiswapC.optiswap_error_text(code) + " (error " + (code - OptiswapC.DeviceRefused) + ")";
        return "failed (" + OptiswapC.optiswap_error_text(code) + ")";
    }

    // Prints "what: ok" or "what: <reason>"; a result other than the one expected counts wrong.
    static void Step(string what, bool succeeded, IntPtr changer, bool expected = true)
    {
        Console.WriteLine(what + ": " + (succeeded ? "ok" : Reason(changer)));
        if (succeeded != expected)
            ++wrong;
    }

    // A move counts once the changer has done it.
    static void Move(string what, int sent, IntPtr changer, bool expected = true)
    {
        Step(what, sent == 1 && OptiswapC.optiswap_wait_for_move(changer, MoveTimeoutMs) == 1, changer, expected);
    }

    static void Position(IntPtr changer, int expected)
    {
        int position = -1;  // the library writes it only when there is a position
        if (OptiswapC.optiswap_get_position(changer, ref position) == 1) {
            Console.WriteLine("get: " + position);
            if (position != expected)
                ++wrong;
        } else {
            Step("get", false, changer);
        }
    }

    static bool Connect(IntPtr changer, string port)
    {
        var record = new OptiswapC.Record();
        OptiswapC.optiswap_record_init(ref record, 0);
        record.port_no = OptiswapC.ToUtf8(port);
        try {
            return OptiswapC.optiswap_connect(changer, ref record) == 1;
        } finally {
            OptiswapC.FreeUtf8(record.port_no);
        }
    }

    static void Nosepiece(string port)
    {
        IntPtr nikon = OptiswapC.optiswap_create(OptiswapC.Nikon, 0);
        Step("connect", Connect(nikon, port), nikon);
        Move("set 2", OptiswapC.optiswap_set_position(nikon, 2), nikon);
        Position(nikon, 3);  // the nosepiece numbers its positions from 1
        Move("forward", OptiswapC.optiswap_forward(nikon), nikon);
        Position(nikon, 4);
        Move("set 9", OptiswapC.optiswap_set_position(nikon, 9), nikon, false);
        OptiswapC.optiswap_disconnect(nikon);
        Console.WriteLine("disconnect: ok");
        OptiswapC.optiswap_destroy(nikon);

        IntPtr missing = OptiswapC.optiswap_create(OptiswapC.Nikon, 1);
        Step("connect COM200", Connect(missing, "200"), missing, false);
        OptiswapC.optiswap_destroy(missing);
    }

    static void Simulation()
    {
        IntPtr simulation = OptiswapC.optiswap_create(OptiswapC.Simulation, 0);
        Step("connect", Connect(simulation, null), simulation);
        Move("set 2", OptiswapC.optiswap_set_position(simulation, 2), simulation);
        Move("forward", OptiswapC.optiswap_forward(simulation), simulation);
        OptiswapC.optiswap_disconnect(simulation);
        Console.WriteLine("disconnect: ok");
        OptiswapC.optiswap_destroy(simulation);
    }

    static int Main(string[] arguments)
    {
        Console.WriteLine("Optiswap " + OptiswapC.optiswap_version() + ", C interface " + OptiswapC.optiswap_api_version());
        if (OptiswapC.optiswap_api_version() < OptiswapC.ApiVersion) {
            Console.WriteLine("this host needs C interface " + OptiswapC.ApiVersion + " or later");
            return 1;
        }
        if (arguments.Length > 0)
            Nosepiece(arguments[0]);
        else
            Simulation();
        return wrong;
    }
}
