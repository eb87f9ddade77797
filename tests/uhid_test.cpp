// The layer of HID devices of the system: the simulated devices' capture
// and request files, the events the Linux backend writes to /dev/uhid, and
// (where /dev/uhid exists, as in the test guest) a device of the kernel's
// HID stack asked through its hidraw node.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"
#include "platform/uhid.h"
#include "platform/uhid_backend.h"

namespace {

using bytes = std::vector<uint8_t>;

// A vendor collection: input report 1 (2 bytes), feature report 3 (4
// bytes), output report 4 (2 bytes).
const bytes kVendor = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
                       0x85, 0x01, 0x09, 0x01, 0x95, 0x02, 0x81, 0x02, 0x85, 0x03, 0x09, 0x03, 0x95, 0x04,
                       0xb1, 0x02, 0x85, 0x04, 0x09, 0x04, 0x95, 0x02, 0x91, 0x02, 0xc0};

uhid_dev_info info_for(const bytes &rdesc, const char *name)
{
    uhid_dev_info info = {};
    info.id.bustype = 0x03;
    info.id.vendor = 0x1209;
    info.id.product = 0xf0fe;
    info.id.version = 0x0111;
    snprintf(info.id.name, sizeof info.id.name, "%s", name);
    snprintf(info.id.phys, sizeof info.id.phys, "usb-dummy_hcd.0-1/input0");
    snprintf(info.id.uniq, sizeof info.id.uniq, "SN42");
    info.rdesc = rdesc.data();
    info.rsz = static_cast<int>(rdesc.size());
    return info;
}

// Each test picks its backend; the choice is forgotten afterwards.
class UhidLayer : public ::testing::Test {
protected:
    void TearDown() override
    {
        uhid_set_backend(nullptr);
        uhid_linux_set_path(nullptr);
    }
    kt::TempDir dir;
};

TEST_F(UhidLayer, ArgumentsAreCheckedBeforeTheBackend)
{
    uhid_set_backend(&uhid_sim_ops);
    bytes big(UHID_DEV_RDESC_MAX + 1, 0x09);
    uhid_dev_info info = info_for(big, "x");
    errno = 0;
    EXPECT_EQ(uhid_dev_create(&info), nullptr);
    EXPECT_EQ(errno, EINVAL);
    info.rsz = 0;
    EXPECT_EQ(uhid_dev_create(&info), nullptr);
    EXPECT_EQ(errno, EINVAL);
    uint8_t b = 1;
    EXPECT_EQ(uhid_dev_input(nullptr, &b, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(UhidLayer, SimulatedDeviceCapturesWhatTheKernelIsGiven)
{
    kt::env_var cap("KELMO_SIM_UHID", dir.file("cap.log").c_str());
    kt::env_var req("KELMO_SIM_UHID_REQUESTS", nullptr);
    uhid_set_backend(&uhid_sim_ops);
    const bytes rd = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0};
    uhid_dev_info info = info_for(rd, "");
    uhid_dev *d = uhid_dev_create(&info);
    ASSERT_NE(d, nullptr);
    const int number = uhid_sim_number(d);
    const uint8_t in[] = {0x01, 0xab, 0x00};
    EXPECT_EQ(uhid_dev_input(d, in, sizeof in), 0);
    const uint8_t rep[] = {0x03, 0x10, 0x20};
    EXPECT_EQ(uhid_dev_reply_get(d, 7, 0, rep, sizeof rep), 0);
    EXPECT_EQ(uhid_dev_reply_get(d, 8, EIO, rep, sizeof rep), 0);
    EXPECT_EQ(uhid_dev_reply_set(d, 9, 0), 0);
    EXPECT_EQ(uhid_dev_destroy(d), 0);
    // Device numbers go on across the tests of this program.
    std::string text = kt::read_file(dir.file("cap.log"));
    const std::string head = "uhid " + std::to_string(number) + " ";
    for (size_t at; (at = text.find(head)) != std::string::npos;)
        text.replace(at, head.size(), "uhid N ");
    EXPECT_EQ(text, "uhid N create bus 0x0003 vendor 0x1209 product 0xf0fe version 0x0111 name \"HID 1209:f0fe\" "
                    "phys \"usb-dummy_hcd.0-1/input0\" uniq \"SN42\" rdesc 06 00 ff 09 01 a1 01 c0\n"
                    "uhid N input 01 ab 00\n"
                    "uhid N get-report-reply 7 err 0 03 10 20\n"
                    "uhid N get-report-reply 8 err 5\n"
                    "uhid N set-report-reply 9 err 0\n"
                    "uhid N destroy\n");
}

TEST_F(UhidLayer, SimulatedDeviceAsksWhatTheRequestFileSays)
{
    kt::env_var cap("KELMO_SIM_UHID", nullptr);
    uhid_set_backend(&uhid_sim_ops);
    const bytes rd = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0};
    uhid_dev_info info = info_for(rd, "pad");
    const std::string file = dir.file("req.txt");
    kt::env_var req("KELMO_SIM_UHID_REQUESTS", file.c_str());
    uhid_dev *d = uhid_dev_create(&info);
    ASSERT_NE(d, nullptr);
    // The file is read at the first wait after the start.
    const std::string N = std::to_string(uhid_sim_number(d));
    dir.write("req.txt", N + " open\n" + N + " output 04 11 22\n" + N + " get-report feature 3\n" +
                             std::to_string(uhid_sim_number(d) + 1) + " close   # another device's\n" + N +
                             " set-report input 1 01 aa bb\n" + N + " get-report sideways 3\n" + N + " close\n");
    uhid_request rq;
    std::vector<std::string> got;
    int r;
    while ((r = uhid_dev_next_request(d, &rq, 50)) == 1) {
        std::string s = std::to_string(rq.kind) + "/" + std::to_string(rq.id) + "/" + std::to_string(rq.rnum) + "/" +
                        std::to_string(rq.rtype) + ":";
        for (int i = 0; i < rq.size; i++)
            s += " " + std::to_string(rq.data[i]);
        got.push_back(s);
    }
    EXPECT_EQ(r, 0);  // the time ran out after the last line
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0/0/0/0:",              // UHID_RQ_START, first of all
                       "2/0/0/0:",              // open
                       "4/0/0/1: 4 17 34",      // output, UHID_RT_OUTPUT
                       "5/1/3/0:",              // get-report, number 1, feature
                       "6/2/1/2: 1 170 187",    // set-report, number 2, input
                       "3/0/0/0:",              // close
                   }));
    uhid_dev_stop(d);
    EXPECT_EQ(uhid_dev_next_request(d, &rq, -1), -1);
    EXPECT_EQ(errno, ECANCELED);
    uhid_dev_destroy(d);
}

