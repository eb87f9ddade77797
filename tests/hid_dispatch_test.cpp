// Driver dispatch: the best bid takes each collection, ties go to the
// earlier driver, the kernel-driver check can stop the interface, and a
// failed attach leaves the collection to the next bidder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hid_testutil.h"
#include "hid/hidcore.h"

using kt::nth_appcol;
using kt::recording_driver;

namespace {

// File-level state, because the hook receives nothing but the parser. SetUp must clear it, as it
// outlives each test.
int kernel_calls;
int kernel_refuse_from;  // the call number (from 1) from which the hook refuses; 0 = never

// Counts first and compares afterwards: with kernel_refuse_from at 2, call 1 returns 0 and call 2
// and later ones return -1.
int kernel_hook(hid_parser *)
{
    kernel_calls++;
    return kernel_refuse_from && kernel_calls >= kernel_refuse_from ? -1 : 0;
}

class HidDispatch : public kt::hid_test {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; overriding SetUp would otherwise drop its work.
        kt::hid_test::SetUp();
        kernel_calls = 0;
        kernel_refuse_from = 0;
    }
    // Builds the operations table in the given order, which decides ties. A null driver becomes a
    // null entry. The table is a member, so it stays alive after this function returns, and it is
    // registered again on each call because refilling may move its storage.
    void install(std::vector<recording_driver *> drivers)
    {
        table.clear();
        for (recording_driver *d : drivers)
            table.push_back(d ? &d->ops : nullptr);
        hid_set_drivers(table.data(), static_cast<int>(table.size()));
    }
    std::vector<const hid_driver *> table;
};

// Joins descriptors byte by byte, so the collections of the result appear in argument order and
// nth_appcol counts them that way.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> d;
    for (const auto &p : parts)
        d.insert(d.end(), p.begin(), p.end());
    return d;
}

// The four drivers as they bid: keyboard, mouse and consumer control 10 for
// their own usage, the virtual device 5 for anything.
struct driver_set {
    // The virtual device takes raw bytes only. It stands before consumer control in the tests'
    // tables, so consumer control can win only by its higher bid, not by its position.
    recording_driver kbd, mouse, vhid{false, true}, cc;
    driver_set()
    {
        // A usage here is the page in the upper 16 bits and the usage ID in the lower 16: 0x10006
        // is page 0x01, usage 0x06.
        kbd.want_usage = 0x10006;
        mouse.want_usage = 0x10002;
        cc.want_usage = 0xC0001;
        // No wanted usage is set, so it bids on everything, but below the 10 of a matching
        // specific driver.
        vhid.priority = 5;
    }
};

TEST_F(HidDispatch, SpecificDriversBeatVirtualDevice)
{
    driver_set ds;
    install({&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc});
    hid_set_kernel_driver_hook(kernel_hook);
    hid_parser *hp = parse(cat({kt::boot_keyboard, kt::consumer_rid3, kt::vendor_rid1}));
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 3);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, &ds.kbd.ops);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_driver, &ds.cc.ops);
    EXPECT_EQ(nth_appcol(hp, 2)->ha_driver, &ds.vhid.ops);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_private, &ds.kbd);  // the driver's own state, stored by its attach
    // Every driver is asked about every collection; only winners attach.
    for (recording_driver *d : {&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc})
        EXPECT_EQ(d->match_calls, 3);
    EXPECT_EQ(ds.kbd.attach_calls, 1);
    EXPECT_EQ(ds.mouse.attach_calls, 0);
    EXPECT_EQ(ds.vhid.attach_calls, 1);
    EXPECT_EQ(ds.cc.attach_calls, 1);
    EXPECT_EQ(kernel_calls, 3);  // once before every attach
}

TEST_F(HidDispatch, VendorCollectionOnlyForVirtualDevice)
{
    // The loop value serves as the expected number of attached collections and of kernel-driver
    // checks as well.
    for (int vhid_on : {1, 0}) {
        // Built afresh in each pass so that the call counters start at 0.
        driver_set ds;
        ds.vhid.priority = vhid_on ? 5 : 0;
        install({&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc});
        hid_set_kernel_driver_hook(kernel_hook);
        // SetUp runs once per test, not once per pass, so the counter is cleared by hand.
        kernel_calls = 0;
        hid_parser *hp = parse(kt::vendor_rid1);
        hid_parser_attach_drivers(hp);
        EXPECT_EQ(hp->hp_attached, vhid_on);
        EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, vhid_on ? &ds.vhid.ops : nullptr);
        EXPECT_EQ(kernel_calls, vhid_on);  // no kernel-driver check without a bid
    }
}

