// The libusb-1.0 backend as far as it goes without a device: result
// mapping, the sysfs fallback for report descriptors on a fake sysfs tree,
// enumeration of whatever the machine has, and the descriptor readers of
// the public layer.
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "platform/usb.h"
#include "platform/usb_backend.h"
#include "platform/usb_libusb1.h"

namespace {

using bytes = std::vector<uint8_t>;

// The public side has five outcomes here and libusb has more, so several rows fold together:
// NO_DEVICE and OVERFLOW both arrive as USB_TR_ERROR. The value 42 is no libusb status and checks
// that an unknown number becomes an error, too, and not a completed transfer.
TEST(Libusb1Map, TransferStatus)
{
    struct {
        int libusb;
        uint8_t want;
    } cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, USB_TR_COMPLETED}, {LIBUSB_TRANSFER_TIMED_OUT, USB_TR_TIMED_OUT},
        {LIBUSB_TRANSFER_STALL, USB_TR_STALLED},       {LIBUSB_TRANSFER_CANCELLED, USB_TR_CANCELLED},
        {LIBUSB_TRANSFER_ERROR, USB_TR_ERROR},         {LIBUSB_TRANSFER_NO_DEVICE, USB_TR_ERROR},
        {LIBUSB_TRANSFER_OVERFLOW, USB_TR_ERROR},      {42, USB_TR_ERROR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(usb_libusb1_map_status(c.libusb), c.want) << c.libusb;
}

// Most codes have a public counterpart. INTERRUPTED has none in this table and becomes
// USB_ERROR_OTHER, the same as the undefined code -55, so a caller gets a public error code even
// for a number the mapping doesn't know.
TEST(Libusb1Map, Errors)
{
    struct {
        int libusb;
        int want;
    } cases[] = {
        {LIBUSB_SUCCESS, USB_SUCCESS},
        {LIBUSB_ERROR_IO, USB_ERROR_IO},
        {LIBUSB_ERROR_INVALID_PARAM, USB_ERROR_INVALID_PARAM},
        {LIBUSB_ERROR_ACCESS, USB_ERROR_ACCESS},
        {LIBUSB_ERROR_NO_DEVICE, USB_ERROR_NO_DEVICE},
        {LIBUSB_ERROR_NOT_FOUND, USB_ERROR_NOT_FOUND},
        {LIBUSB_ERROR_BUSY, USB_ERROR_BUSY},
        {LIBUSB_ERROR_TIMEOUT, USB_ERROR_TIMEOUT},
        {LIBUSB_ERROR_OVERFLOW, USB_ERROR_OVERFLOW},
        {LIBUSB_ERROR_PIPE, USB_ERROR_PIPE},
        {LIBUSB_ERROR_INTERRUPTED, USB_ERROR_OTHER},
        {LIBUSB_ERROR_NO_MEM, USB_ERROR_NO_MEM},
        {LIBUSB_ERROR_NOT_SUPPORTED, USB_ERROR_NOT_SUPPORTED},
        {LIBUSB_ERROR_OTHER, USB_ERROR_OTHER},
        {-55, USB_ERROR_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(usb_libusb1_map_error(c.libusb), c.want) << c.libusb;
}

TEST(Libusb1Sysfs, InterfaceDirectory)
{
    // Port numbers from the root hub downwards. The directory name is bus, a dash, the ports
    // joined by dots, a colon, then configuration value and interface number: bus 1, ports 4 and
    // 2, configuration 1, interface 0 give 1-4.2:1.0. All numbers are decimal, so port 10 is
    // written as 10.
    const uint8_t hub_port[] = {4, 2};
    const uint8_t deep[] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t one[] = {10};
    EXPECT_EQ(usb_sysfs_interface_dir("/sys", 1, hub_port, 2, 1, 0), "/sys/bus/usb/devices/1-4.2:1.0");
    EXPECT_EQ(usb_sysfs_interface_dir("/sys", 3, one, 1, 2, 11), "/sys/bus/usb/devices/3-10:2.11");
    EXPECT_EQ(usb_sysfs_interface_dir("/tmp/x", 255, deep, 7, 255, 255),
              "/tmp/x/bus/usb/devices/255-1.2.3.4.5.6.7:255.255");
    // The count decides, not the array: one still holds port 10, but with a count of 0 the result
    // is an empty path. NoHidDriverBound passes such a path to the reader, which answers -1.
    EXPECT_EQ(usb_sysfs_interface_dir("/sys", 1, one, 0, 1, 0), "");  // a root hub
}

// Builds a small sysfs tree in a temporary directory of its own for each test. The functions under
// test take the root as an argument, so handing them dir_.path() keeps them away from the
// machine's real /sys.
class FakeSysfs : public testing::Test {
protected:
    // Makes rel and every directory above it. For bus/usb/devices the search stops at 3, 7 and
    // then npos, so the loop makes bus, bus/usb and at last the whole path, because substr(0,
    // npos) is the full string. The result of mkdir is ignored: later calls share parents with
    // earlier ones, and those exist already.
    std::string mk(const std::string &rel)
    {
        std::string p = dir_.path();
        size_t k = 0;
        while (k != std::string::npos) {
            k = rel.find('/', k + 1);
            p = dir_.path() + "/" + rel.substr(0, k);
            mkdir(p.c_str(), 0755);
        }
        return p;
    }
    // The string is built from the iterator range so that zero bytes inside a descriptor survive;
    // going through a C string would end it at the first one. The tests call mk() for the
    // directory first.
    void file(const std::string &rel, const bytes &data)
    {
        dir_.write(rel, std::string(data.begin(), data.end()));
    }
    kt::TempDir dir_;
};

// Laid out as the kernel does: the interface directory holds endpoint and
// power directories and the HID device, whose report_descriptor file has
// the descriptor the HID driver read.
TEST_F(FakeSysfs, ReportDescriptorOfTheBoundHidDevice)
{
    const uint8_t ports[] = {4, 2};
    std::string ifdir = usb_sysfs_interface_dir(dir_.path().c_str(), 1, ports, 2, 1, 0);
    // ep_81 and power have no report_descriptor file. The reader has to pass over them and find
    // the one entry that does.
    mk("bus/usb/devices/1-4.2:1.0/ep_81");
    mk("bus/usb/devices/1-4.2:1.0/power");
    mk("bus/usb/devices/1-4.2:1.0/0003:0627:0001.0002");
    bytes rd = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x00, 0x15, 0x00, 0xc0};  // with 0x00 bytes inside
    file("bus/usb/devices/1-4.2:1.0/0003:0627:0001.0002/report_descriptor", rd);

    uint8_t buf[64];
    EXPECT_EQ(usb_sysfs_read_report_descriptor(ifdir, buf, sizeof buf), 10);
    EXPECT_EQ(bytes(buf, buf + 10), rd);
    uint8_t small[4];
    EXPECT_EQ(usb_sysfs_read_report_descriptor(ifdir, small, sizeof small), 4);  // never beyond wLength
    EXPECT_EQ(bytes(small, small + 4), bytes(rd.begin(), rd.begin() + 4));

    // A second HID device below the same interface: the first by name.
    mk("bus/usb/devices/1-4.2:1.0/0003:0627:0001.0001");
    file("bus/usb/devices/1-4.2:1.0/0003:0627:0001.0001/report_descriptor", {0x06, 0x00, 0xff});
    EXPECT_EQ(usb_sysfs_read_report_descriptor(ifdir, buf, sizeof buf), 3);
    // The new directory ends in 0001.0001 and sorts before 0001.0002, although it was made later.
    // Three bytes starting with 0x06, instead of ten starting with 0x05, show that the name
    // decides and not the order of creation.
    EXPECT_EQ(buf[0], 0x06);
}

// Three ways to have no descriptor, each giving -1: the interface directory exists but holds just
// an endpoint, interface 7 has no directory, and the path is empty.
TEST_F(FakeSysfs, NoHidDriverBound)
{
    const uint8_t ports[] = {3};
    mk("bus/usb/devices/2-3:1.1/ep_82");
    uint8_t buf[64];
    EXPECT_EQ(usb_sysfs_read_report_descriptor(usb_sysfs_interface_dir(dir_.path().c_str(), 2, ports, 1, 1, 1),
                                               buf, sizeof buf),
              -1);
    EXPECT_EQ(usb_sysfs_read_report_descriptor(usb_sysfs_interface_dir(dir_.path().c_str(), 2, ports, 1, 1, 7),
                                               buf, sizeof buf),
              -1);
    EXPECT_EQ(usb_sysfs_read_report_descriptor("", buf, sizeof buf), -1);
}

// Whatever the machine has (often no USB at all in a container): the
// enumeration and the descriptor reads must work or fail cleanly. Nothing
// is sent to the devices and no driver is touched.
// The root hub's link names the host controller as its parent directory.
TEST_F(FakeSysfs, ControllerNameFromTheRootHubLink)
{
    mk("bus/usb/devices");
    const std::string devices = dir_.path() + "/bus/usb/devices/";
    // The link targets are not created in the fake tree, so the name has to come from the text of
    // the link: the last component but one, 0000:00:03.0 in front of usb1.
    ASSERT_EQ(symlink("../../../devices/pci0000:00/0000:00:03.0/usb1", (devices + "usb1").c_str()), 0);
    ASSERT_EQ(symlink("../../../devices/platform/dummy_hcd.1/usb4", (devices + "usb4").c_str()), 0);
    ASSERT_EQ(symlink("usb5", (devices + "usb5").c_str()), 0);  // no parent in the link
    EXPECT_EQ(usb_sysfs_controller_name(dir_.path().c_str(), 1), "0000:00:03.0");
    EXPECT_EQ(usb_sysfs_controller_name(dir_.path().c_str(), 4), "dummy_hcd.1");
    EXPECT_EQ(usb_sysfs_controller_name(dir_.path().c_str(), 5), "");
    EXPECT_EQ(usb_sysfs_controller_name(dir_.path().c_str(), 2), "");  // no such bus
}

TEST(Libusb1Backend, EnumeratesWhatThereIs)
{
    // Names the libusb operations directly, so the environment has no say in which backend is
    // tested. Both ways out below the allocation set the choice back to null for the tests that
    // follow.
    usb_set_backend_ops(&usb_libusb1_ops);
    usb_backend *be = usb_be_alloc_default();
    if (!be) {
        usb_set_backend_ops(nullptr);
        SUCCEED() << "no USB on this machine";
        return;
    }
    int n = 0;
    for (usb_device *d = usb_be_device_foreach(be, nullptr); d; d = usb_be_device_foreach(be, d)) {
        n++;
        const usb_device_desc *dd = usb_dev_get_device_desc(d);
        ASSERT_TRUE(dd);
        EXPECT_GE(dd->bNumConfigurations, 1) << usb_dev_get_bus_number(d) << "." << usb_dev_get_address(d);
        uint8_t ci = usb_dev_get_config_index(d);
        // With a count of 0 the check above has already failed; comparing with 1 then still
        // accepts index 0 and avoids a second, misleading failure.
        EXPECT_LT(ci, dd->bNumConfigurations ? dd->bNumConfigurations : 1);
        // A null configuration is accepted, since reading it from a real device may fail. What
        // does come back must hold alternate setting 0 of each interface and no endpoint number 0,
        // which is the control endpoint and has no descriptor of its own.
        if (usb_config *cfg = usb_dev_alloc_config(d, ci)) {
            for (int i = 0; i < cfg->num_interface; i++) {
                const usb_interface_desc &id = cfg->interfaces[i];
                EXPECT_EQ(id.bAlternateSetting, 0);
                for (int e = 0; e < id.num_endpoints; e++) {
                    EXPECT_NE(id.endpoints[e].bEndpointAddress & 0x0F, 0);
                }
                if (id.extra_len) {
                    EXPECT_TRUE(id.extra);
                }
            }
            usb_config_free(cfg);
        }
        EXPECT_EQ(usb_tr_get_pointer(d, 0), nullptr);  // not opened
    }
    usb_be_free(be);
    usb_set_backend_ops(nullptr);
    RecordProperty("devices", n);
}

TEST(DescriptorBytes, ReadsStayInside)
{
    const uint8_t x[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00};
    // Two-byte values are little-endian: offset 0 holds 0x09 0x21 and reads as 0x2109. With len 8,
    // offset 7 is the last byte inside, so only the low half comes from the data. Offset 0xFFFF
    // plus 1 is 0 in 16 bits, so a bounds check on that sum alone would let the read through.
    struct {
        uint16_t len, off;
        uint8_t b1;
        uint16_t b2;
    } cases[] = {
        {9, 0, 0x09, 0x2109},
        {9, 7, 0x3f, 0x003f},
        {9, 2, 0x11, 0x0111},
        {8, 7, 0x3f, 0x003f},   // the high byte is beyond len: 0
        {7, 7, 0x00, 0x0000},
        {9, 8, 0x00, 0x0000},
        {9, 9, 0x00, 0x0000},
        {0, 0, 0x00, 0x0000},
        {9, 0xFFFF, 0x00, 0x0000},  // offset + 1 wraps
    };
    for (const auto &c : cases) {
        EXPECT_EQ(usb_me_get_1(x, c.len, c.off), c.off < c.len ? x[c.off] : 0) << c.len << " " << c.off;
        EXPECT_EQ(usb_me_get_2(x, c.len, c.off), c.b2) << c.len << " " << c.off;
    }
    // A null pointer with length 0 is a valid call: the length has to be checked before the data
    // is touched.
    EXPECT_EQ(usb_me_get_1(nullptr, 0, 0), 0);
    EXPECT_EQ(usb_me_get_2(nullptr, 0, 0), 0);
}

TEST(ConfigPack, OneBlockWithEverything)
{
    const uint8_t x0[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00};
    std::vector<usb_iface_layout> layouts(2);
    layouts[0].bInterfaceNumber = 0;
    layouts[0].bInterfaceClass = 3;
    layouts[0].extra = x0;
    layouts[0].extra_len = sizeof x0;
    layouts[0].endpoints = {{0x81, 3, 8, 10}, {0x02, 3, 8, 10}};
    layouts[1].bInterfaceNumber = 2;
    layouts[1].bInterfaceClass = 0xff;
    usb_config *cfg = usb_config_pack(1, layouts);
    ASSERT_TRUE(cfg);
    layouts.clear();  // the configuration keeps copies
    ASSERT_EQ(cfg->num_interface, 2);
    const usb_interface_desc &a = cfg->interfaces[0];
    EXPECT_EQ(a.extra_len, sizeof x0);
    // The layout only pointed to x0, which is still alive after the clear. Comparing the addresses
    // is what shows that the extra bytes were copied.
    EXPECT_NE(a.extra, x0);
    EXPECT_EQ(bytes(a.extra, a.extra + a.extra_len), bytes(x0, x0 + sizeof x0));
    ASSERT_EQ(a.num_endpoints, 2);
    EXPECT_EQ(a.endpoints[1].bEndpointAddress, 0x02);
    const usb_interface_desc &b = cfg->interfaces[1];
    EXPECT_EQ(b.bInterfaceNumber, 2);
    // An interface without extra bytes or endpoints gets null pointers, not pointers to empty
    // areas inside the block.
    EXPECT_EQ(b.extra, nullptr);
    EXPECT_EQ(b.num_endpoints, 0);
    EXPECT_EQ(b.endpoints, nullptr);
    usb_config_free(cfg);
    usb_config_free(nullptr);
}

}  // namespace
