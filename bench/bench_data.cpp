#include "bench_data.h"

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

recording load_recording(const std::string &path)
{
    recording rec;
    std::ifstream in(devices_dir() + "recordings/" + path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line.size() > 2 ? line.substr(2) : std::string());
        std::string skip;
        if (line.rfind("R:", 0) == 0) {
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
    uint32_t seed = 0x2545F491;
    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            if (!hr->hr_fields[HID_INPUT] || hr->hr_id > 255)
                continue;
            bytes r;
            if (hr->hr_id != 0)
                r.push_back(static_cast<uint8_t>(hr->hr_id));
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

hid_parser *parse_quiet(const bytes &d, void *priv)
{
    const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), priv);
    hid_set_diag(nullptr);
    return hp;
}

}  // namespace bench
