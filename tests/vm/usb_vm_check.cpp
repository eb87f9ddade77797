// Checks the libusb-1.0 backend of the USB layer on real (emulated) hardware:
// QEMU's usb-kbd in the test VM of ../shared/vm, bound to usbhid at first.
// It goes the daemon's way: enumerate, open, configuration, the report
// descriptor while usbhid holds the interface (the sysfs fallback), a
// transfer refused while the kernel driver is bound, detach, interrupt-IN
// reads with SET_REPORT from another thread meanwhile, and finally the
// device taken away (deauthorized) while a transfer waits.
//
// Build it (one line) with
//   g++ -std=c++20 -O2 -I src -o /tmp/usb_vm_check tests/vm/usb_vm_check.cpp
//       src/platform/usb.cpp src/platform/usb_libusb1.cpp src/platform/sim/usb_sim.cpp
//       src/platform/sim/scenario.cpp $(pkg-config --cflags --libs libusb-1.0) -pthread
// and run it in the VM with
//   EXTRA_BINS=/tmp/usb_vm_check GUEST_HOOK=tests/vm/usb_vm_hook.sh OUT=/tmp/kelmo-vm
//       KROOT=... KVER=... ../shared/vm/build-initramfs.sh
//   ../shared/vm/run-vm-test.py --dir /tmp/kelmo-vm --hook-only
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb.h"

namespace {

int failures = 0;

void result(const char *name, bool ok, const std::string &why = "")
{
    std::printf("@@RESULT %s %s%s%s\n", name, ok ? "PASS" : "FAIL", why.empty() ? "" : " ", why.c_str());
    std::fflush(stdout);
    failures += !ok;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t k = 0; k < n; k++) {
        std::snprintf(b, sizeof b, " %02x", p[k]);
        s += b;
    }
    return s;
}

// The HID descriptor's report descriptor length, the daemon's way.
int rdesc_size(const usb_interface_desc &id)
{
    const uint8_t *x = id.extra;
    uint16_t len = id.extra_len, off = 0;
    for (int r = len; r > 2; ) {
        if (usb_me_get_1(x, len, off + 1) == 0x21) {
            uint8_t n = usb_me_get_1(x, len, off + 5);
            for (int k = 0; k < n; k++)
                if (usb_me_get_1(x, len, off + 6 + 3 * k) == 0x22)
                    return usb_me_get_2(x, len, off + 7 + 3 * k);
            return -1;
        }
        uint8_t bl = usb_me_get_1(x, len, off);
        if (!bl)
            return -1;
        r -= bl;
        off += bl;
    }
    return -1;
}

// Deauthorizing a device disconnects it from every driver, usbfs included:
// to a program it is as good as unplugged.
bool deauthorize(const char *product)
{
    DIR *d = opendir("/sys/bus/usb/devices");
    if (!d)
        return false;
    bool done = false;
    while (dirent *e = readdir(d)) {
        std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
        std::ifstream p(dir + "/product");
        std::string name;
        std::getline(p, name);
        if (name.find(product) == std::string::npos)
            continue;
        std::ofstream a(dir + "/authorized");
        a << "0\n";
        a.flush();
        done = a.good();
        std::printf("deauthorized %s (%s): %s\n", e->d_name, name.c_str(), done ? "ok" : "failed");
    }
    closedir(d);
    return done;
}

}  // namespace

