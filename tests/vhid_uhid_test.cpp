// The virtual HID driver on HID devices of the system, against a backend
// of the test's own: what reaches the device, what the input thread never
// waits for, and how the collection's device goes at detach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_testutil.h"
#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/vhid_cuse.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "platform/platform_caps.h"
#include "platform/uhid.h"
#include "platform/uhid_backend.h"

namespace {

using bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// What the fake system saw and what it will ask; one device at a time.
struct fake_system {
    // Held by the input, wait, reply, stop and destroy callbacks while they touch the fields
    // below, because the driver's request thread and the test thread meet here.
    std::mutex lock;
    std::condition_variable cv;
    bool create_fails = false;
    int input_error = 0;  // errno of every input, 0: taken
    std::vector<bytes> inputs;
    // Served strictly first in, first out by fake_next; settle() relies on that order.
    std::deque<uhid_request> asks;
    std::vector<std::string> replies;
    // waits_ended counts the fake_next calls that came back with ECANCELED, so a test can tell a
    // request thread that really left its wait from a mere call of stop.
    int stops = 0, destroys = 0, waits_ended = 0;
    bool stopped = false;
    uhid_dev dev = {nullptr};
};
fake_system *sys;  // set by the fixture for its test only

// Declared ahead of its definition because fake_create stores the table's address while the table
// itself names fake_create.
extern const uhid_ops fake_ops;

uhid_dev *fake_create(const uhid_dev_info *)
{
    if (sys->create_fails) {
        // The errno has to be set before the null return: the refusal test looks for its text, "No
        // such file or directory", in the log.
        errno = ENOENT;
        return nullptr;
    }
    sys->dev.ops = &fake_ops;
    return &sys->dev;
}

int fake_input(uhid_dev *, const uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> g(sys->lock);
    if (sys->input_error) {
        errno = sys->input_error;
        return -1;
    }
    // Copies the bytes, so the record stays valid after the caller's report buffer is gone.
    sys->inputs.emplace_back(data, data + len);
    return 0;
}

int fake_next(uhid_dev *, uhid_request *rq, int)
{
    std::unique_lock<std::mutex> lk(sys->lock);
    // The timeout argument is ignored: the wait ends only with a stop or a request. The predicate
    // is evaluated under the lock, so a request queued before the wait began is not missed.
    sys->cv.wait(lk, [] { return sys->stopped || !sys->asks.empty(); });
    // Stop is looked at before the queue, so requests still pending at a stop are left unserved.
    if (sys->stopped) {
        sys->waits_ended++;
        errno = ECANCELED;
        return -1;
    }
    *rq = sys->asks.front();
    sys->asks.pop_front();
    return 1;
}

int fake_reply_get(uhid_dev *, uint32_t id, int err, const uint8_t *, size_t len)
{
    std::lock_guard<std::mutex> g(sys->lock);
    sys->replies.push_back("get " + std::to_string(id) + " err " + std::to_string(err) + " len " +
                           std::to_string(len));
    // One condition variable serves both the request thread in fake_next and the test thread
    // waiting for replies, so every waiter is woken and checks its own predicate.
    sys->cv.notify_all();
    return 0;
}

int fake_reply_set(uhid_dev *, uint32_t id, int err)
{
    std::lock_guard<std::mutex> g(sys->lock);
    sys->replies.push_back("set " + std::to_string(id) + " err " + std::to_string(err));
    sys->cv.notify_all();
    return 0;
}

void fake_stop(uhid_dev *)
{
    std::lock_guard<std::mutex> g(sys->lock);
    sys->stops++;
    // Set under the lock; otherwise fake_next could test the flag, miss the change and then sleep
    // through the notification.
    sys->stopped = true;
    sys->cv.notify_all();
}

int fake_destroy(uhid_dev *)
{
    std::lock_guard<std::mutex> g(sys->lock);
    sys->destroys++;
    return 0;
}

const uhid_ops fake_ops = {"fake", fake_create, fake_input, fake_next, fake_reply_get, fake_reply_set,
                           fake_stop, fake_destroy};

class VhidUhid : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still runs TearDown, which then finds no parsers and only puts the settings
        // back.
        if (!KELMO_HAVE_UHID)
            GTEST_SKIP() << "the system has no HID devices of its own here";
        kt::hid_reset_hooks();
        config_init();
        option_config.vhid_attach = 1;
        // Set before the backend is installed, since every fake callback goes through this
        // pointer.
        sys = &state;
        uhid_set_backend(&fake_ops);
        hi = kt::make_interface("ugen0.2", 1, 0x1234, 0x5678);
    }

    void TearDown() override
    {
        // Every device goes with its request thread before the backend does.
        for (hid_parser *hp : parsers) {
            hid_parser_detach_drivers(hp);
            vhid_sysdev *freed = nullptr;  // the collections of an interface share theirs
            for (hid_appcol *c = hp->hp_appcols; c; c = c->ha_next) {
                auto *vd = static_cast<vhid_dev *>(hid_appcol_get_private(c));
                if (!vd)
                    continue;
                // Two collections may point to the same vhid_sysdev. Remembering the one just
                // deleted keeps the second collection from destroying its mutex and deleting it
                // again.
                if (vd->sys && vd->sys != freed) {
                    freed = vd->sys;
                    pthread_mutex_destroy(&vd->sys->lock);
                    delete vd->sys;
                }
                pthread_mutex_destroy(&vd->mtx);
                pthread_cond_destroy(&vd->cv);
                std::free(vd);
            }
            hid_parser_free(hp);
        }
        uhid_set_backend(nullptr);
        sys = nullptr;
        option_config.vhid_attach = 0;
        config_init();
    }

    hid_parser *attach(const bytes &rdesc)
    {
        hid_parser *hp = kt::parse(rdesc);
        if (!hp)
            return nullptr;
        // Recorded before the drivers attach, so TearDown detaches and frees the parser even when
        // an assertion ends the test early.
        parsers.push_back(hp);
        hid_parser_set_private(hp, hi.get());
        hid_parser_attach_drivers(hp);
        ha = kt::nth_appcol(hp, 0);
        return hp;
    }

    void ask(uhid_rq_kind kind, uint32_t id = 0, uint8_t rnum = 0)
    {
        uhid_request rq = {};
        rq.kind = kind;
        rq.id = id;
        rq.rnum = rnum;
        std::lock_guard<std::mutex> g(state.lock);
        state.asks.push_back(rq);
        state.cv.notify_all();
    }

    // Asks for a report the collection does not have and waits for the
    // answer: everything asked before it has been served then.
    void settle(uint32_t id)
    {
        ask(UHID_RQ_GET_REPORT, id, 99);
        std::unique_lock<std::mutex> lk(state.lock);
        // A fatal failure here leaves only settle(), not the calling test. Ten seconds is just the
        // limit for a hang; a reply ends the wait at once.
        ASSERT_TRUE(state.cv.wait_for(lk, std::chrono::seconds(10), [this] { return state.replies.size() > 0; }));
        // Emptied so that the next settle() waits for its own answer and is not satisfied by this
        // one.
        state.replies.clear();
    }

    // Hands the whole report, ID byte first, straight to the driver's receive function for the
    // collection in ha, without going through the parser.
    void feed(const bytes &report) { vhid_recv_raw(ha, report.data(), static_cast<int>(report.size())); }

    std::vector<bytes> inputs()
    {
        std::lock_guard<std::mutex> g(state.lock);
        return state.inputs;
    }

    fake_system state;
    std::unique_ptr<hid_interface> hi;
    std::vector<hid_parser *> parsers;
    hid_appcol *ha = nullptr;
};