struct bid_case {
    const char *what;
    std::vector<int> bids;  // per driver, in table order
    int winner;             // index, -1 for none
};

// HidDispatch is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Bidding : public HidDispatch, public ::testing::WithParamInterface<bid_case> {};

TEST_P(Bidding, BestBidWins)
{
    const bid_case &c = GetParam();
    // Held by pointer, so the drivers keep their addresses while the vector grows; ptrs and the
    // installed table refer to them.
    std::vector<std::unique_ptr<recording_driver>> drivers;
    std::vector<recording_driver *> ptrs;
    for (int b : c.bids) {
        drivers.push_back(std::make_unique<recording_driver>());
        drivers.back()->priority = b;
        ptrs.push_back(drivers.back().get());
    }
    install(ptrs);
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    hid_appcol *ha = nth_appcol(hp, 0);
    if (c.winner < 0) {
        EXPECT_EQ(ha->ha_driver, nullptr);
        EXPECT_EQ(hp->hp_attached, 0);
    } else {
        EXPECT_EQ(ha->ha_driver, &drivers[c.winner]->ops);
        EXPECT_EQ(hp->hp_attached, 1);
    }
    // Losers must not be attached even briefly. With winner -1 no index compares equal, so every
    // driver is expected to have 0 attach calls.
    for (size_t i = 0; i < drivers.size(); i++)
        EXPECT_EQ(drivers[i]->attach_calls, static_cast<int>(i) == c.winner ? 1 : 0) << i;
}

// A bid counts only if it is above 0 and beats the best so far. For {5, 10, 0}, 5 leads, 10
// replaces it and 0 is ignored, so index 1 wins. For {10, 10} the second does not exceed the
// first, so index 0 stays. For {-5, 3} the first is no bid at all and index 1 wins.
INSTANTIATE_TEST_SUITE_P(
    Bids, Bidding,
    ::testing::Values(bid_case{"tie_goes_to_earlier", {10, 10}, 0},
                      bid_case{"later_higher_wins", {5, 10, 0}, 1},
                      bid_case{"earlier_higher_kept", {10, 5, 7}, 0},
                      bid_case{"nobody", {0, 0, 0}, -1},
                      bid_case{"negative_is_no_bid", {-1, 0}, -1},
                      bid_case{"negative_before_positive", {-5, 3}, 1}),
    [](const ::testing::TestParamInfo<bid_case> &i) { return std::string(i.param.what); });

TEST_F(HidDispatch, KernelDriverRefusalStopsInterface)
{
    driver_set ds;
    install({&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc});
    hid_set_kernel_driver_hook(kernel_hook);
    kernel_refuse_from = 1;
    hid_parser *hp = parse(cat({kt::boot_keyboard, kt::boot_mouse}));
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, nullptr);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_driver, nullptr);
    EXPECT_EQ(ds.kbd.attach_calls + ds.mouse.attach_calls, 0);
    EXPECT_EQ(kernel_calls, 1);  // later collections are not even asked about
    // The whole table bids on a collection before the hook is called, so the mouse driver was
    // asked about the first collection and no other.
    EXPECT_EQ(ds.mouse.match_calls, 1);
}

TEST_F(HidDispatch, KernelDriverRefusalLaterKeepsEarlierAttach)
{
    driver_set ds;
    install({&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc});
    hid_set_kernel_driver_hook(kernel_hook);
    // The keyboard collection passes on call 1 and the mouse collection is refused on call 2. The
    // consumer collection is then never reached, while the keyboard keeps its driver.
    kernel_refuse_from = 2;
    hid_parser *hp = parse(cat({kt::boot_keyboard, kt::boot_mouse, kt::consumer_rid3}));
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 1);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, &ds.kbd.ops);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_driver, nullptr);
    EXPECT_EQ(nth_appcol(hp, 2)->ha_driver, nullptr);
    EXPECT_EQ(ds.cc.attach_calls, 0);
}

