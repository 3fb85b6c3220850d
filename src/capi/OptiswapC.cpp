// The C interface: each function wraps the controller operation of the same
// name. Text arrives as UTF-8 and becomes the record's wide text; nothing
// thrown inside ever leaves a function. Every call on a changer holds its
// lock, so that threads sharing a changer take turns at whole operations.
#include "Optiswap.h"
#include "OptiswapC.h"
#include "Utf8.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <new>

struct OptiswapChanger {
    std::unique_ptr<CLensChangeControl> control;
    CSerialLensChangeControl* serial;  // the same object when it has a port, else null
    CLensChangeControl_Nikon* nikon;    // the same object when it is a nosepiece, else null
    int rejectedRecord;                // why the last optiswap_connect refused its record, or 0
    // Held by every call on the changer for the whole call, waits included.
    // Recursive: a trace function may call the library on the changer whose
    // frame it is shown, on the thread that holds it.
    mutable std::recursive_mutex lock;
};

namespace {

// ERROR_NO_UNICODE_TRANSLATION: text that is not UTF-8.
const int kNotUtf8 = 1113;

bool ToWide(const char* text, OptiswapString& wide) { return text == nullptr || AppendUtf8(text, wide); }

// Copies `wide` as UTF-8 into `field`, cut short at a character's start where it must.
template <std::size_t kSize>
void CopyText(const OptiswapString& wide, char (&field)[kSize])
{
    const std::string text = ToUtf8(wide);
    std::size_t length = text.size() < kSize ? text.size() : kSize - 1;
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    text.copy(field, length);
    field[length] = '\0';
}

// Runs `operation` on a changer that is there, holding its lock; `otherwise`
// when it is not or when the operation throws.
template <typename Changer, typename Operation>
int Call(Changer* changer, int otherwise, Operation operation)
{
    if (changer == nullptr)
        return otherwise;
    try {
        std::lock_guard<std::recursive_mutex> hold(changer->lock);
        return operation(*changer->control);
    } catch (...) {
        return otherwise;
    }
}

// As Call, for an operation of the changer: the record a connect refused
// stops being the changer's last error.
template <typename Operation>
int Operate(OptiswapChanger* changer, Operation operation)
{
    return Call(changer, 0, [changer, &operation](CLensChangeControl& c) {
        changer->rejectedRecord = 0;
        return operation(c);
    });
}

}

