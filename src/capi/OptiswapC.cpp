// The C interface: each function wraps the controller operation of the same
// name. Text arrives as UTF-8 and becomes the record's wide text; nothing
// thrown inside ever leaves a function. Every call on a changer holds its
// lock, so that threads sharing a changer take turns at whole operations.
#include "Optiswap.h"
#include "OptiswapC.h"
#include "ResultText.h"
#include "Trace.h"
#include "Utf8.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <new>

// Puts an opaque handle around a C++ lens changer controller, so that C callers get return values
// where C++ would throw. A handle owns its controller and keeps the kind row it was made from,
// which decides the waiting times it accepts and how its port errors are read. The create
// functions build it through Wrap with the row's default times. Calls that reach the controller go
// through Call, and the moves, position queries and disconnect through Operate, which also forgets
// a refused record. A record refused by connect stays in the handle, where the error functions
// look before they ask the port.
struct OptiswapChanger {
    const CLensChangerKind* kind;
    std::unique_ptr<CLensChangeControl> control;
    int rejectedRecord;  // why the last optiswap_connect refused its record, or 0
    mutable std::string lastErrorText;  // what optiswap_last_error_text() returned last
    int settleMs;  // what its waits take a move of a kind that confirms nothing to last
    int answerMs;  // what a query of a kind that reports waits for its answer, given again at every connect
    // Held by every call on the changer for the whole call, waits included.
    // Recursive: a trace function may call the library on the changer whose
    // frame it is shown, on the thread that holds it.
    mutable std::recursive_mutex lock;
};

constexpr bool SameBit(unsigned c, unsigned table) { return c == table; }
// FillInfo passes the table's capability bits on unchanged, so a difference between the two sets
// would make C callers test the wrong capability. The build stops instead.
static_assert(SameBit(OPTISWAP_CAP_PORT, CLensChangerKind::kCapPort) && SameBit(OPTISWAP_CAP_STEP, CLensChangerKind::kCapStep) &&
                  SameBit(OPTISWAP_CAP_CONFIRM, CLensChangerKind::kCapConfirm) &&
                  SameBit(OPTISWAP_CAP_REPORT, CLensChangerKind::kCapReport) &&
                  SameBit(OPTISWAP_CAP_HOME, CLensChangerKind::kCapHome),
              "the C capabilities are the table's");

namespace {

// A null text counts as empty and is accepted; false means invalid UTF-8.
bool ToWide(const char* text, OptiswapString& wide) { return text == nullptr || AppendUtf8(text, wide); }

// Copies `wide` as UTF-8 into `field`, cut short at a character's start where it must.
template <std::size_t kSize>
void CopyText(const OptiswapString& wide, char (&field)[kSize])
{
    const std::string text = ToUtf8(wide);
    std::size_t length = text.size() < kSize ? text.size() : kSize - 1;
    // Steps back while the first byte left out is a continuation byte. With a field of 8, "abcdef"
    // followed by a two-byte character is 8 bytes long: the cut at 7 would split the character, so
    // it moves to 6. Text that fits whole skips the loop.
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
        // Taken inside the try because locking can throw too.
        std::lock_guard<std::recursive_mutex> hold(changer->lock);
        return operation(*changer->control);
    } catch (...) {
        return otherwise;
    }
}

// Gives the controller the changer's answer time, on the port it has open.
void GiveAnswerTime(OptiswapChanger& changer)
{
    // The cast is unchecked: a row with an answer time must create a controller derived from
    // CSerialLensChangeControl. A new kind that breaks this rule would be undefined behaviour
    // here.
    if (changer.kind->m_nAnswerMs > 0)
        static_cast<CSerialLensChangeControl&>(*changer.control).SetAnswerMs(changer.answerMs);
}