TEST_F(UhidLayer, StopEndsAWaitOnAnotherThread)
{
    kt::env_var req("KELMO_SIM_UHID_REQUESTS", nullptr);
    uhid_set_backend(&uhid_sim_ops);
    uhid_dev_info info = info_for(kVendor, "pad");
    uhid_dev *d = uhid_dev_create(&info);
    ASSERT_NE(d, nullptr);
    uhid_request rq;
    ASSERT_EQ(uhid_dev_next_request(d, &rq, -1), 1);  // the start
    auto waiting = std::async(std::launch::async, [d] {
        uhid_request r2;
        return uhid_dev_next_request(d, &r2, -1);
    });
    uhid_dev_stop(d);
    EXPECT_EQ(waiting.get(), -1);
    uhid_dev_destroy(d);
}

// The events as /dev/uhid takes them, written to a plain file in its place.
TEST_F(UhidLayer, LinuxBackendWritesTheKernelsEvents)
{
    const std::string node = dir.write("uhid", "");
    uhid_linux_set_path(node.c_str());
    uhid_set_backend(&uhid_linux_ops);
    uhid_dev_info info = info_for(kVendor, "kelmo farm uhid-vendor");
    uhid_dev *d = uhid_dev_create(&info);
    ASSERT_NE(d, nullptr);
    const uint8_t in[] = {0x01, 0x05, 0x06};
    EXPECT_EQ(uhid_dev_input(d, in, sizeof in), 0);
    EXPECT_EQ(uhid_dev_destroy(d), 0);
    std::string s = kt::read_file(node);
    const bytes ev(s.begin(), s.end());
    auto u16 = [&ev](size_t at) { return ev[at] | ev[at + 1] << 8; };
    auto u32 = [&ev](size_t at) { return uint32_t(ev[at] | ev[at + 1] << 8 | ev[at + 2] << 16 | ev[at + 3] << 24); };
    // UHID_CREATE2 (11): name[128], phys[64], uniq[64], rd_size, bus,
    // vendor, product, version, country, rd_data[4096].
    const size_t create = 4 + 128 + 64 + 64 + 2 + 2 + 4 * 5 + 4096;
    ASSERT_GE(ev.size(), create + 4 + 2 + 3 + 4);
    EXPECT_EQ(u32(0), 11u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&ev[4]), "kelmo farm uhid-vendor");
    EXPECT_STREQ(reinterpret_cast<const char *>(&ev[132]), "usb-dummy_hcd.0-1/input0");
    EXPECT_STREQ(reinterpret_cast<const char *>(&ev[196]), "SN42");
    EXPECT_EQ(u16(260), static_cast<int>(kVendor.size()));
    EXPECT_EQ(u16(262), 0x03);
    EXPECT_EQ(u32(264), 0x1209u);
    EXPECT_EQ(u32(268), 0xf0feu);
    EXPECT_EQ(u32(272), 0x0111u);
    EXPECT_EQ(bytes(ev.begin() + 280, ev.begin() + 280 + static_cast<long>(kVendor.size())), kVendor);
    // UHID_INPUT2 (12): size, then the bytes, nothing more.
    EXPECT_EQ(u32(create), 12u);
    EXPECT_EQ(u16(create + 4), 3);
    EXPECT_EQ(bytes(ev.begin() + static_cast<long>(create) + 6, ev.begin() + static_cast<long>(create) + 9),
              bytes(in, in + 3));
    // UHID_DESTROY (1).
    EXPECT_EQ(ev.size(), create + 9 + 4);
    EXPECT_EQ(u32(create + 9), 1u);
}