extern "C" {

int optiswap_api_version(void) { return OPTISWAP_C_API_VERSION; }

const char* optiswap_version(void) { return OPTISWAP_VERSION; }

void optiswap_record_init(OptiswapRecord* record, int info_index)
{
    if (record == nullptr)
        return;
    *record = OptiswapRecord();
    record->info_index = info_index;
    record->baud_rate = 9600;
}

OptiswapChanger* optiswap_create(int kind, int index)
{
    try {
        std::unique_ptr<OptiswapChanger> changer(new OptiswapChanger{nullptr, nullptr, nullptr, 0, {}});
        switch (kind) {
        case OPTISWAP_SIMULATION:
            changer->control.reset(new CLensChangeControl_Simulation(index));
            break;
        case OPTISWAP_DUAL_TUBE:
            changer->control.reset(new CLensChangeControl_DualTube(index));
            break;
        case OPTISWAP_LINEAR_TURRET: {
            auto* turret = new CLensChangeControl_LinearTurret(index);
            changer->control.reset(turret);
            changer->serial = turret;
            break;
        }
        case OPTISWAP_NIKON: {
            auto* nikon = new CLensChangeControl_Nikon(index);
            changer->control.reset(nikon);
            changer->serial = nikon;
            changer->nikon = nikon;
            break;
        }
        default:
            return nullptr;
        }
        return changer.release();
    } catch (...) {
        return nullptr;
    }
}

void optiswap_destroy(OptiswapChanger* changer) { delete changer; }

int optiswap_connect(OptiswapChanger* changer, const OptiswapRecord* record)
{
    if (record == nullptr)
        return 0;
    return Call(changer, 0, [changer, record](CLensChangeControl& control) {
        try {
            CLensChangeControlInfo info(record->info_index);
            if (!ToWide(record->text, info.m_strText) || !ToWide(record->port_no, info.m_strPortNo)) {
                changer->rejectedRecord = kNotUtf8;
                return 0;
            }
            info.m_nControlType = record->control_type;
            info.m_nBaudRate = record->baud_rate;
            info.m_nParam1 = record->param1;
            info.m_nParam2 = record->param2;
            info.m_nParam3 = record->param3;
            info.m_nParam4 = record->param4;
            changer->rejectedRecord = 0;
            return control.Connect(info);
        } catch (...) {
            changer->rejectedRecord = CSerial::EResultNoMemory;
            return 0;
        }
    });
}

void optiswap_disconnect(OptiswapChanger* changer)
{
    Operate(changer, [](CLensChangeControl& c) { return c.Disconnect(), 0; });
}

int optiswap_backward(OptiswapChanger* changer)
{
    return Operate(changer, [](CLensChangeControl& c) { return c.Backward(); });
}

int optiswap_forward(OptiswapChanger* changer)
{
    return Operate(changer, [](CLensChangeControl& c) { return c.Forward(); });
}

int optiswap_get_position(OptiswapChanger* changer, int* position)
{
    if (position == nullptr)
        return 0;
    return Operate(changer, [position](CLensChangeControl& c) { return c.GetPosition(*position); });
}

int optiswap_set_position(OptiswapChanger* changer, int position)
{
    return Operate(changer, [position](CLensChangeControl& c) { return c.SetPosition(position); });
}

int optiswap_go_homing(OptiswapChanger* changer)
{
    return Operate(changer, [](CLensChangeControl& c) { return c.GoHoming(); });
}

int optiswap_wait_for_move(OptiswapChanger* changer, int timeout_ms)
{
    return Operate(changer, [changer, timeout_ms](CLensChangeControl& c) {
        if (changer->nikon != nullptr)
            return changer->nikon->WaitForMove(timeout_ms);
        // The others have nothing to wait for.
        return changer->serial != nullptr ? c.GetConnected() : 1;
    });
}

int optiswap_get_index(const OptiswapChanger* changer)
{
    return Call(changer, 0, [](const CLensChangeControl& c) { return c.GetIndex(); });
}

int optiswap_get_control_type(const OptiswapChanger* changer)
{
    return Call(changer, 0, [](const CLensChangeControl& c) { return c.GetControlType(); });
}

int optiswap_get_port_index(const OptiswapChanger* changer)
{
    return Call(changer, 0, [](const CLensChangeControl& c) { return c.GetPortIndex(); });
}

int optiswap_get_baud_rate(const OptiswapChanger* changer)
{
    return Call(changer, 0, [](const CLensChangeControl& c) { return c.GetBaudRate(); });
}

int optiswap_get_connected(const OptiswapChanger* changer)
{
    return Call(changer, 0, [](const CLensChangeControl& c) { return c.GetConnected(); });
}

void optiswap_set_parent(OptiswapChanger* changer, void* parent)
{
    Call(changer, 0, [parent](CLensChangeControl& c) {
        return c.SetRC2P(static_cast<ILensChangeControl2Parent*>(parent)), 0;
    });
}

int optiswap_last_error(const OptiswapChanger* changer)
{
    return Call(changer, 0, [changer](const CLensChangeControl&) {
        if (changer->rejectedRecord != 0)
            return changer->rejectedRecord;
        return changer->serial != nullptr ? changer->serial->GetLastPortError() : 0;
    });
}

int optiswap_list_ports(OptiswapPort* ports, int capacity)
{
    if (capacity < 0)
        return -1;
    try {
        const std::vector<CSerialPortInfo> found = ListSerialPorts();
        for (std::size_t i = 0; ports != nullptr && i < found.size() && i < static_cast<std::size_t>(capacity); ++i) {
            OptiswapPort& port = ports[i];
            port.com_number = found[i].nComNumber;
            port.mapped = found[i].bMapped ? 1 : 0;
            CopyText(found[i].strDevice, port.device);
            CopyText(found[i].strById, port.by_id);
            CopyText(found[i].strDescription, port.description);
            CopyText(found[i].strVendorId, port.vendor_id);
            CopyText(found[i].strProductId, port.product_id);
            CopyText(found[i].strSerialNumber, port.serial_number);
        }
        return static_cast<int>(found.size());
    } catch (...) {
        return -1;
    }
}

const char* optiswap_error_text(int code)
{
    if (code >= OPTISWAP_DEVICE_REFUSED)
        return "refused by the device";
    switch (code) {
    case 0: return "no error";
    case 1: return "not a serial port";
    case 2: return "no such port";
    case 4: return "too many open files";
    case 5: return "held by another program";
    case 6: return "port not open";
    case 8: return "not enough memory";
    case 13: return "unreadable answer";
    case 31: return "the device does not work";
    case 56: return "too many commands await their answers";
    case 87: return "invalid argument";
    case 123: return "invalid port name";
    case 160: return "bad emulate: device or option";
    case 161: return "invalid port number";
    case 206: return "port name too long";
    case 995: return "operation aborted";
    case 1113: return "text is not UTF-8";
    case 1117: return "I/O error on the line";
    case 1167: return "the device hung up";
    case 1200: return "not a serial port";
    case 1225: return "connection refused";
    case 1231: return "network unreachable";
    case 1232: return "host unreachable";
    case 1247: return "port already open";
    case 1460: return "timed out";
    case 4306: return "no port given";
    case 11001: return "host not found";
    default: return "system error";
    }
}

}