// As Call, for an operation of the changer: the record a connect refused
// stops being the changer's last error.
template <typename Operation>
int Operate(OptiswapChanger* changer, Operation operation)
{
    return Call(changer, 0, [changer, &operation](CLensChangeControl& c) {
        // Cleared before the operation runs, so that even one that throws leaves the last error to
        // the port.
        changer->rejectedRecord = 0;
        return operation(c);
    });
}

// The values must stand in the order of OptiswapKindInfo's fields. The texts are handed over as
// the row's own pointers, so the caller must not free them.
int FillInfo(const CLensChangerKind* row, OptiswapKindInfo* info)
{
    if (row == nullptr || info == nullptr)
        return 0;
    *info = {row->m_nKind,      row->m_pszName,        row->m_pszNoun,           row->m_pszEmulation,
             row->m_nPositions, row->m_nMostPositions, row->m_nSetPositionOffset, row->m_nCapabilities};
    return 1;
}

// Why a changer of `row` cannot take the settle time `ms`, or "".
std::string SettleFault(const CLensChangerKind& row, long long ms)
{
    if (row.Can(CLensChangerKind::kCapConfirm))
        return std::string("is for a changer that confirms nothing: the ") + row.m_pszNoun + " confirms its moves";
    // Both ends are allowed. The wide type lets a checked value reach this test whole: 4294967296
    // cut to 32 bits would pass as 0.
    if (ms < 0 || ms > OPTISWAP_LONGEST_SETTLE_MS)
        return "must be 0 to " + std::to_string(OPTISWAP_LONGEST_SETTLE_MS) + " ms, not " + std::to_string(ms);
    return "";
}

// Why a changer of `row` cannot take the answer time `ms`, or "".
std::string AnswerFault(const CLensChangerKind& row, long long ms)
{
    if (row.m_nAnswerMs == 0)
        return std::string("is for a changer that reports its position: the ") + row.m_pszNoun + " reports nothing";
    // The row's answer time is both the default and the least allowed, so a caller can lengthen
    // the wait but not go below it.
    if (ms < row.m_nAnswerMs || ms > OPTISWAP_LONGEST_ANSWER_MS)
        return "must be " + std::to_string(row.m_nAnswerMs) + " to " + std::to_string(OPTISWAP_LONGEST_ANSWER_MS) +
               " ms, not " + std::to_string(ms);
    return "";
}

// What `fault` finds with a time `ms` for a changer of `kind`, kept in
// `reason`, or null.
const char* KindFault(int kind, long long ms, std::string (*fault)(const CLensChangerKind&, long long),
                      std::string& reason)
{
    // The result points into `reason`, which must therefore outlive the call; the callers pass a
    // thread_local string. Running out of memory returns a text as well, since null would mean
    // that the time is acceptable.
    try {
        const CLensChangerKind* row = FindLensChangerKind(kind);
        reason = row == nullptr ? "is for a kind of changer, and " + std::to_string(kind) + " is none" : fault(*row, ms);
        return reason.empty() ? nullptr : reason.c_str();
    } catch (...) {
        return ResultText(CSerial::EResultNoMemory);
    }
}

// The initializers follow the order of the struct's fields, so a new field needs its place here
// too. `row` must not be null. As `control` is held by value, the controller is freed if the
// allocation throws.
OptiswapChanger* Wrap(const CLensChangerKind* row, std::unique_ptr<CLensChangeControl> control)
{
    return new OptiswapChanger{row, std::move(control), 0, {}, row->m_nSettleMs, row->m_nAnswerMs, {}};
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
    // The other fields stay zero, so the text and the port name read as empty.
    record->info_index = info_index;
    record->baud_rate = 9600;
}

int optiswap_kind_info(int kind, OptiswapKindInfo* info) { return FillInfo(FindLensChangerKind(kind), info); }