int main()
{
    openlog("usb_vm_check", LOG_PID | LOG_PERROR, LOG_USER);
    usb_backend *be = usb_be_alloc_default();
    result("usb-backend", be != nullptr);
    if (!be)
        return 1;

    // The QEMU keyboard: 0627:0001 with a boot keyboard interface.
    usb_device *kbd = nullptr;
    usb_config *cfg = nullptr;
    for (usb_device *d = usb_be_device_foreach(be, nullptr); d && !kbd; d = usb_be_device_foreach(be, d)) {
        const usb_device_desc *dd = usb_dev_get_device_desc(d);
        std::printf("device ugen%u.%u %04x:%04x\n", usb_dev_get_bus_number(d), usb_dev_get_address(d),
                    dd->idVendor, dd->idProduct);
        if (dd->idVendor != 0x0627)
            continue;
        usb_config *c = usb_dev_alloc_config(d, usb_dev_get_config_index(d));
        if (c && c->num_interface >= 1 && c->interfaces[0].bInterfaceClass == 3 &&
            c->interfaces[0].bInterfaceProtocol == 1) {
            kbd = d;
            cfg = c;
        } else {
            usb_config_free(c);
        }
    }
    result("usb-find-keyboard", kbd != nullptr);
    if (!kbd)
        return 1;
    const usb_interface_desc &id = cfg->interfaces[0];
    int size = rdesc_size(id);
    std::printf("interface 0: extra%s, %u endpoints, report descriptor %d bytes\n",
                hex(id.extra, id.extra_len).c_str(), id.num_endpoints, size);
    uint8_t ep = 0;
    int pkt = 0;
    for (int k = 0; k < id.num_endpoints; k++)
        if ((id.endpoints[k].bmAttributes & 3) == 3 && (id.endpoints[k].bEndpointAddress & 0x80)) {
            ep = id.endpoints[k].bEndpointAddress;
            pkt = id.endpoints[k].wMaxPacketSize;
            break;
        }
    result("usb-config", size > 0 && ep != 0, "ep=" + std::to_string(ep) + " pkt=" + std::to_string(pkt));

    result("usb-open", usb_dev_open(kbd, 32) == 0);

    // usbhid holds the interface: the request fails in usbfs, the bytes
    // come from sysfs.
    uint8_t rd1[16384], rd2[16384];
    usb_control_setup gd = {0x81, 0x06, 0x2200, 0, static_cast<uint16_t>(size)};
    uint16_t n1 = 0, n2 = 0;
    int r = usb_dev_request_sync(kbd, &gd, rd1, &n1, 0, 0);
    std::printf("report descriptor while bound: %d, %u bytes:%s\n", r, n1, hex(rd1, n1).c_str());
    result("usb-rdesc-while-bound", r == 0 && n1 == size);

    result("usb-kernel-driver-active", usb_dev_kernel_driver_active(kbd, 0) == 0);

    usb_transfer *tr = usb_tr_get_pointer(kbd, 2 * (ep & 0x0F) + 1);
    r = usb_tr_open(tr, 4096, 1, ep);
    std::printf("tr_open while bound: %d\n", r);
    result("usb-tr-open-refused-while-bound", r != 0 && r != USB_ERROR_BUSY);

    result("usb-detach", usb_dev_detach_kernel_driver(kbd, 0) == 0);
    result("usb-kernel-driver-gone", usb_dev_kernel_driver_active(kbd, 0) == USB_ERROR_NOT_FOUND);

    r = usb_dev_request_sync(kbd, &gd, rd2, &n2, 0, 0);
    result("usb-rdesc-after-detach", r == 0 && n2 == n1 && std::memcmp(rd1, rd2, n1) == 0);

    r = usb_tr_open(tr, 4096, 1, ep);
    result("usb-tr-open", r == 0, std::to_string(r));
    result("usb-tr-open-again-busy", usb_tr_open(tr, 4096, 1, ep) == USB_ERROR_BUSY);

    // LED reports from another thread while the reader waits.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, failed{0};
    std::thread leds([&] {
        uint8_t v = 0;
        while (!stop) {
            usb_control_setup sr = {0x21, 0x09, 0x0200, 0, 1};
            uint8_t b = v++ & 7;
            if (usb_dev_request_sync(kbd, &sr, &b, nullptr, 0, 0) == 0)
                sent++;
            else
                failed++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::printf("@@INJECT Keyboard\n");
    std::fflush(stdout);
    uint8_t buf[4096];
    int reports = 0, nonzero = 0;
    bool gone = false;
    auto t0 = std::chrono::steady_clock::now();
    while (nonzero < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        usb_tr_setup_intr(tr, buf, static_cast<uint32_t>(pkt), 0);
        usb_tr_start(tr);
        for (;;) {
            if (usb_dev_process(kbd) != 0) {
                gone = true;
                break;
            }
            if (!usb_tr_pending(tr))
                break;
            usb_dev_wait_process(kbd, -1);
        }
        if (gone)
            break;
        uint32_t n = usb_tr_get_actual_length(tr);
        std::printf("transfer status %u, %u bytes:%s\n", usb_tr_get_status(tr), n, hex(buf, n).c_str());
        if (usb_tr_get_status(tr) == USB_TR_COMPLETED) {
            reports++;
            for (uint32_t k = 0; k < n; k++)
                if (buf[k]) {
                    nonzero++;
                    break;
                }
        }
    }
    stop = true;
    leds.join();
    result("usb-interrupt-reports", !gone && nonzero >= 3, std::to_string(reports) + " reports");
    result("usb-set-report-meanwhile", sent > 3 && failed == 0,
           std::to_string(sent) + " sent, " + std::to_string(failed) + " failed");

    // Taken away while a transfer waits: the wait ends and event
    // processing says the device is gone.
    usb_tr_setup_intr(tr, buf, static_cast<uint32_t>(pkt), 0);
    usb_tr_start(tr);
    std::thread unplug([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        deauthorize("Keyboard");
    });
    t0 = std::chrono::steady_clock::now();
    gone = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(15)) {
        if (usb_dev_process(kbd) != 0) {
            gone = true;
            break;
        }
        if (!usb_tr_pending(tr)) {
            std::printf("transfer ended with status %u\n", usb_tr_get_status(tr));
            usb_tr_setup_intr(tr, buf, static_cast<uint32_t>(pkt), 0);
            usb_tr_start(tr);
            continue;
        }
        usb_dev_wait_process(kbd, -1);
    }
    unplug.join();
    result("usb-device-gone", gone);

    usb_config_free(cfg);
    usb_be_free(be);
    return failures ? 1 : 0;
}
