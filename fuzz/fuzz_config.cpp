// Any byte sequence as a configuration file: it must end in a parsed
// configuration or in an error with its status, never in a crash, a hang
// or unbounded memory. Each input is parsed twice, from memory and through
// a stream, and both must build the same records; the actions it holds are
// then bound (not run) against a small mouse descriptor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "drivers/hid_interface.h"
#include "daemon/hidaction.h"
#include "hid/hidcore.h"

namespace {

// Buttons 1-3, then X, Y and Wheel, without report IDs.
const uint8_t mouse_rdesc[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,  // Generic Desktop, Mouse, Collection (Application)
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03,  //   Button page, Usage Minimum 1, Maximum 3
    0x15, 0x00, 0x25, 0x01,              //   Logical 0..1
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02,  //   3 x 1 bit, Input (Data, Variable)
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,  //   5 bits padding, Input (Constant)
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31,  //   Generic Desktop, X, Y
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7F,  //   Wheel, Logical -127..127
    0x75, 0x08, 0x95, 0x03, 0x81, 0x06,  //   3 x 8 bits, Input (Data, Variable, Relative)
    0xC0,                                // End Collection
};

void fail(const char *what)
{
    fprintf(stderr, "fuzz_config: %s\n", what);
    abort();
}

void put_section(std::string *out, const device_config &dc)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%d %d %d %d %d %d %d %d %d %d %d|", dc.vendor, dc.product,
             dc.interface, dc.mouse_attach, dc.kbd_attach, dc.vhid_attach, dc.cc_attach,
             dc.cc_keymap_set, dc.detach_kernel_driver, dc.vhid_strip_id, dc.forced_attach);
    *out += buf;
    out->append(reinterpret_cast<const char *>(dc.cc_keymap), sizeof dc.cc_keymap);
    for (int i = 0; i < CC_KEYMAP_SIZE; i++) {
        if (dc.cc_keymap[i] > 127)
            fail("key code above 127");
    }
    *out += dc.vhid_devname ? dc.vhid_devname : "(none)";
    hidaction *const *tail = &dc.actions;
    for (const hidaction *a = dc.actions; a; a = a->next) {
        snprintf(buf, sizeof buf, "|%d %d %d ", a->value, a->any, a->debounce);
        *out += a->usage;
        *out += buf;
        *out += a->command;
        tail = &a->next;
    }
    if (dc.actions_tail != tail)
        fail("hidaction tail does not end the list");
    *out += '\n';
}

std::string summary(const config_result &r)
{
    char buf[320];
    snprintf(buf, sizeof buf, "%d %d %d %s\n", r.kind, r.status, r.line, r.message);
    std::string out = buf;
    if (default_config.interface == -1)
        put_section(&out, default_config);
    for (const device_config *dc = device_config_list.head; dc; dc = dc->next)
        put_section(&out, *dc);
    return out;
}

void check_result(const config_result &r)
{
    bool ok = (r.kind == CONFIG_OK && r.status == 0) ||
              ((r.kind == CONFIG_SYNTAX_ERROR || r.kind == CONFIG_MULTIPLE_DEFAULT ||
                r.kind == CONFIG_NO_MEMORY) && r.status == 1) ||
              (r.kind == CONFIG_SCANNER_FAILURE && r.status == 2);
    if (!ok)
        fail("result kind and status do not agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    config_reset_for_tests();
    config_result r = config_parse_buffer(data, size, nullptr);
    check_result(r);
    std::string from_memory = summary(r);

    if (size > 0) {
        config_reset_for_tests();
        std::vector<uint8_t> copy(data, data + size);
        FILE *in = fmemopen(copy.data(), copy.size(), "r");
        if (!in)
            fail("fmemopen");
        config_result rs = config_parse_file(in, nullptr);
        fclose(in);
        check_result(rs);
        if (summary(rs) != from_memory)
            fail("memory and stream parses differ");
    }

    // Bind what was configured, for the interface the sample's first
    // section names and through the default section.
    static hid_interface hi;
    hi.name = "ugen0.2";
    hi.vendor = device_config_list.head ? device_config_list.head->vendor : 0x1234;
    hi.product = device_config_list.head ? device_config_list.head->product : 0xabcd;
    hi.ndx = 1;
    hid_set_appcol_hook(find_hidaction);
    hid_parser *hp = hid_parser_init(mouse_rdesc, sizeof mouse_rdesc, &hi);
    hid_set_appcol_hook(nullptr);
    if (hp) {
        hidaction_free_matches(hp);
        hid_parser_free(hp);
    }

    config_reset_for_tests();
    return 0;
}