// Returns the code of the first step that fails: the UTF-8 conversion, then the reading of the
// port name, then the check of that name.
int optiswap_check_port_no(const char* port_no)
{
    try {
        OptiswapString wide, name;
        if (!ToWide(port_no, wide))
            return CSerial::EResultNotUtf8;
        const int read = CSerialLensChangeControl::PortNameOf(wide, name);
        return read != CSerial::EResultSuccess ? read : CSerial::CheckName(name.c_str());
    } catch (...) {
        return CSerial::EResultNoMemory;
    }
}

OptiswapChanger* optiswap_create(int kind, int index)
{
    const CLensChangerKind* row = FindLensChangerKind(kind);
    // A row without a create function cannot be made by number, although optiswap_kind_info still
    // describes it.
    if (row == nullptr || row->m_pfnCreate == nullptr)
        return nullptr;
    try {
        return Wrap(row, std::unique_ptr<CLensChangeControl>(row->m_pfnCreate(index)));
    } catch (...) {
        return nullptr;
    }
}

const char* optiswap_check_description(const char* description, int* line)
{
    try {
        // Kept per thread, so the returned text holds until the same thread checks a description
        // again, whatever other threads do.
        thread_local std::string reason;
        reason = CheckChangerDescription(description, line);
        return reason.empty() ? nullptr : reason.c_str();
    } catch (...) {
        return ResultText(CSerial::EResultNoMemory);
    }
}

OptiswapChanger* optiswap_create_described(const char* description, int index)
{
    try {
        std::unique_ptr<CLensChangeControl> control(CreateDescribedChanger(description, index));
        if (control == nullptr)
            return nullptr;
        // Read before the move below, which leaves `control` empty.
        const CLensChangerKind* row = DescribedChangerKind(*control);
        return Wrap(row, std::move(control));
    } catch (...) {
        return nullptr;
    }
}

int optiswap_changer_info(const OptiswapChanger* changer, OptiswapKindInfo* info)
{
    // Needs no lock, because `kind` is set at creation and no function here changes it.
    return changer == nullptr ? 0 : FillInfo(changer->kind, info);
}

// Takes no lock, so no other thread may still be using the changer. The text from
// optiswap_last_error_text goes with it; null is allowed.
void optiswap_destroy(OptiswapChanger* changer) { delete changer; }

int optiswap_connect(OptiswapChanger* changer, const OptiswapRecord* record)
{
    if (record == nullptr)
        return 0;
    return Call(changer, 0, [changer, record](CLensChangeControl& control) {
        // An inner try, since Call would turn an exception into a bare 0 and optiswap_last_error
        // would have no reason to give.
        try {
            CLensChangeControlInfo info(record->info_index);
            if (!ToWide(record->text, info.m_strText) || !ToWide(record->port_no, info.m_strPortNo)) {
                // Refused before the controller sees anything, so a connection it already has is
                // left as it was.
                changer->rejectedRecord = CSerial::EResultNotUtf8;
                return 0;
            }
            info.m_nControlType = record->control_type;
            info.m_nBaudRate = record->baud_rate;
            info.m_nParam1 = record->param1;
            info.m_nParam2 = record->param2;
            info.m_nParam3 = record->param3;
            info.m_nParam4 = record->param4;
            // From here on a failure is the controller's, and the last error must come from its
            // port.
            changer->rejectedRecord = 0;
            const int connected = control.Connect(info);
            // Has to follow Connect, as the time is given to the port that is open. It runs after
            // a failed connect too.
            GiveAnswerTime(*changer);
            return connected;
        } catch (...) {
            changer->rejectedRecord = CSerial::EResultNoMemory;
            return 0;
        }
    });
}

void optiswap_disconnect(OptiswapChanger* changer)
{
    // The comma gives the lambda the int result that Call returns.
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
    // Refused before Operate, so the last error stays what it was.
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
        // The settle time is read once the lock is held, so a change made by another thread during
        // this wait counts from the next one.
        return c.WaitForMove(timeout_ms, changer->settleMs);
    });
}