TEST_F(VhidUhid, ReportsGoWholeUntilTheLastUserCloses)
{
    hid_parser *hp = attach(kt::vendor_rid1);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    // Fed before any open request, yet expected in the result: the device takes reports from
    // attach until a close arrives.
    feed({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ask(UHID_RQ_CLOSE);
    // The close is handled on the request thread, so without this wait the next report could
    // overtake it and still be delivered.
    settle(1);
    feed({1, 9, 9, 9, 9, 9, 9, 9, 9});
    ask(UHID_RQ_OPEN);
    settle(2);
    feed({1, 8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(inputs(), (std::vector<bytes>{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 8, 7, 6, 5, 4, 3, 2, 1}}));
}

TEST_F(VhidUhid, AReportTheSystemCannotTakeIsDroppedAndTheLogStaysShort)
{
    ASSERT_NE(attach(kt::vendor_rid1), nullptr);
    // From here fake_input fails before recording anything, which is why inputs() must be empty at
    // the end.
    state.input_error = EAGAIN;
    kt::start_log();
    for (int i = 0; i < 50; i++)
        feed({1, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)});
    const std::string log = kt::end_log();
    EXPECT_THAT(log, HasSubstr("ugen0.2[1] uhid"));
    EXPECT_THAT(log, HasSubstr(": input report of 9 bytes not taken by the system: Resource temporarily unavailable"));
    size_t lines = 0;
    // Advancing p by one after each hit makes find() look past the match it just returned;
    // otherwise the loop would not end.
    for (size_t p = 0; (p = log.find("not taken", p)) != std::string::npos; p++)
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 50u);  // bounded, not one per report
    EXPECT_TRUE(inputs().empty());
}

TEST_F(VhidUhid, DetachStopsTheRequestThreadAndRemovesTheDeviceOnce)
{
    hid_parser *hp = attach(kt::vendor_rid1);
    ASSERT_NE(hp, nullptr);
    hid_parser_detach_drivers(hp);
    // The second detach must find nothing left to do: the stop, wait and destroy counts below all
    // stay at 1.
    hid_parser_detach_drivers(hp);
    {
        std::lock_guard<std::mutex> g(state.lock);
        EXPECT_EQ(state.stops, 1);
        EXPECT_EQ(state.waits_ended, 1);  // the thread ended its wait (and was joined)
        EXPECT_EQ(state.destroys, 1);
    }
    // A report still in flight on the input thread finds no device.
    feed({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_TRUE(inputs().empty());
}

TEST_F(VhidUhid, ADeviceTheSystemRefusesLeavesTheCollectionWithoutADriver)
{
    state.create_fails = true;
    // Logging is captured from before the attach, because the refusal is reported while the driver
    // attaches.
    kt::start_log();
    hid_parser *hp = attach(kt::vendor_rid1);
    const std::string log = kt::end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_EQ(ha->ha_driver, nullptr);
    EXPECT_THAT(log, HasSubstr("ugen0.2[1] uhid"));
    EXPECT_THAT(log, HasSubstr(": the system refused the collection's HID device: No such file or directory"));
}

TEST_F(VhidUhid, AReportOfAnotherCollectionIsNotAskedFor)
{
    ASSERT_NE(attach(kt::vendor_rid1), nullptr);
    // Asks for report 2 of a collection whose report ID is 1. The driver has to answer anyway,
    // with error 22 and no data, so that the asker is not left waiting.
    ask(UHID_RQ_GET_REPORT, 7, 2);
    std::unique_lock<std::mutex> lk(state.lock);
    ASSERT_TRUE(state.cv.wait_for(lk, std::chrono::seconds(10), [this] { return !state.replies.empty(); }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"get 7 err 22 len 0"}));  // EINVAL
}

TEST_F(VhidUhid, TheCollectionsOfAnInterfaceShareOneDeviceThatGoesWithTheLast)
{
    // Two vendor collections, IDs 1 and 2.
    bytes rdesc = kt::vendor_rid1;
    rdesc.insert(rdesc.end(), {0x06, 0x00, 0xff, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x02, 0x75, 0x08, 0x95,
                               0x02, 0x81, 0x02, 0xc0});
    hid_parser *hp = attach(rdesc);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    hid_appcol *second = kt::nth_appcol(hp, 1);
    auto *vd0 = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    auto *vd1 = static_cast<vhid_dev *>(hid_appcol_get_private(second));
    ASSERT_NE(vd0->sys, nullptr);
    EXPECT_EQ(vd0->sys, vd1->sys);
    const bytes r2 = {2, 0xaa, 0xbb};
    vhid_recv_raw(second, r2.data(), static_cast<int>(r2.size()));
    feed({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(inputs(), (std::vector<bytes>{{2, 0xaa, 0xbb}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}));

    // Detaches one collection alone, which the parser's detach cannot do. Clearing ha_driver by
    // hand leaves no driver recorded on it when TearDown detaches the whole parser.
    vhid_detach(ha);
    ha->ha_driver = nullptr;
    {
        std::lock_guard<std::mutex> g(state.lock);
        EXPECT_EQ(state.destroys, 0);  // the second collection still has it
    }
    vhid_recv_raw(second, r2.data(), static_cast<int>(r2.size()));
    // Two reports from before the first detach and one after it: the remaining collection still
    // reaches the shared device.
    EXPECT_EQ(inputs().size(), 3u);
    vhid_detach(second);
    second->ha_driver = nullptr;
    std::lock_guard<std::mutex> g(state.lock);
    EXPECT_EQ(state.stops, 1);
    EXPECT_EQ(state.destroys, 1);
}

}  // namespace
