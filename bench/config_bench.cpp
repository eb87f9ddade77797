// Configuration costs: parsing the sample file and a large generated one
// at start-up, and per input report the HID action check of a collection
// whose bound actions do not fire (the common case on every report).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "drivers/hid_interface.h"
#include "daemon/hidaction.h"
#include "hid/hidcore.h"

namespace {

std::string sample_text()
{
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/bench/")) + "/kelmo.conf.sample";
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Many device sections with every kind of setting.
std::string large_text(int sections)
{
    std::string t = "default = { kbd_attach = \"yes\" mouse_attach = \"yes\" }\n";
    char buf[96];
    for (int i = 0; i < sections; i++) {
        snprintf(buf, sizeof buf, "0x%04x:0x%04x:%d = {\n", 0x1000 + i, 0x2000 + i, i % 4);
        t += buf;
        t += "  # a section of the generated configuration\n"
             "  cc_attach = \"yes\" vhid_devname = \"pad\" detach_kernel_driver = \"no\"\n"
             "  cc_keymap = { Volume_Increment = \"0x30\" Volume_Decrement = \"2e\" Mute = \"20\" }\n"
             "  hidaction = { \"Consumer:Mute\" 1 0 \"/usr/local/bin/mute $H\"\n"
             "                \"Generic Desktop:Wheel\" * 4 \"/usr/local/bin/wheel $N $V\" }\n"
             "}\n";
    }
    return t;
}

void parse_text(benchmark::State &state, const std::string &text)
{
    // The lists are set up as the daemon sets them up, also when this is
    // the first benchmark of the run.
    config_reset_for_tests();
    for (auto _ : state) {
        config_result r = config_parse_buffer(text.data(), text.size(), nullptr);
        benchmark::DoNotOptimize(r);
        config_reset_for_tests();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ConfigParseSample(benchmark::State &state)
{
    parse_text(state, sample_text());
}
BENCHMARK(BM_ConfigParseSample);

void BM_ConfigParseLarge(benchmark::State &state)
{
    parse_text(state, large_text(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ConfigParseLarge)->Arg(100)->Arg(1000);

// Mouse without report IDs: 3 buttons, X, Y, Wheel.
const uint8_t mouse_rdesc[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00,
    0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08,
    0x95, 0x03, 0x81, 0x06, 0xC0,
};

// Four bindings on the mouse, none of which fires for the report sent.
void BM_RunHidactionNoFire(benchmark::State &state)
{
    const std::string text =
        "default = { hidaction = {\n"
        "  \"Button:Button1\" 1 0 \"a\" \"Button:Button2\" 1 0 \"b\"\n"
        "  \"Generic Desktop:Wheel\" 1 0 \"c\" \"Generic Desktop:X\" 0 1 \"d\"\n"
        "} }\n";
    config_parse_buffer(text.data(), text.size(), nullptr);
    auto hi = std::make_unique<hid_interface>();
    hi->name = "ugen0.2";
    hid_set_appcol_hook(find_hidaction);
    hid_parser *hp = hid_parser_init(mouse_rdesc, sizeof mouse_rdesc, hi.get());
    hid_set_appcol_hook(nullptr);
    hid_appcol *ha = hp->hp_appcols;
    hid_report *hr = ha->ha_reports;
    // X moving by 5: no button pressed, no wheel, X never 0.
    for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
        for (int i = 0; i < hf->hf_count; i++)
            hf->hf_slot_value[i] = hf->hf_slot_usage[i] == 0x10030 ? 5 : 0;
    }
    for (auto _ : state)
        run_hidaction(ha, hr);
    hidaction_free_matches(hp);
    hid_parser_free(hp);
    config_reset_for_tests();
}
BENCHMARK(BM_RunHidactionNoFire);

}  // namespace