// --- the kernel's HID stack (skipped without /dev/uhid) ----------------------

std::string hidraw_of(const std::string &uniq_name)
{
    const std::string base = "/sys/devices/virtual/misc/uhid";
    DIR *dd = opendir(base.c_str());
    if (!dd)
        return "";
    std::string found;
    while (dirent *e = readdir(dd)) {
        std::string dev = base + "/" + e->d_name;
        if (kt::read_file(dev + "/uevent").find("HID_NAME=" + uniq_name) == std::string::npos)
            continue;
        if (DIR *h = opendir((dev + "/hidraw").c_str())) {
            while (dirent *x = readdir(h))
                if (std::strncmp(x->d_name, "hidraw", 6) == 0)
                    found = std::string("/dev/") + x->d_name;
            closedir(h);
        }
    }
    closedir(dd);
    return found;
}

// Requests until one of the kind comes (the others are skipped): true.
bool next_of(uhid_dev *d, uhid_rq_kind kind, uhid_request *rq)
{
    for (;;) {
        int r = uhid_dev_next_request(d, rq, 5000);
        if (r != 1)
            return false;
        if (rq->kind == kind)
            return true;
    }
}

TEST_F(UhidLayer, KernelDeviceIsAskedThroughHidraw)
{
    if (access("/dev/uhid", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/uhid to use (module uhid)";
    uhid_set_backend(&uhid_linux_ops);
    const std::string name = "kelmo uhid test " + std::to_string(getpid());
    uhid_dev_info info = info_for(kVendor, name.c_str());
    uhid_dev *d = uhid_dev_create(&info);
    ASSERT_NE(d, nullptr) << strerror(errno);
    uhid_request rq;
    ASSERT_TRUE(next_of(d, UHID_RQ_START, &rq)) << "no driver of the kernel took the device";
    std::string raw;
    ASSERT_TRUE(kt::eventually([&] { return !(raw = hidraw_of(name)).empty(); }));
    int fd = -1;
    ASSERT_TRUE(kt::eventually([&] { return (fd = open(raw.c_str(), O_RDWR)) >= 0; })) << raw;
    ASSERT_TRUE(next_of(d, UHID_RQ_OPEN, &rq));

    // HIDIOCGFEATURE waits for the answer: asked on another thread.
    auto feature = std::async(std::launch::async, [fd] {
        uint8_t buf[5] = {3};
        int r = ioctl(fd, HIDIOCGFEATURE(sizeof buf), buf);
        return r < 0 ? bytes{} : bytes(buf, buf + r);
    });
    ASSERT_TRUE(next_of(d, UHID_RQ_GET_REPORT, &rq));
    EXPECT_EQ(rq.rnum, 3);
    EXPECT_EQ(rq.rtype, UHID_RT_FEATURE);
    const uint8_t rep[] = {0x03, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(uhid_dev_reply_get(d, rq.id, 0, rep, sizeof rep), 0);
    EXPECT_EQ(feature.get(), bytes(rep, rep + 5));

    const uint8_t out[] = {0x04, 0x11, 0x22};
    EXPECT_EQ(write(fd, out, sizeof out), 3);
    ASSERT_TRUE(next_of(d, UHID_RQ_OUTPUT, &rq));
    EXPECT_EQ(bytes(rq.data, rq.data + rq.size), bytes(out, out + 3));

    // An input report reaches the reader whole.
    const uint8_t in[] = {0x01, 0x05, 0x06};
    EXPECT_EQ(uhid_dev_input(d, in, sizeof in), 0);
    uint8_t got[8];
    EXPECT_EQ(read(fd, got, sizeof got), 3);
    EXPECT_EQ(bytes(got, got + 3), bytes(in, in + 3));

    close(fd);
    ASSERT_TRUE(next_of(d, UHID_RQ_CLOSE, &rq));
    EXPECT_EQ(uhid_dev_destroy(d), 0);
    EXPECT_TRUE(kt::eventually([&] { return hidraw_of(name).empty(); }));
}

}  // namespace
