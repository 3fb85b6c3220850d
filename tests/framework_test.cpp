/*
 * Tests the record that describes a lens changer and the two controller kinds that need no device,
 * simulation and dual tube. FilledRecord supplies a record unlike a new one, and two helpers
 * compare records field by field. The FrameworkController tests run once for each Kind, make new
 * controllers through its factory and look into their protected state with StateView. Copying is
 * tested on the concrete types, destruction through the base pointer. A field added to the record
 * must also be added to FilledRecord and both comparison helpers, or its loss goes unnoticed.
 */
#include <Optiswap.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The host defines the parent interface; the library only keeps the pointer.
struct ILensChangeControl2Parent {
    int calls = 0;
};

namespace {

// Each field differs from its default, so a field that a copy or Connect leaves out shows up. The
// four parameters differ from one another too, so swapping two of them also fails.
CLensChangeControlInfo FilledRecord()
{
    CLensChangeControlInfo info(7);
    info.m_strText = L"objective changer";
    info.m_nControlType = 2;
    info.m_strPortNo = L"5";
    info.m_nBaudRate = 19200;
    info.m_nParam1 = 11;
    info.m_nParam2 = 12;
    info.m_nParam3 = 13;
    info.m_nParam4 = 14;
    return info;
}

void ExpectSameRecord(const CLensChangeControlInfo& a, const CLensChangeControlInfo& b)
{
    EXPECT_EQ(a.m_nInfoIndex, b.m_nInfoIndex);
    EXPECT_EQ(a.m_strText, b.m_strText);
    EXPECT_EQ(a.m_nControlType, b.m_nControlType);
    EXPECT_EQ(a.m_strPortNo, b.m_strPortNo);
    EXPECT_EQ(a.m_nBaudRate, b.m_nBaudRate);
    EXPECT_EQ(a.m_nParam1, b.m_nParam1);
    EXPECT_EQ(a.m_nParam2, b.m_nParam2);
    EXPECT_EQ(a.m_nParam3, b.m_nParam3);
    EXPECT_EQ(a.m_nParam4, b.m_nParam4);
}

// The index is passed in because it has no fixed default: a constructor takes it from its argument
// and Reset leaves it alone. The baud rate is the one other number that does not start at 0.
void ExpectDefaults(const CLensChangeControlInfo& info, int infoIndex)
{
    EXPECT_EQ(info.m_nInfoIndex, infoIndex);
    EXPECT_TRUE(info.m_strText.empty());
    EXPECT_EQ(info.m_nControlType, 0);
    EXPECT_TRUE(info.m_strPortNo.empty());
    EXPECT_EQ(info.m_nBaudRate, 9600);
    EXPECT_EQ(info.m_nParam1, 0);
    EXPECT_EQ(info.m_nParam2, 0);
    EXPECT_EQ(info.m_nParam3, 0);
    EXPECT_EQ(info.m_nParam4, 0);
}

TEST(Record, ConstructAndResetGiveDefaultsButKeepTheIndex)
{
    for (int index : {0, 7, -3}) {
        SCOPED_TRACE(index);
        ExpectDefaults(CLensChangeControlInfo(index), index);
    }
    CLensChangeControlInfo info = FilledRecord();
    info.Reset();
    ExpectDefaults(info, 7);
}

TEST(Record, CopiesCarryEveryFieldByValue)
{
    const CLensChangeControlInfo source = FilledRecord();
    CLensChangeControlInfo copied(source);
    // Starts from index 99, so the assignment has to overwrite the index with 7 as well as the
    // other fields.
    CLensChangeControlInfo assigned(99);
    assigned = source;
    for (CLensChangeControlInfo* copy : {&copied, &assigned}) {
        // The comparison must come before the changes below, which make this copy differ from the
        // source on purpose.
        ExpectSameRecord(*copy, source);
        copy->m_strText = L"changed";
        copy->m_strPortNo = L"9";
        EXPECT_EQ(source.m_strText, L"objective changer");
        EXPECT_EQ(source.m_strPortNo, L"5");
    }
}

TEST(Record, AccessorsReadTheFieldsAndPortNoIsACopy)
{
    CLensChangeControlInfo info = FilledRecord();
    EXPECT_EQ(info.GetControlType(), 2);
    EXPECT_EQ(info.GetBaudRate(), 19200);
    OptiswapString port = info.GetPortNo();
    EXPECT_EQ(port, L"5");
    port += L"0";
    EXPECT_EQ(info.m_strPortNo, L"5");
}

// A controller as the host sees it, with the two kinds of this library that talk to no device.
struct Kind {
    const char* name;
    std::function<std::unique_ptr<CLensChangeControl>(int)> make;
    // True if Connect stores its record in the controller, so that GetControlType then gives the
    // record's type instead of 0.
    bool keepsRecord;
};

class FrameworkController : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<CLensChangeControl> Make(int index) const { return GetParam().make(index); }
};