TEST_F(HidDispatch, FailedAttachFallsToTheNextBidder)
{
    driver_set ds;
    ds.mouse.attach_result = -1;
    install({&ds.kbd, &ds.mouse, &ds.vhid, &ds.cc});
    hid_set_kernel_driver_hook(kernel_hook);
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    // The mouse that could not attach goes to the virtual device, which bids
    // for anything; the kernel-driver check runs once for the collection.
    EXPECT_EQ(ds.mouse.attach_calls, 1);
    EXPECT_EQ(ds.vhid.attach_calls, 1);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, &ds.vhid.ops);
    EXPECT_EQ(hp->hp_attached, 1);
    EXPECT_EQ(kernel_calls, 1);

    // Its reports reach the virtual device whole.
    const std::vector<uint8_t> rep = {0x01, 0x05, 0xfb};
    hid_parser_recv_data(hp, rep.data(), static_cast<int>(rep.size()));
    EXPECT_TRUE(ds.mouse.events.empty());
    ASSERT_EQ(ds.vhid.events.size(), 1u);
    EXPECT_EQ(ds.vhid.events[0].data, rep);
}

TEST_F(HidDispatch, EqualBidAfterTheFailedDriverIsTriedBeforeLowerOnes)
{
    recording_driver first, second, low;
    first.attach_result = -1;
    low.priority = 5;
    install({&first, &low, &second});
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, &second.ops);
    EXPECT_EQ(low.attach_calls, 0);

    // When every bidder fails, the collection stays without a driver and
    // its reports are dropped.
    second.attach_result = low.attach_result = -1;
    hid_parser *alone = parse(kt::boot_mouse);
    hid_parser_attach_drivers(alone);
    EXPECT_EQ(nth_appcol(alone, 0)->ha_driver, nullptr);
    EXPECT_EQ(alone->hp_attached, 0);
    EXPECT_EQ(first.attach_calls, 2);
    EXPECT_EQ(second.attach_calls, 2);
    EXPECT_EQ(low.attach_calls, 1);
    const std::vector<uint8_t> rep = {0x01, 0x05, 0xfb};
    hid_parser_recv_data(alone, rep.data(), static_cast<int>(rep.size()));
    EXPECT_TRUE(first.events.empty() && second.events.empty() && low.events.empty());
}

TEST_F(HidDispatch, AttachResultOtherThanZeroIsFailure)
{
    recording_driver d;
    // Only exactly 0 is success; a positive result must not be taken for one.
    d.attach_result = 1;
    install({&d});
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 0);
}

TEST_F(HidDispatch, TableEntriesWithoutOperationsAreSkipped)
{
    recording_driver d;
    const hid_driver none = {};
    // Filled directly, since install takes only recording drivers and the empty entry is a plain
    // hid_driver with null function pointers. The usable driver comes last, so both kinds of gap
    // have to be passed to reach it.
    table = {nullptr, &none, &d.ops};
    hid_set_drivers(table.data(), 3);
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_driver, &d.ops);
}

TEST_F(HidDispatch, NoKernelHookMeansGoAhead)
{
    recording_driver d;
    install({&d});
    hid_parser *hp = parse(kt::boot_mouse);
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 1);
}

TEST_F(HidDispatch, ParserWithoutCollections)
{
    recording_driver d;
    install({&d});
    hid_set_kernel_driver_hook(kernel_hook);
    // An empty descriptor still gives a parser, just without collections, so there is nothing to
    // bid on and no reason to ask the hook.
    hid_parser *hp = parse({});
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_EQ(d.match_calls, 0);
    EXPECT_EQ(kernel_calls, 0);
}

TEST_F(HidDispatch, DefaultTableShape)
{
    // Keyboard, mouse, virtual device, consumer control: each entry either
    // has no operations (its driver is not built) or the ones it must have.
    ASSERT_EQ(hid_ndrivers, 4);
    for (int i = 0; i < hid_ndrivers; i++) {
        const hid_driver *d = hid_drivers[i];
        ASSERT_NE(d, nullptr) << i;
        // A null match marks an entry without a driver, and then no other operation may be set.
        if (!d->match) {
            EXPECT_EQ(d->attach, nullptr) << i;
            EXPECT_EQ(d->recv, nullptr) << i;
            EXPECT_EQ(d->recv_raw, nullptr) << i;
            continue;
        }
        EXPECT_NE(d->attach, nullptr) << i;
        // Index 2 is the virtual device: it must have the raw receive call and no decoded one, and
        // the other entries the reverse.
        EXPECT_EQ(d->recv == nullptr, i == 2) << i;
        EXPECT_EQ(d->recv_raw != nullptr, i == 2) << i;
    }

}

}  // namespace
