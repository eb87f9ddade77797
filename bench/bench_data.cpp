/*
 * Supplies the descriptors and input reports that benchmarks feed to the parser. load_case picks
 * the source: a recording, a descriptor held in memory or a file below rdesc/, with reports given
 * by the caller or made up by layout_reports. Making them up needs a parsed layout, so load_case
 * runs parse_quiet first and frees that parser afterwards. A file that can't be opened gives empty
 * data, not an error.
 */
#include "bench_data.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

std::string devices_dir()
{
    const char *env = std::getenv("KELMO_SHARED");
    return std::string(env && *env ? env : KELMO_SHARED_DIR) + "/reference/devices/";
}

// Hex bytes separated by white space, as many as the stream holds.
bytes hex_bytes(std::istream &in)
{
    bytes out;
    std::string tok;
    // Tokens are read in base 16, so "A1" gives 161. One that isn't a hex number makes std::stoul
    // throw; a stream that failed to open yields no token at all.
    while (in >> tok)
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

void quiet_warn(void *, const char *) {}
void quiet_fatal(void *, int, const char *) {}

}  // namespace

bytes load_rdesc(const std::string &name)
{
    std::ifstream in(devices_dir() + "rdesc/" + name);
    return hex_bytes(in);
}

std::vector<std::string> rdesc_names()
{
    std::vector<std::string> names;
    if (DIR *dp = opendir((devices_dir() + "rdesc").c_str())) {
        while (dirent *e = readdir(dp)) {
            std::string n = e->d_name;
            // The size test keeps the subtraction from wrapping below zero and drops a file called
            // just ".hex"; "a.hex" gives "a".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".hex") == 0)
                names.push_back(n.substr(0, n.size() - 4));
        }
        closedir(dp);
    }
    std::sort(names.begin(), names.end());
    return names;
}

recording load_recording(const std::string &path)
{
    recording rec;
    std::ifstream in(devices_dir() + "recordings/" + path);
    std::string line;
    while (std::getline(in, line)) {
        // substr throws when its start lies past the end, so a blank or one-character line becomes
        // an empty stream instead.
        std::istringstream ls(line.size() > 2 ? line.substr(2) : std::string());
        std::string skip;
        if (line.rfind("R:", 0) == 0) {
            // The length has to go before hex_bytes runs, or it would be taken as the first byte:
            // "R: 3 05 01 09" must leave 05 01 09.
            ls >> skip;  // the length
            rec.rdesc = hex_bytes(ls);
        } else if (line.rfind("E:", 0) == 0) {
            ls >> skip >> skip;  // the time and the length
            rec.reports.push_back(hex_bytes(ls));
        }
    }
    return rec;
}

std::vector<bytes> layout_reports(const hid_parser *hp)
{
    std::vector<bytes> out;
    // The fixed start value repeats the same payloads on every run. It must not be zero, or the
    // xorshift steps below would yield only zeros. The sequence runs on from one report to the
    // next.
    uint32_t seed = 0x2545F491;
    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            if (!hr->hr_fields[HID_INPUT] || hr->hr_id > 255)
                continue;
            bytes r;
            if (hr->hr_id != 0)
                r.push_back(static_cast<uint8_t>(hr->hr_id));
            // Bits round up to whole bytes: 12 bits give (12 + 7) / 8 = 2.
            for (int i = 0; i < (hr->hr_pos[HID_INPUT] + 7) / 8; i++) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                r.push_back(static_cast<uint8_t>(seed));
            }
            out.push_back(r);
        }
    }
    return out;
}

// Boot keyboard: modifiers, reserved byte, LEDs, 6 array keys.
const bytes boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// Mouse under report ID 1: 16 buttons, 16-bit X and Y, 8-bit wheel and pan.
const bytes mouse_rid1 = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01, 0x81, 0x02, 0x05, 0x01, 0x16, 0x01,
    0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x06, 0x15, 0x81,
    0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x09, 0x38, 0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95,
    0x01, 0x81, 0x06, 0xC0, 0xC0,
};

// Pointer motion of the mouse above: a stroke right and down with the left
// button held, a wheel notch, a pan step, a release.
const std::vector<bytes> mouse_rid1_motion = {
    {0x01, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00},
    {0x01, 0x01, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00},
    {0x01, 0x01, 0x00, 0x1A, 0x01, 0xF9, 0xFF, 0x00, 0x00},
    {0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

// Consumer control under report ID 3: two 16-bit array slots.
const bytes consumer_rid3 = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x26, 0x9C, 0x02, 0x19, 0x00, 0x2A,
    0x9C, 0x02, 0x75, 0x10, 0x95, 0x02, 0x81, 0x00, 0xC0,
};

// Volume up, held with Mute, both released, Play/Pause alone, released.
const std::vector<bytes> consumer_rid3_keys = {
    {0x03, 0xE9, 0x00, 0x00, 0x00}, {0x03, 0xE9, 0x00, 0xE2, 0x00}, {0x03, 0x00, 0x00, 0x00, 0x00},
    {0x03, 0xCD, 0x00, 0x00, 0x00}, {0x03, 0x00, 0x00, 0x00, 0x00},
};

// The same keys for a consumer control without report IDs (TinyUSB's
// template: one 16-bit array slot).
const std::vector<bytes> consumer_keys = {
    {0xE9, 0x00}, {0x00, 0x00}, {0xEA, 0x00}, {0x00, 0x00}, {0xCD, 0x00}, {0x00, 0x00},
};

recording load_case(const char *recording_path, const char *file, const bytes *rdesc,
                    const std::vector<bytes> *reports)
{
    if (recording_path)
        return load_recording(recording_path);
    recording c;
    // file must not be null when recording_path and rdesc both are, since a std::string is built
    // from it.
    c.rdesc = rdesc ? *rdesc : load_rdesc(file);
    if (reports) {
        // Given reports are copied even if the descriptor came back empty, so a caller has to test
        // rdesc as well as reports.
        c.reports = *reports;
    } else if (!c.rdesc.empty()) {
        hid_parser *hp = parse_quiet(c.rdesc);
        c.reports = layout_reports(hp);
        hid_parser_free(hp);
    }
    return c;
}

// The silencing covers hid_parser_init alone: diagnostics are reset before diag, a local, goes out
// of scope. They go back to null, not to whatever was set earlier.
hid_parser *parse_quiet(const bytes &d, void *priv)
{
    const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), priv);
    hid_set_diag(nullptr);
    return hp;
}

}  // namespace bench