// Reaches the protected common state of any controller: a derived class may
// name a protected member, and the member pointer then works on every controller.
struct StateView : CLensChangeControl_Simulation {
    // Gives a reference into the controller, not a snapshot: it shows what a later Connect stores
    // and must not outlive the controller.
    static const CLensChangeControlInfo& Record(const CLensChangeControl& c) { return c.*&StateView::m_info; }
    static ILensChangeControl2Parent* Parent(const CLensChangeControl& c) { return c.*&StateView::m_pRC2P; }
    // Neither kind's Connect raises the flag, so this is how a test gets a connected value other
    // than 0.
    static void SetConnected(CLensChangeControl& c, int connected) { c.*&StateView::m_bConnected = connected; }
};

TEST_P(FrameworkController, AccessorDefaults)
{
    for (int index : {3, 0, -5}) {
        SCOPED_TRACE(index);
        auto c = Make(index);
        EXPECT_EQ(c->GetIndex(), index);
        EXPECT_EQ(c->GetControlType(), 0);
        EXPECT_EQ(c->GetPortIndex(), 1);
        EXPECT_EQ(c->GetBaudRate(), 9600);
        EXPECT_EQ(c->GetConnected(), 0);
        EXPECT_EQ(StateView::Parent(*c), nullptr);
        // The controller's own index does not reach its record: Make(3) reports index 3 while the
        // record inside still has index 0.
        ExpectDefaults(StateView::Record(*c), 0);
    }
}

TEST_P(FrameworkController, EveryOperationSucceedsInEveryStateAndChangesNothing)
{
    auto c = Make(1);
    const CLensChangeControlInfo record = FilledRecord();
    CLensChangeControlInfo emptyPort(0);
    // The first round starts on a new controller, the second on one that has already been given a
    // record. The control type is not checked here because it follows the record in a dual tube.
    for (int round = 0; round < 2; ++round) {
        c->Disconnect();
        EXPECT_EQ(c->Backward(), 1);
        EXPECT_EQ(c->Forward(), 1);
        // The lowest int is written as a subtraction because 2147483648 does not fit an int; its
        // negation would have a wider type and the list would no longer have a single element
        // type.
        for (int position : {0, -1, 2147483647, -2147483647 - 1})
            EXPECT_EQ(c->SetPosition(position), 1);
        EXPECT_EQ(c->GoHoming(), 1);
        int position = 42;
        EXPECT_EQ(c->GetPosition(position), 1);
        EXPECT_EQ(position, 42) << "the out-parameter is never written";
        EXPECT_EQ(c->Connect(emptyPort), 1);
        EXPECT_EQ(c->Connect(record), 1);
        EXPECT_EQ(c->GetConnected(), 0);
        EXPECT_EQ(c->GetPortIndex(), 1);
        EXPECT_EQ(c->GetBaudRate(), 9600);
    }
}

