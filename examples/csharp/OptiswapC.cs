// OptiswapC.cs: Optiswap's C interface (OptiswapC.h) for C# hosts, through
// P/Invoke. The library is named "Optiswap": Windows loads Optiswap.dll, and
// Mono on Linux maps the name to liboptiswap.so.1 by the host's .exe.config.
// Text crosses as UTF-8 both ways, converted here, whatever the platform's
// default for strings.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Optiswap
{
    public static class OptiswapC
    {
        const string Library = "Optiswap";

        public const int ApiVersion = 2;
        public const int Simulation = 0, DualTube = 1, LinearTurret = 2, Nikon = 3;
        // Codes of optiswap_last_error at or above this are the device's own refusals.
        public const int DeviceRefused = 0x20000000;

        // The connection record; text and port_no are UTF-8, NUL-terminated.
        [StructLayout(LayoutKind.Sequential)]
        public struct Record
        {
            public int info_index;
            public IntPtr text;
            public int control_type;
            public IntPtr port_no;
            public int baud_rate;
            public int param1, param2, param3, param4;
        }

        [DllImport(Library)] public static extern int optiswap_api_version();
        [DllImport(Library, EntryPoint = "optiswap_version")] static extern IntPtr VersionText();
        [DllImport(Library)] public static extern void optiswap_record_init(ref Record record, int infoIndex);

        [DllImport(Library)] public static extern IntPtr optiswap_create(int kind, int index);
        [DllImport(Library)] public static extern void optiswap_destroy(IntPtr changer);

        [DllImport(Library)] public static extern int optiswap_connect(IntPtr changer, ref Record record);
        [DllImport(Library)] public static extern void optiswap_disconnect(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_backward(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_forward(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_get_position(IntPtr changer, ref int position);
        [DllImport(Library)] public static extern int optiswap_set_position(IntPtr changer, int position);
        [DllImport(Library)] public static extern int optiswap_go_homing(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_wait_for_move(IntPtr changer, int timeoutMs);

        [DllImport(Library)] public static extern int optiswap_get_index(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_get_port_index(IntPtr changer);
        [DllImport(Library)] public static extern int optiswap_get_connected(IntPtr changer);

        [DllImport(Library)] public static extern int optiswap_last_error(IntPtr changer);
        [DllImport(Library, EntryPoint = "optiswap_error_text")] static extern IntPtr ErrorText(int code);

        // The library's version, e.g. "1.1.0".
        public static string optiswap_version() { return FromUtf8(VersionText()); }

        // A short English text for an optiswap_last_error code, e.g. "no such port".
        public static string optiswap_error_text(int code) { return FromUtf8(ErrorText(code)); }

        // A copy of the text, NUL-terminated UTF-8, for a record; IntPtr.Zero for null. Free with FreeUtf8.
        public static IntPtr ToUtf8(string text)
        {
            if (text == null)
                return IntPtr.Zero;
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            IntPtr copy = Marshal.AllocHGlobal(bytes.Length + 1);
            Marshal.Copy(bytes, 0, copy, bytes.Length);
            Marshal.WriteByte(copy, bytes.Length, 0);
            return copy;
        }

        public static void FreeUtf8(IntPtr copy)
        {
            if (copy != IntPtr.Zero)
                Marshal.FreeHGlobal(copy);
        }

        // The library's NUL-terminated UTF-8 text as a string; the library keeps the memory.
        public static string FromUtf8(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }
}
