// Reloading the configuration while reports flow: the sets and the HID
// action bindings a reload replaces are freed once no read section can
// hold them, and never while one can.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config_parser.h"
#include "daemon/daemon.h"
#include "daemon/hidaction.h"
#include "driver_testutil.h"
#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "hid/trace.h"
#include "hid_testutil.h"

namespace {

// Takes every collection and does nothing with its reports.
int take_all(hid_appcol *)
{
    return 1;
}

void drop(hid_appcol *, hid_report *) {}

const hid_driver quiet_driver = {take_all, nullptr, drop, nullptr};

// 201 bindings to the mouse's X, with a value X never has: every report
// walks them all and runs nothing.
std::string many_bindings(const char *tag)
{
    std::string text = "default = { hidaction = {\n";
    for (int k = 0; k < 201; k++)
        text += std::string("  \"Generic Desktop:X\" 1000 0 \"") + tag + " " + std::to_string(k) + "\"\n";
    return text + "} }\n";
}

class ConfigReload : public testing::Test {
protected:
    void SetUp() override
    {
        config_reset_for_tests();
        verbose = 0;
        char tmpl[] = "/tmp/kelmo-reload-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/kelmo.conf";
        write(many_bindings("start"));
        config_file = path_.c_str();
        ASSERT_EQ(config_load(), 0);
        hidaction_install();
        table_[0] = &quiet_driver;
        hid_set_drivers(table_, 1);
        hi_ = kt::make_interface("ugen0.2", 0, 0x1234, 0xabcd);
        hp_ = hid_parser_init(kt::boot_mouse.data(), static_cast<int>(kt::boot_mouse.size()), hi_.get());
        ASSERT_NE(hp_, nullptr);
        hid_parser_attach_drivers(hp_);
        hi_->hp = hp_;
        daemon_add_interface(hi_.get());
        sets_before_ = config_sets_alive();
        bindings_before_ = hidaction_bindings_alive();
        ASSERT_EQ(bindings(), 201);
    }

    void TearDown() override
    {
        // Back to the start-up configuration, and everything else freed.
        daemon_config_replace(nullptr);
        EXPECT_EQ(daemon_reclaim(), 0);
        EXPECT_EQ(config_sets_alive(), sets_before_);
        EXPECT_EQ(hidaction_bindings_alive(), bindings_before_);
        hid_interface_list.head = nullptr;
        hid_interface_list.tail = &hid_interface_list.head;
        if (hp_) {
            hidaction_free_matches(hp_);
            hid_parser_free(hp_);
        }
        hid_set_appcol_hook(nullptr);
        hid_set_action_hook(nullptr);
        hid_set_drivers(nullptr, 0);
        config_reset_for_tests();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    void write(const std::string &text)
    {
        std::ofstream f(path_, std::ios::trunc);
        f << text;
        ASSERT_TRUE(f.good());
    }

    int bindings() const
    {
        int n = 0;
        for (hidaction_match *m = hp_->hp_appcols->ha_actions; m; m = m->next)
            n++;
        return n;
    }

    std::string dir_, path_;
    std::unique_ptr<hid_interface> hi_;
    hid_parser *hp_ = nullptr;
    const hid_driver *table_[1];
    int sets_before_ = 0;
    long bindings_before_ = 0;
};

TEST_F(ConfigReload, ReplacedSetsAreFreedWhileReportsFlow)
{
    std::atomic<bool> stop{false};
    std::atomic<long> reports{0};
    std::thread input([&] {
        const uint8_t report[4] = {0, 5, 0, 0};
        while (!stop.load()) {
            hid_parser_recv_data(hp_, report, sizeof report);
            reports++;
        }
    });
    for (int k = 0; k < 300; k++) {
        write(many_bindings(k % 2 ? "odd" : "even"));
        ASSERT_EQ(daemon_reload(), 0);
        daemon_reclaim();
    }
    stop = true;
    input.join();
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(bindings(), 201);
    EXPECT_STREQ(hp_->hp_appcols->ha_actions->action->command, "odd 0");
    // With no reader left everything replaced goes; the set in use stays.
    EXPECT_EQ(daemon_reclaim(), 0);
    EXPECT_EQ(config_sets_alive(), sets_before_ + 1);
    EXPECT_EQ(hidaction_bindings_alive(), bindings_before_);
}

TEST_F(ConfigReload, OpenReadSectionKeepsWhatItMayHold)
{
    ASSERT_EQ(daemon_reload(), 0);
    EXPECT_EQ(daemon_reclaim(), 0);
    config_read_begin();
    const device_config *held = config_live_default();
    hidaction_match *bound = hp_->hp_appcols->ha_actions;
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(daemon_reload(), 0);
    // The set published before the section and the two since (each
    // replaced while the section was open) all wait.
    EXPECT_EQ(daemon_reclaim(), 3);
    EXPECT_EQ(config_sets_alive(), sets_before_ + 4);
    EXPECT_EQ(hidaction_bindings_alive(), bindings_before_ + 3 * 201);
    EXPECT_STREQ(held->actions->command, "start 0");
    EXPECT_STREQ(bound->action->command, "start 0");
    config_read_end();
    EXPECT_EQ(daemon_reclaim(), 0);
    EXPECT_EQ(config_sets_alive(), sets_before_ + 1);
}

// A file with errors is no new set: nothing is replaced, nothing kept.
TEST_F(ConfigReload, FileWithErrorsLeavesNothingBehind)
{
    write("default = { hidaction = { } }\n");
    EXPECT_EQ(daemon_reload(), -1);
    EXPECT_EQ(config_sets_alive(), sets_before_);
    EXPECT_EQ(daemon_reclaim(), 0);
    EXPECT_EQ(bindings(), 201);
}

}  // namespace