TEST_P(FrameworkController, ConnectKeepsTheRecordOnlyForTheDualTube)
{
    auto c = Make(1);
    ASSERT_EQ(c->Connect(FilledRecord()), 1);
    if (GetParam().keepsRecord) {
        EXPECT_EQ(c->GetControlType(), 2);
        ExpectSameRecord(StateView::Record(*c), FilledRecord());
        // Its text and port are empty and its parameters 0, so the comparison below passes only if
        // the second Connect replaces the whole record, for example port 5 by an empty one, rather
        // than merging the two.
        CLensChangeControlInfo second(4);
        second.m_nControlType = 1;
        ASSERT_EQ(c->Connect(second), 1);
        ExpectSameRecord(StateView::Record(*c), second);
    } else {
        EXPECT_EQ(c->GetControlType(), 0);
        ExpectDefaults(StateView::Record(*c), 0);
    }
}

TEST_P(FrameworkController, SetRC2PStoresThePointerAndCallsNothing)
{
    auto c = Make(1);
    ILensChangeControl2Parent parent;
    c->SetRC2P(&parent);
    EXPECT_EQ(StateView::Parent(*c), &parent);
    c->SetRC2P(nullptr);
    EXPECT_EQ(StateView::Parent(*c), nullptr);
    EXPECT_EQ(parent.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameworkController,
    ::testing::Values(
        Kind{"Simulation", [](int i) { return std::unique_ptr<CLensChangeControl>(new CLensChangeControl_Simulation(i)); }, false},
        Kind{"DualTube", [](int i) { return std::unique_ptr<CLensChangeControl>(new CLensChangeControl_DualTube(i)); }, true}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Takes the concrete type because copying through the base would not copy a whole controller.
template <class Controller>
void ExpectCopiesCarryEveryField()
{
    // Declared before the controllers, so it is destroyed after them and the pointers they hold
    // stay valid throughout.
    ILensChangeControl2Parent parent;
    Controller source(8);
    source.SetRC2P(&parent);
    source.Connect(FilledRecord());
    StateView::SetConnected(source, 1);

    Controller copied(source);
    Controller assigned(3);
    assigned = source;
    for (Controller* copy : {&copied, &assigned}) {
        EXPECT_EQ(copy->GetIndex(), 8);
        EXPECT_EQ(copy->GetConnected(), 1);
        EXPECT_EQ(StateView::Parent(*copy), &parent);
        EXPECT_EQ(copy->GetPortIndex(), 1);
        EXPECT_EQ(copy->GetBaudRate(), 9600);
        // Compares with the source's own record, not with FilledRecord, because a simulation keeps
        // its default record after Connect.
        ExpectSameRecord(StateView::Record(*copy), StateView::Record(source));
    }
}

TEST(Copy, SimulationCarriesEveryField) { ExpectCopiesCarryEveryField<CLensChangeControl_Simulation>(); }

TEST(Copy, DualTubeCarriesEveryField) { ExpectCopiesCarryEveryField<CLensChangeControl_DualTube>(); }

// A controller whose destructor reports, to show that deleting through the
// interface pointer destroys the whole object.
struct ReportingDualTube : CLensChangeControl_DualTube {
    // The caller owns the flag, which must outlive this object because the destructor writes to
    // it.
    explicit ReportingDualTube(bool* destroyed) : CLensChangeControl_DualTube(0), destroyed(destroyed) {}
    ~ReportingDualTube() override { *destroyed = true; }
    bool* destroyed;
};

TEST(Destruction, ThroughTheInterfacePointerDestroysTheWholeObject)
{
    bool destroyed = false;
    CLensChangeControl* c = new ReportingDualTube(&destroyed);
    // Fills the record's strings first, so the delete has a controller with stored data to
    // destroy.
    c->Connect(FilledRecord());
    delete c;
    EXPECT_TRUE(destroyed);
}

}
