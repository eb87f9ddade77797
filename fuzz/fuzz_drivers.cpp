// Random input reports through every driver: keyboard, mouse, consumer
// control and the virtual HID device, attached as the daemon attaches them
// to a set of real and made-up descriptors, on the simulated virtual
// keyboard, console and CUSE backends. Routing, decoding, the key engine,
// the learned consumer map and the node queue must take any bytes.
//
// Input: reports, each an interface byte (modulo the number of interfaces),
// a length byte (255: all that is left) and the bytes.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"

using bytes = std::vector<uint8_t>;

namespace {

const bytes boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75,
    0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
    0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15,
    0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};
const bytes boot_mouse = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00,
    0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30,
    0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};
// Consumer keys as an array of 16-bit usages, and a vendor collection with
// report ID 4 for the virtual HID device, in one descriptor.
const bytes consumer_and_vendor = {
    0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x26, 0xff, 0x03, 0x19, 0x00, 0x2a,
    0xff, 0x03, 0x75, 0x10, 0x95, 0x02, 0x81, 0x00, 0xc0,
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x04, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
    0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xc0,
};

// Never destroyed: the drivers' threads use the records until the end.
std::vector<hid_parser *> &parsers = *new std::vector<hid_parser *>;

int drop_write(void *, int, const uint8_t *, int)
{
    return 0;
}

char run_prefix[] = "/tmp/kelmo-fuzz-XXXXXX";

void remove_run_dir()
{
    const std::string dir = std::string(run_prefix) + "/kelmo.ugen0.2";
    unlink((dir + "/cc_keymap").c_str());
    rmdir(dir.c_str());
    rmdir(run_prefix);
}

void quiet_warn(void *, const char *) {}
void quiet_fatal(void *, int, const char *) {}

bool read_hex(const std::string &path, bytes *out)
{
    std::ifstream in(path);
    std::string tok;
    while (in >> tok) {
        char *end;
        unsigned long v = std::strtoul(tok.c_str(), &end, 16);
        if (*end || v > 255)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return !out->empty();
}

void add_interface(const bytes &d, const char *run_prefix)
{
    auto *hi = static_cast<hid_interface *>(std::calloc(1, sizeof(hid_interface)));
    hi->name = "ugen0.2";
    hi->ndx = static_cast<int32_t>(parsers.size());
    hi->run_prefix = run_prefix;
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), hi);
    if (!hp)
        return;
    hi->hp = hp;
    hid_parser_set_write_callback(hp, drop_write);
    hid_parser_attach_drivers(hp);
    parsers.push_back(hp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    // The simulated backends, with nothing captured.
    setenv("KELMO_SCENARIO", "fuzz", 1);
    unsetenv("KELMO_SIM_VKBD");
    unsetenv("KELMO_SIM_VKBD_LEDS");
    unsetenv("KELMO_SIM_MOUSE");
    static const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    config_init();
    option_config.kbd_attach = 1;
    option_config.mouse_attach = 1;
    option_config.cc_attach = 1;
    option_config.vhid_attach = 1;

    // The learned consumer map is written to the run directory, which goes
    // when the run ends.
    if (!mkdtemp(run_prefix))
        return 1;
    mkdir((std::string(run_prefix) + "/kelmo.ugen0.2").c_str(), 0755);
    atexit(remove_run_dir);

    for (const bytes *d : {&boot_keyboard, &boot_mouse, &consumer_and_vendor})
        add_interface(*d, run_prefix);
    const char *shared = getenv("KELMO_SHARED");
    std::string dir = std::string(shared && *shared ? shared : "../shared") + "/reference/devices/rdesc";
    std::vector<std::string> names;
    if (DIR *dp = opendir(dir.c_str())) {
        while (dirent *e = readdir(dp)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".hex") == 0)
                names.push_back(n);
        }
        closedir(dp);
    }
    // Sorted, so that an input means the same interface in every run.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        bytes d;
        if (read_hex(dir + "/" + n, &d))
            add_interface(d, run_prefix);
    }
    std::fprintf(stderr, "fuzz_drivers: %zu interfaces\n", parsers.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    while (size >= 2) {
        hid_parser *hp = parsers[data[0] % parsers.size()];
        size_t n = data[1];
        data += 2;
        size -= 2;
        if (n == 255 || n > size)
            n = size;
        // Each report in a buffer of its own length, as the input thread
        // hands it over (but never of length 0: that transfer carries none).
        if (n > 0) {
            uint8_t *rep = new uint8_t[n];
            std::memcpy(rep, data, n);
            hid_parser_recv_data(hp, rep, static_cast<int>(n));
            delete[] rep;
        }
        data += n;
        size -= n;
    }
    return 0;
}