// Like the getters below, this uses Call and not Operate, so reading a value does not clear a
// refused record's error. A null changer also gives 0, which can't be told from a real 0.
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
        // `parent` must have been an ILensChangeControl2Parent pointer when it became void*. A
        // pointer to a derived class converted directly may hold another address, and this cast
        // cannot adjust it.
        return c.SetRC2P(static_cast<ILensChangeControl2Parent*>(parent)), 0;
    });
}

int optiswap_last_error(const OptiswapChanger* changer)
{
    return Call(changer, 0, [changer](const CLensChangeControl& control) {
        // Comes first because the port never saw the refused record: its own error would belong to
        // something earlier.
        if (changer->rejectedRecord != 0)
            return changer->rejectedRecord;
        return changer->kind->m_pfnLastPortError(control);
    });
}

const char* optiswap_last_error_text(const OptiswapChanger* changer)
{
    if (changer == nullptr)
        return ResultText(CSerial::EResultSuccess);
    try {
        // Held across both lookups, so that the code and the text describe the same error.
        // optiswap_last_error locks again on this thread, which the recursive mutex allows.
        std::lock_guard<std::recursive_mutex> hold(changer->lock);
        // A refused record is the C layer's own; the port tells the rest.
        const int code = optiswap_last_error(changer);
        const std::string told =
            changer->rejectedRecord != 0 ? std::string() : changer->kind->m_pfnLastPortErrorText(*changer->control);
        // Stored in the changer so that the pointer outlives the call. The next call of this
        // function on the same changer, from whichever thread, may invalidate it.
        changer->lastErrorText = told.empty() ? ResultText(code) : told;
        return changer->lastErrorText.c_str();
    } catch (...) {
        return ResultText(CSerial::EResultNoMemory);
    }
}

// Returns how many ports were found, not how many were written: with 5 ports and a capacity of 3
// it fills 3 and returns 5. A null `ports` just counts them. Failure is -1, which keeps 0 for a
// system without ports.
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

const char* optiswap_error_text(int code) { return ResultText(code); }

const char* optiswap_check_settle_ms(int kind, long long ms)
{
    // Separate from the string in optiswap_check_answer_ms, so a check of one time leaves the
    // other's text intact.
    thread_local std::string reason;
    return KindFault(kind, ms, SettleFault, reason);
}

int optiswap_set_settle_ms(OptiswapChanger* changer, int ms)
{
    return Call(changer, 0, [changer, ms](CLensChangeControl&) {
        // A refused time leaves the old one in force and sets no error; optiswap_check_settle_ms
        // tells the reason.
        if (!SettleFault(*changer->kind, ms).empty())
            return 0;
        changer->settleMs = ms;
        return 1;
    });
}

int optiswap_settle_ms(const OptiswapChanger* changer)
{
    // 0 can be a real settle time as well as the answer for a null changer.
    return Call(changer, 0, [changer](const CLensChangeControl&) { return changer->settleMs; });
}

const char* optiswap_check_answer_ms(int kind, long long ms)
{
    thread_local std::string reason;
    return KindFault(kind, ms, AnswerFault, reason);
}

int optiswap_set_answer_ms(OptiswapChanger* changer, int ms)
{
    return Call(changer, 0, [changer, ms](CLensChangeControl&) {
        if (!AnswerFault(*changer->kind, ms).empty())
            return 0;
        // Stored for later connects, then given to the controller at once, so that an open port
        // does not wait for a reconnect.
        changer->answerMs = ms;
        GiveAnswerTime(*changer);
        return 1;
    });
}

// Gives 0 for a kind that reports nothing: Wrap copies the row's 0, and the setter refuses to
// change it.
int optiswap_answer_ms(const OptiswapChanger* changer)
{
    return Call(changer, 0, [changer](const CLensChangeControl&) { return changer->answerMs; });
}

// Belongs to no single changer, so it takes no changer's lock.
void optiswap_set_trace(OptiswapTraceFunction function, void* context)
{
    serial_trace::SetLineFunction(function, context);
}

}
