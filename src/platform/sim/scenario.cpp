// Scenario files and hid-recorder recordings (docs/scenario.md).
#include "platform/sim/scenario.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/usb.h"

namespace {

// Names a scenario may give after "fail", searched from both sides: by name in scenario_error_code
// and by code in scenario_error_name. No entry may have code 0, which scenario_error_code returns
// for an unknown name.
const struct {
    const char *name;
    int code;
} error_names[] = {
    {"io", USB_ERROR_IO},
    {"invalid-param", USB_ERROR_INVALID_PARAM},
    {"access", USB_ERROR_ACCESS},
    {"no-device", USB_ERROR_NO_DEVICE},
    {"not-found", USB_ERROR_NOT_FOUND},
    {"busy", USB_ERROR_BUSY},
    {"timeout", USB_ERROR_TIMEOUT},
    {"overflow", USB_ERROR_OVERFLOW},
    {"pipe", USB_ERROR_PIPE},
    {"no-mem", USB_ERROR_NO_MEM},
    {"not-supported", USB_ERROR_NOT_SUPPORTED},
    {"other", USB_ERROR_OTHER},
};

// Text beyond 511 characters is cut off, which vsnprintf does without overrunning the buffer; long
// file names or words can shorten a message this way.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// The attribute makes the compiler check the arguments against the format string. It stands on a
// separate declaration because GCC does not accept it after the parameters of a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// Words of a line up to a word that starts a comment.
std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        // Only a word that begins with # starts a comment, so "a#b" stays a word.
        if (w[0] == '#')
            break;
        out.push_back(w);
    }
    return out;
}

// Decimal, or hexadecimal after 0x.
bool parse_number(const std::string &s, unsigned long long *v)
{
    size_t k = 0;
    int base = 10;
    // A bare "0x" has only two characters, stays decimal and is then refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        k = 2;
    }
    // An empty string is not a number.
    if (k >= s.size())
        return false;
    unsigned long long r = 0;
    for (; k < s.size(); k++) {
        int d;
        char c = s[k];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Tests whether r * base + d would exceed the largest value before computing it, as the
        // unsigned result would wrap silently.
        if (r > (~0ULL - d) / base)
            return false;
        r = r * base + d;
    }
    *v = r;
    return true;
}

// One or two hex digits, optionally after 0x.
bool parse_hex_byte(const std::string &s, uint8_t *b)
{
    // "5", "05" and "0x5" give the same byte. A bare "0x" is too short for the prefix rule and
    // fails at its x, and "123" fails for having three digits.
    size_t k = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 2 : 0;
    size_t n = s.size() - k;
    if (n < 1 || n > 2)
        return false;
    unsigned v = 0;
    for (; k < s.size(); k++) {
        char c = s[k];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + d;
    }
    *b = static_cast<uint8_t>(v);
    return true;
}

// Reads in binary mode, so line ends reach the parsers as they are in the file. On failure *why
// gets the reason without the path, which the callers add.
bool read_whole_file(const std::string &path, std::string *text, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

// Gives "." for a name without a slash and "/" for a file in the root, so the result can be put
// before another name in resolve.
std::string dir_of(const std::string &path)
{
    size_t s = path.rfind('/');
    if (s == std::string::npos)
        return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

// Names in a scenario are relative to the directory of the scenario file, not to the working
// directory of the process.
std::string resolve(const std::string &dir, const std::string &p)
{
    if (!p.empty() && p[0] == '/')
        return p;
    return dir + "/" + p;
}

// Seconds.microseconds of an E: line, as microseconds.
bool parse_timestamp(const std::string &s, uint64_t *us)
{
    size_t dot = s.find('.');
    std::string sec = s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    // Twelve digits of seconds keep the product below about 10^18, which fits in 64 bits.
    if (sec.empty() || sec.size() > 12)
        return false;
    uint64_t v = 0;
    for (char c : sec) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    uint64_t f = 0;
    // The fraction is padded with zeros to six digits: "12.5" gives 500000 and so 12500000
    // microseconds. Without padding the 5 would count as 5 microseconds.
    for (size_t k = 0; k < 6; k++) {
        char c = k < frac.size() ? frac[k] : '0';
        if (c < '0' || c > '9')
            return false;
        f = f * 10 + (c - '0');
    }
    // Digits beyond the sixth are dropped without rounding but must still be digits.
    for (size_t k = 6; k < frac.size(); k++)
        if (frac[k] < '0' || frac[k] > '9')
            return false;
    *us = v * 1000000 + f;
    return true;
}

// A piece of an interface's extra bytes: given bytes, or the HID
// descriptor, whose length is only known at the end of the interface.
struct extra_piece {
    // When set, bytes stays empty and finish_interface builds the descriptor.
    bool hid = false;
    int length = -1;  // hid: the announced length, -1 = the report descriptor's
    std::vector<uint8_t> bytes;
    int line = 0;
};

// Works line by line: run splits the text, line_of checks the keyword against the open device and
// interface and changes them. Both are built in dev_ and if_ and join the scenario only when the
// next one starts or the text ends, through finish_interface and finish_device. Methods returning
// bool stop the parse on false, with the message already in *err_.
class parser {
public:
    parser(const std::string &path, scenario *out, std::string *err)
        : path_(path), dir_(dir_of(path)), out_(out), err_(err)
    {
    }

    bool run(const std::string &text);

private:
    // The format positions start at 2 because the hidden this pointer counts as the first
    // argument.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool line_of(const std::vector<std::string> &w);

    bool number(const std::vector<std::string> &w, size_t k, unsigned long long max, unsigned long long *v,
                const char *label = nullptr);
    bool hex_bytes(const std::vector<std::string> &w, size_t from, std::vector<uint8_t> *out);
    bool rule(const std::vector<std::string> &w, size_t k, bool allow_short, scn_rule *r);
    bool no_more(const std::vector<std::string> &w, size_t k);

    bool device_line(const std::vector<std::string> &w);
    bool interface_line(const std::vector<std::string> &w);
    bool endpoint_line(const std::vector<std::string> &w);
    bool recording_line(const std::vector<std::string> &w);
    bool request_line(const std::vector<std::string> &w);
    bool event_line(const std::vector<std::string> &w, scn_event_kind kind);

    bool port_path(const std::vector<std::string> &w, size_t k);
    bool number_free(unsigned number);
    void start_interface(scn_interface itf);
    bool finish_interface();
    bool finish_device();

    std::string path_, dir_;
    scenario *out_;
    std::string *err_;
    // The line being read, used in messages. The finish methods set it back to an earlier line
    // when the fault belongs there.
    int line_ = 0;

    bool have_dev_ = false;
    scn_device dev_;
    // Record that the device line itself gave an id, since 0 is a value it may give; such an id
    // wins over the one from a recording.
    bool vendor_given_ = false, product_given_ = false;
    bool ids_from_recording_ = false;
    uint16_t rec_vendor_ = 0, rec_product_ = 0;

    bool have_if_ = false;
    scn_interface if_;
    // Kept in the order of the file until finish_interface joins them into the interface's extra
    // bytes.
    std::vector<extra_piece> pieces_;
    // Stops finish_interface from adding a HID descriptor of its own.
    bool extra_given_ = false;
    bool script_closed_ = false;  // after hold or gone
    uint32_t delay_ = 0;          // from sleep, for the next step
};

// Returns false in every case, so a caller can report and leave in one statement.
bool parser::fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    *err_ = format("%s:%d: %s", path_.c_str(), line_, msg.c_str());
    return false;
}

// Reads word k as a number from 0 to max. Without a label the word before it names the value in
// messages, as in "size 70000 out of range", so k must be at least 1.
bool parser::number(const std::vector<std::string> &w, size_t k, unsigned long long max, unsigned long long *v,
                    const char *label)
{
    if (!label)
        label = w[k - 1].c_str();
    if (k >= w.size())
        return fail("missing value after '%s'", label);
    if (!parse_number(w[k], v))
        return fail("bad number '%s' for %s", w[k].c_str(), label);
    if (*v > max)
        return fail("%s %s out of range (0 to %llu)", label, w[k].c_str(), max);
    return true;
}

// Takes the rest of the line, and appends: several lines add up, and a line without bytes is
// accepted and adds nothing.
bool parser::hex_bytes(const std::vector<std::string> &w, size_t from, std::vector<uint8_t> *out)
{
    for (size_t k = from; k < w.size(); k++) {
        uint8_t b;
        if (!parse_hex_byte(w[k], &b))
            return fail("bad hex byte '%s'", w[k].c_str());
        out->push_back(b);
    }
    return true;
}

// k is the index of the first word that may not be there.
bool parser::no_more(const std::vector<std::string> &w, size_t k)
{
    if (k < w.size())
        return fail("unexpected '%s' after '%s'", w[k].c_str(), w[0].c_str());
    return true;
}

// ok [COUNT] [data HEX...] | fail [COUNT] [ERROR] | short LENGTH [COUNT]
bool parser::rule(const std::vector<std::string> &w, size_t k, bool allow_short, scn_rule *r)
{
    r->line = line_;
    if (k >= w.size())
        return fail(allow_short ? "missing ok, fail or short after '%s'" : "missing ok or fail after '%s'",
                    w[k - 1].c_str());
    const std::string &kind = w[k++];
    if (kind == "ok") {
        r->kind = SCN_OK;
    } else if (kind == "fail") {
        r->kind = SCN_FAIL;
        // The error used when the line names none.
        r->error = USB_ERROR_IO;
    } else if (kind == "short" && allow_short) {
        r->kind = SCN_SHORT;
        unsigned long long v;
        // number() gets the index before the increment, so the label is the word "short" and the
        // loop below goes on after the length.
        if (!number(w, k++, 65535, &v))
            return false;
        r->length = static_cast<uint16_t>(v);
    } else if (kind == "hang" && allow_short) {
        r->kind = SCN_HANG;
    } else {
        return fail(allow_short ? "expected ok, fail or short, got '%s'" : "expected ok or fail, got '%s'",
                    kind.c_str());
    }
    // The count and the error name may come in either order: "fail 3 busy" and "fail busy 3" mean
    // the same. Each is accepted once.
    bool have_count = false, have_error = false;
    for (; k < w.size(); k++) {
        unsigned long long v;
        if (!have_count && w[k] == "always") {
            // "always" leaves the count at the value scn_rule starts with.
            have_count = true;
        } else if (!have_count && parse_number(w[k], &v)) {
            if (v < 1 || v > 1000000000)
                return fail("count %s out of range (1 to 1000000000)", w[k].c_str());
            r->count = static_cast<int>(v);
            have_count = true;
        } else if (r->kind == SCN_OK && allow_short && w[k] == "data") {
            // Everything after "data" is hex, so a count has to stand before it: "ok 2 data 01
            // 02".
            return hex_bytes(w, k + 1, &r->data);
        } else if (r->kind == SCN_FAIL && !have_error) {
            r->error = scenario_error_code(w[k]);
            // A second number after "fail" also ends here, since it is looked up as an error name.
            if (r->error == 0)
                return fail("unknown error name '%s'", w[k].c_str());
            have_error = true;
        } else {
            return fail("unexpected '%s' after '%s'", w[k].c_str(), kind.c_str());
        }
    }
    return true;
}

bool parser::run(const std::string &text)
{
    out_->path = path_;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line_++;
        std::vector<std::string> w = split_words(line);
        if (!w.empty() && !line_of(w))
            return false;
    }
    // Steps past the last line, so that a step finish_interface adds for a trailing sleep carries
    // the number of the end of the text.
    line_++;
    // No later line closes the last device, so it is finished here; without this it would be
    // missing from the scenario.
    return finish_device();
}

// w has at least one word, as run skips lines without any.
bool parser::line_of(const std::vector<std::string> &w)
{
    const std::string &kw = w[0];
    if (kw == "backend") {
        scn_rule r;
        if (!rule(w, 1, false, &r))
            return false;
        out_->backend_rules.push_back(r);
        return true;
    }
    if (kw == "device")
        return device_line(w);

    // These two sets decide where a keyword may stand. "interface" and "recording" are device
    // words because they open an interface instead of needing one. A new keyword needs an entry
    // here and a branch below.
    static const std::set<std::string> device_words = {"open", "config", "enumerate", "config-value",
                                                        "request", "interface", "recording",
                                                        "manufacturer-string", "product-string",
                                                        "serial-string"};
    static const std::set<std::string> interface_words = {
        "extra", "hid-descriptor", "rdesc", "rdesc-file", "endpoint", "kernel-driver", "set-report",
        "get-report-descriptor", "sleep", "report", "timeout", "error", "stall", "gone", "hold", "halt",
        "clear-halt"};
    bool dev_word = device_words.count(kw) != 0;
    bool if_word = interface_words.count(kw) != 0;
    if (!dev_word && !if_word)
        return fail("unknown keyword '%s'", kw.c_str());
    // Tested before the interface, so a stray interface word outside any device gets the message
    // about the device.
    if (!have_dev_)
        return fail("'%s' outside a device", kw.c_str());
    if (if_word && !have_if_)
        return fail("'%s' outside an interface", kw.c_str());

    if (kw == "open" || kw == "config" || kw == "enumerate") {
        scn_rule r;
        if (!rule(w, 1, false, &r))
            return false;
        (kw == "open" ? dev_.open_rules : kw == "config" ? dev_.config_rules : dev_.enumerate_rules).push_back(r);
        return true;
    }
    if (kw == "config-value") {
        unsigned long long v;
        if (!number(w, 1, 255, &v) || !no_more(w, 2))
            return false;
        dev_.bConfigurationValue = static_cast<uint8_t>(v);
        return true;
    }
    if (kw == "manufacturer-string" || kw == "product-string" || kw == "serial-string") {
        if (w.size() < 2)
            return fail("missing text after '%s'", kw.c_str());
        // The words are joined with one space each, so runs of blanks shrink, and a word starting
        // with # ends the text: "Foo   Bar #1" becomes "Foo Bar".
        std::string text = w[1];
        for (size_t k = 2; k < w.size(); k++)
            text += " " + w[k];
        dev_.strings[kw == "manufacturer-string" ? SCN_MANUFACTURER_STRING
                     : kw == "product-string"    ? SCN_PRODUCT_STRING
                                                 : SCN_SERIAL_STRING] = text;
        return true;
    }
    if (kw == "request")
        return request_line(w);
    if (kw == "interface")
        return interface_line(w);
    if (kw == "recording")
        return recording_line(w);
    if (kw == "endpoint")
        return endpoint_line(w);

    if (kw == "extra") {
        extra_piece p;
        p.line = line_;
        if (!hex_bytes(w, 1, &p.bytes))
            return false;
        pieces_.push_back(std::move(p));
        // Set even when the line has no bytes, so a bare "extra" gives an interface without the
        // automatic HID descriptor.
        extra_given_ = true;
        return true;
    }
    if (kw == "hid-descriptor") {
        extra_piece p;
        p.hid = true;
        p.line = line_;
        if (w.size() > 1) {
            unsigned long long v;
            // An announced length may differ from the real size of the report descriptor, which
            // lets a scenario describe a device that reports it wrongly.
            if (!number(w, 1, 65535, &v) || !no_more(w, 2))
                return false;
            p.length = static_cast<int>(v);
        }
        pieces_.push_back(std::move(p));
        extra_given_ = true;
        return true;
    }
    if (kw == "rdesc")
        return hex_bytes(w, 1, &if_.rdesc);
    if (kw == "rdesc-file") {
        if (w.size() < 2)
            return fail("missing file name after 'rdesc-file'");
        if (!no_more(w, 2))
            return false;
        std::string file = resolve(dir_, w[1]), text, why;
        if (!read_whole_file(file, &text, &why))
            return fail("cannot read '%s': %s", file.c_str(), why.c_str());
        std::istringstream hex(text);
        std::string tok;
        // The file holds nothing but hex bytes separated by white space; a # is refused here,
        // unlike in the scenario itself. The bytes are added to those of earlier rdesc lines.
        while (hex >> tok) {
            uint8_t b;
            if (!parse_hex_byte(tok, &b))
                return fail("'%s': bad hex byte '%s'", file.c_str(), tok.c_str());
            if_.rdesc.push_back(b);
        }
        return true;
    }
    if (kw == "kernel-driver") {
        if_.kernel_driver = true;
        for (size_t k = 1; k < w.size(); k++) {
            if (w[k] == "detach-fails")
                if_.detach_fails = true;
            else if (w[k] == "exclusive")
                if_.driver_exclusive = true;
            else
                return fail("unknown kernel-driver option '%s'", w[k].c_str());
        }
        return true;
    }
    if (kw == "clear-halt") {
        scn_rule r;
        if (!rule(w, 1, false, &r))
            return false;
        if_.clear_halt_rules.push_back(r);
        return true;
    }
    // Short forms of "request" for the interface being described: the request fields are fixed and
    // wIndex is the interface's number. The rule goes into the device's list in file order,
    // together with those of "request".
    if (kw == "set-report" || kw == "get-report-descriptor") {
        scn_request_rule rr;
        if (kw == "set-report") {
            rr.bmRequestType = 0x21;
            rr.bRequest = 0x09;
        } else {
            rr.bmRequestType = 0x81;
            rr.bRequest = 0x06;
            rr.wValue = 0x2200;
        }
        rr.wIndex = if_.bInterfaceNumber;
        if (!rule(w, 1, true, &rr.rule))
            return false;
        dev_.request_rules.push_back(rr);
        return true;
    }
    if (kw == "sleep") {
        unsigned long long v;
        // The step that closed the script is its last one, so back() exists and tells which word
        // to name.
        if (script_closed_)
            return fail("nothing can follow '%s' in a script", if_.script.back().kind == SCN_EV_HOLD ? "hold" : "gone");
        if (!number(w, 1, 3600000, &v) || !no_more(w, 2))
            return false;
        // Sleeps add up until a step uses them: "sleep 100", "sleep 50" and "report" give a report
        // with a delay of 150 ms.
        delay_ += static_cast<uint32_t>(v);
        return true;
    }
    if (kw == "report")
        return event_line(w, SCN_EV_REPORT);
    if (kw == "timeout")
        return event_line(w, SCN_EV_TIMEOUT);
    if (kw == "error")
        return event_line(w, SCN_EV_ERROR);
    if (kw == "stall")
        return event_line(w, SCN_EV_STALL);
    if (kw == "halt")
        return event_line(w, SCN_EV_HALT);
    if (kw == "gone")
        return event_line(w, SCN_EV_GONE);
    // "hold" is the one interface word left at this point. A word added to the set without its own
    // branch would be taken for a hold.
    return event_line(w, SCN_EV_HOLD);
}

// Appends one step to the script and gives it the delay collected from the sleeps before it. Only
// a report takes further words; without any it is an empty report.
bool parser::event_line(const std::vector<std::string> &w, scn_event_kind kind)
{
    if (script_closed_)
        return fail("nothing can follow '%s' in a script", if_.script.back().kind == SCN_EV_HOLD ? "hold" : "gone");
    scn_event ev;
    ev.kind = kind;
    ev.line = line_;
    if (kind == SCN_EV_REPORT) {
        if (!hex_bytes(w, 1, &ev.data))
            return false;
    } else if (!no_more(w, 1)) {
        return false;
    }
    if (kind == SCN_EV_HOLD && delay_)
        return fail("'sleep' before 'hold' has no meaning");
    ev.delay_ms = delay_;
    // Used up by this step, or the next one would be delayed by it again.
    delay_ = 0;
    if (kind == SCN_EV_HOLD || kind == SCN_EV_GONE)
        script_closed_ = true;
    if_.script.push_back(std::move(ev));
    return true;
}

bool parser::device_line(const std::vector<std::string> &w)
{
    // The previous device joins the list first, so the duplicate check at the end compares with it
    // too.
    if (!finish_device())
        return false;
    dev_ = scn_device();
    dev_.line = line_;
    have_dev_ = true;
    vendor_given_ = product_given_ = ids_from_recording_ = false;
    bool have_bus = false, have_addr = false;
    // Attributes come as pairs of name and value in any order, so the index moves by two; number,
    // port_path and the controller branch report a missing value.
    for (size_t k = 1; k < w.size(); k += 2) {
        const std::string &key = w[k];
        unsigned long long v;
        if (key == "bus" || key == "address") {
            if (!number(w, k + 1, 255, &v))
                return false;
            if (key == "bus") {
                dev_.bus = static_cast<uint8_t>(v);
                have_bus = true;
            } else {
                dev_.address = static_cast<uint8_t>(v);
                have_addr = true;
            }
        } else if (key == "ports") {
            if (!port_path(w, k + 1))
                return false;
        } else if (key == "controller") {
            if (k + 1 >= w.size())
                return fail("missing value after 'controller'");
            if (w[k + 1].size() >= USB_CONTROLLER_NAME_MAX)
                return fail("controller name '%s' longer than %d bytes", w[k + 1].c_str(), USB_CONTROLLER_NAME_MAX - 1);
            dev_.controller = w[k + 1];
        } else if (key == "vendor" || key == "product" || key == "bcddevice") {
            if (!number(w, k + 1, 0xFFFF, &v))
                return false;
            if (key == "vendor") {
                dev_.idVendor = static_cast<uint16_t>(v);
                vendor_given_ = true;
            } else if (key == "product") {
                dev_.idProduct = static_cast<uint16_t>(v);
                product_given_ = true;
            } else {
                dev_.bcdDevice = static_cast<uint16_t>(v);
            }
        } else {
            return fail("unknown device attribute '%s'", key.c_str());
        }
    }
    // Zero is accepted for both, so flags and not the values tell whether they were given.
    if (!have_bus || !have_addr)
        return fail("a device needs a bus and an address");
    // Bus and address together identify a device, so the same address on two buses is fine.
    for (const scn_device &d : out_->devices)
        if (d.bus == dev_.bus && d.address == dev_.address)
            return fail("device bus %u address %u is already on line %d", dev_.bus, dev_.address, d.line);
    return true;
}

// "2" or "1.4.2": the ports from the root hub down to the device.
bool parser::port_path(const std::vector<std::string> &w, size_t k)
{
    if (k >= w.size())
        return fail("missing value after '%s'", w[k - 1].c_str());
    const std::string &s = w[k];
    std::vector<uint8_t> ports;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        const std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned long long v;
        // The size is tested before the push, so an eighth port is refused. An empty part, as in
        // "1." or "1..2", fails as a number.
        if (!parse_number(part, &v) || v < 1 || v > 255 || ports.size() == 7)
            return fail("bad port path '%s' (1 to 7 port numbers from 1 to 255, separated by dots)", s.c_str());
        ports.push_back(static_cast<uint8_t>(v));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Stored only after the whole path has been read; "1.4.2" gives 1, 4, 2.
    dev_.ports = ports;
    return true;
}

// Looks only at interfaces already in the device, so the open one must have been finished before
// the call.
bool parser::number_free(unsigned number)
{
    for (const scn_interface &i : dev_.interfaces)
        if (i.bInterfaceNumber == number)
            return fail("interface number %u is used twice in the device", number);
    return true;
}

// Sets back everything collected per interface. A sleep or a closed script left over from the
// previous interface would otherwise act on the new one.
void parser::start_interface(scn_interface itf)
{
    if_ = std::move(itf);
    have_if_ = true;
    pieces_.clear();
    extra_given_ = false;
    script_closed_ = false;
    delay_ = 0;
}

bool parser::interface_line(const std::vector<std::string> &w)
{
    // Also needed before counting: the previous interface enters dev_.interfaces here, and the
    // default number is taken from that list's size.
    if (!finish_interface())
        return false;
    scn_interface itf;
    itf.line = line_;
    // The default is the number of interfaces before this one. It is not searched for a gap: after
    // a single interface with "number 1" the next default is also 1 and is refused as a duplicate.
    itf.bInterfaceNumber = static_cast<uint8_t>(dev_.interfaces.size());
    bool have_class = false;
    for (size_t k = 1; k < w.size(); k += 2) {
        const std::string &key = w[k];
        unsigned long long v;
        if (key != "number" && key != "class" && key != "subclass" && key != "protocol")
            return fail("unknown interface attribute '%s'", key.c_str());
        if (!number(w, k + 1, 255, &v))
            return false;
        uint8_t b = static_cast<uint8_t>(v);
        if (key == "number")
            itf.bInterfaceNumber = b;
        else if (key == "class") {
            itf.bInterfaceClass = b;
            have_class = true;
        } else if (key == "subclass")
            itf.bInterfaceSubClass = b;
        else
            itf.bInterfaceProtocol = b;
    }
    if (!have_class)
        return fail("an interface needs a class");
    if (!number_free(itf.bInterfaceNumber))
        return false;
    start_interface(std::move(itf));
    return true;
}

// endpoint ADDRESS [attributes A] [size N] [interval N]
bool parser::endpoint_line(const std::vector<std::string> &w)
{
    unsigned long long v;
    if (!number(w, 1, 255, &v))
        return false;
    scn_endpoint ep;
    ep.bEndpointAddress = static_cast<uint8_t>(v);
    // 0x81 and 0x02 pass; 0x80 has endpoint number 0 and 0x91 has a bit set between number and
    // direction, so both fail.
    if ((v & 0x0F) == 0 || (v & 0x70) != 0)
        return fail("endpoint address %s: the number must be 1 to 15, with bit 7 for IN", w[1].c_str());
    for (size_t k = 2; k < w.size(); k += 2) {
        const std::string &key = w[k];
        if (key == "attributes") {
            if (!number(w, k + 1, 255, &v))
                return false;
            ep.bmAttributes = static_cast<uint8_t>(v);
        } else if (key == "size") {
            if (!number(w, k + 1, 0xFFFF, &v))
                return false;
            ep.wMaxPacketSize = static_cast<uint16_t>(v);
        } else if (key == "interval") {
            if (!number(w, k + 1, 255, &v))
                return false;
            ep.bInterval = static_cast<uint8_t>(v);
        } else {
            return fail("unknown endpoint attribute '%s'", key.c_str());
        }
    }
    // Addresses are unique over the whole device, so the finished interfaces are searched here and
    // the open one, not yet in that list, after them. The direction bit counts: 0x01 and 0x81 can
    // stand side by side.
    for (const scn_interface &i : dev_.interfaces)
        for (const scn_endpoint &e : i.endpoints)
            if (e.bEndpointAddress == ep.bEndpointAddress)
                return fail("endpoint 0x%02x is used twice in the device", ep.bEndpointAddress);
    for (const scn_endpoint &e : if_.endpoints)
        if (e.bEndpointAddress == ep.bEndpointAddress)
            return fail("endpoint 0x%02x is used twice in the device", ep.bEndpointAddress);
    if_.endpoints.push_back(ep);
    return true;
}

// request BMREQUESTTYPE BREQUEST WVALUE WINDEX RULE, each field a number or *
bool parser::request_line(const std::vector<std::string> &w)
{
    scn_request_rule rr;
    // The fields are filled through pointers so that one loop serves all four, each with its own
    // limit and label. int has room for SCN_ANY beside the real values.
    int *fields[4] = {&rr.bmRequestType, &rr.bRequest, &rr.wValue, &rr.wIndex};
    const unsigned long long max[4] = {255, 255, 0xFFFF, 0xFFFF};
    const char *label[4] = {"bmRequestType", "bRequest", "wValue", "wIndex"};
    for (size_t k = 0; k < 4; k++) {
        if (k + 1 >= w.size())
            return fail("a request needs bmRequestType, bRequest, wValue and wIndex (number or *)");
        unsigned long long v;
        if (w[k + 1] == "*")
            *fields[k] = SCN_ANY;
        else if (!number(w, k + 1, max[k], &v, label[k]))
            return false;
        else
            *fields[k] = static_cast<int>(v);
    }
    if (!rule(w, 5, true, &rr.rule))
        return false;
    dev_.request_rules.push_back(rr);
    return true;
}

// recording PATH [timed]
bool parser::recording_line(const std::vector<std::string> &w)
{
    // Puts the previous interface's endpoints into the device, where the search for a free address
    // below looks for them.
    if (!finish_interface())
        return false;
    if (w.size() < 2)
        return fail("missing file name after 'recording'");
    bool timed = false;
    if (w.size() > 2) {
        if (w[2] != "timed")
            return fail("unexpected '%s' after the recording's file name", w[2].c_str());
        if (!no_more(w, 3))
            return false;
        timed = true;
    }
    // The lowest IN endpoint number the device does not use yet.
    std::set<int> used;
    for (const scn_interface &i : dev_.interfaces)
        for (const scn_endpoint &e : i.endpoints)
            used.insert(e.bEndpointAddress);
    int ep = 0x81;
    // With 0x81 and 0x83 in use the recording gets 0x82.
    while (ep <= 0x8F && used.count(ep))
        ep++;
    if (ep > 0x8F)
        return fail("no IN endpoint number is left for the recording");
    scn_interface itf;
    uint16_t vendor, product;
    std::string why;
    std::string file = resolve(dir_, w[1]);
    if (!scenario_import_recording(file, static_cast<uint8_t>(ep), timed, &itf, &vendor, &product, &why))
        return fail("%s", why.c_str());
    itf.line = line_;
    itf.bInterfaceNumber = static_cast<uint8_t>(dev_.interfaces.size());
    if (!number_free(itf.bInterfaceNumber))
        return false;
    // With several recordings in one device the ids of the first one count.
    if (!ids_from_recording_) {
        rec_vendor_ = vendor;
        rec_product_ = product;
        ids_from_recording_ = true;
    }
    // The imported interface stays open, so the lines that follow can add steps, endpoints or
    // extra bytes to it.
    start_interface(std::move(itf));
    extra_given_ = true;  // the import made the HID descriptor
    // An imported script may be extended, but not past a terminal step.
    script_closed_ = false;
    return true;
}

// Closes the open interface: settles its extra bytes, ends its script and moves it into the
// device. Does nothing when none is open, so callers need not ask first.
bool parser::finish_interface()
{
    if (!have_if_)
        return true;
    have_if_ = false;
    // The size has to fit the 16-bit length in the HID descriptor made below.
    if (if_.rdesc.size() > 65535) {
        line_ = if_.line;
        return fail("report descriptor longer than 65535 bytes");
    }
    // An interface with a report descriptor and no word on its extra bytes gets a matching HID
    // descriptor.
    if (!extra_given_ && !if_.rdesc.empty())
        if_.extra = scenario_hid_descriptor(static_cast<uint16_t>(if_.rdesc.size()));
    // The HID descriptor is made only now, so "hid-descriptor" may stand before the rdesc lines
    // that decide its length. The pieces follow whatever a recording's import has put into extra.
    for (const extra_piece &p : pieces_) {
        if (!p.hid) {
            if_.extra.insert(if_.extra.end(), p.bytes.begin(), p.bytes.end());
            continue;
        }
        if (p.length < 0 && if_.rdesc.empty()) {
            // Points the message at the hid-descriptor line instead of the line that ended the
            // interface.
            line_ = p.line;
            return fail("hid-descriptor needs a report descriptor or a length");
        }
        std::vector<uint8_t> hd =
            scenario_hid_descriptor(static_cast<uint16_t>(p.length < 0 ? if_.rdesc.size() : p.length));
        if_.extra.insert(if_.extra.end(), hd.begin(), hd.end());
    }
    if (if_.extra.size() > 65535) {
        line_ = if_.line;
        return fail("extra descriptors longer than 65535 bytes");
    }
    // A trailing sleep delays the unplugging that ends the script.
    if (delay_) {
        scn_event ev;
        ev.kind = SCN_EV_GONE;
        ev.delay_ms = delay_;
        ev.line = line_;
        if_.script.push_back(ev);
        delay_ = 0;
    }
    dev_.interfaces.push_back(std::move(if_));
    // The moved object has unspecified contents, so it is replaced by a fresh one.
    if_ = scn_interface();
    return true;
}

// Closes the open device and appends it to the scenario, or does nothing when there is none.
// Called before a new device line and at the end of the text.
bool parser::finish_device()
{
    if (!have_dev_)
        return true;
    int end_line = line_;
    if (!finish_interface())
        return false;
    // Decided at the end, because the recording lines come after the device line. An id given
    // there stays even when it is 0.
    if (ids_from_recording_) {
        if (!vendor_given_)
            dev_.idVendor = rec_vendor_;
        if (!product_given_)
            dev_.idProduct = rec_product_;
    }
    if (dev_.interfaces.size() > 255) {
        line_ = dev_.line;
        return fail("a device has at most 255 interfaces");
    }
    line_ = end_line;
    out_->devices.push_back(std::move(dev_));
    dev_ = scn_device();
    have_dev_ = false;
    return true;
}

}  // namespace

std::vector<uint8_t> scenario_hid_descriptor(uint16_t length)
{
    // The last two bytes are the length, low byte first: 300 (0x012C) ends the descriptor with
    // 0x2C, 0x01.
    return {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

const char *scenario_error_name(int error)
{
    for (const auto &e : error_names)
        if (e.code == error)
            return e.name;
    return "unknown";
}

// 0 means that no such name exists; rule() relies on that to refuse it.
int scenario_error_code(const std::string &name)
{
    for (const auto &e : error_names)
        if (name == e.name)
            return e.code;
    return 0;
}

// *out is emptied first and filled as the text is read, so after a failure it may hold the devices
// finished up to then. *err is written only on failure. path serves for messages and as the base
// of relative file names; the text itself is not read from it.
bool scenario_parse(const std::string &text, const std::string &path, scenario *out, std::string *err)
{
    *out = scenario();
    parser p(path, out, err);
    return p.run(text);
}

bool scenario_load(const std::string &path, scenario *out, std::string *err)
{
    std::string text, why;
    if (!read_whole_file(path, &text, &why)) {
        *err = format("%s: %s", path.c_str(), why.c_str());
        return false;
    }
    return scenario_parse(text, path, out, err);
}

// ep_address is the endpoint that is to deliver the reports; recording_line picks one the device
// does not use yet.
bool scenario_import_recording(const std::string &path, uint8_t ep_address, bool timed, scn_interface *out,
                               uint16_t *vendor, uint16_t *product, std::string *err)
{
    std::string text, why;
    if (!read_whole_file(path, &text, &why)) {
        *err = format("cannot read recording '%s': %s", path.c_str(), why.c_str());
        return false;
    }
    return scenario_parse_recording(text, path, ep_address, timed, out, vendor, product, err);
}

// Turns one recording into a complete interface: the R: line gives the report descriptor, each E:
// line one report step, I: the ids and N: the name. The order of these lines does not matter, and
// only R: is required.
bool scenario_parse_recording(const std::string &text, const std::string &path, uint8_t ep_address, bool timed,
                              scn_interface *out, uint16_t *vendor, uint16_t *product, std::string *err)
{
    *out = scn_interface();
    *vendor = *product = 0;
    out->bInterfaceClass = 3;
    int line = 0;
    // Captures line by reference, so a message names the line being read when it is called, and
    // returns false for use in a return statement.
    auto bad = [&](const std::string &msg) {
        *err = format("%s:%d: %s", path.c_str(), line, msg.c_str());
        return false;
    };
    bool have_rdesc = false;
    uint64_t prev_ms = 0;
    bool first_event = true;
    size_t largest = 0;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        line++;
        // getline leaves the carriage return of a CRLF file in place, and it would end up in the
        // name.
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        size_t b = l.find_first_not_of(" \t");
        if (b == std::string::npos || l[b] == '#')
            continue;
        // Recorders let people write notes between the records, also
        // without a leading #.
        if (l.size() < b + 2 || l[b + 1] != ':' || l[b] < 'A' || l[b] > 'Z')
            continue;
        char tag = l[b];
        std::string rest = l.substr(b + 2);
        // Handled before the line is split, so the name keeps its inner spaces and any #.
        if (tag == 'N') {
            size_t s = rest.find_first_not_of(" \t");
            out->name = s == std::string::npos ? "" : rest.substr(s);
            continue;
        }
        std::vector<std::string> w = split_words(rest);
        // Checks that exactly count bytes follow from word from on, as in "R: 3 05 01 09". There
        // must be at least from words, or the unsigned subtraction wraps; the callers test that
        // first.
        auto bytes_of = [&](size_t from, size_t count, std::vector<uint8_t> *v) {
            if (w.size() - from != count)
                return bad(format("%c: announces %zu bytes but has %zu", tag, count, w.size() - from));
            for (size_t k = from; k < w.size(); k++) {
                uint8_t byte;
                if (!parse_hex_byte(w[k], &byte))
                    return bad(format("bad hex byte '%s'", w[k].c_str()));
                v->push_back(byte);
            }
            return true;
        };
        unsigned long long n;
        if (tag == 'R') {
            // A second descriptor would be appended to the first, mixing two devices in one
            // interface.
            if (have_rdesc)
                return bad("more than one device in the recording (a second R: line)");
            if (w.empty() || !parse_number(w[0], &n) || n > 65535)
                return bad("R: needs the descriptor length");
            if (!bytes_of(1, n, &out->rdesc))
                return false;
            have_rdesc = true;
        } else if (tag == 'I') {
            unsigned long long bus, v, p;
            // The fields have no prefix in the file, so one is added to make parse_number read
            // hex: "1a2b" becomes 0x1a2b. The bus is checked but not kept.
            auto hex = [](const std::string &s, unsigned long long *x) { return parse_number("0x" + s, x); };
            if (w.size() != 3 || !hex(w[0], &bus) || !hex(w[1], &v) || !hex(w[2], &p) || v > 0xFFFF ||
                p > 0xFFFF)
                return bad("I: needs bus, vendor and product in hex");
            *vendor = static_cast<uint16_t>(v);
            *product = static_cast<uint16_t>(p);
        } else if (tag == 'E') {
            uint64_t us;
            if (w.size() < 2 || !parse_timestamp(w[0], &us))
                return bad("E: needs a time (seconds.microseconds)");
            if (!parse_number(w[1], &n) || n > 65535)
                return bad("E: needs the report length");
            scn_event ev;
            ev.kind = SCN_EV_REPORT;
            ev.line = line;
            if (!bytes_of(2, n, &ev.data))
                return false;
            // Rounded on the absolute times, so that the gaps add up to
            // the recorded span instead of drifting.
            uint64_t ms = (us + 500) / 1000;
            // Reports at 1.4, 2.8 and 4.2 ms round to 1, 3 and 4, giving gaps of 2 and 1, in all 3
            // as recorded; rounding each gap of 1.4 by itself would give 2. The first report has
            // nothing to be measured from, and a time that goes backwards gives no delay instead
            // of a huge unsigned one.
            if (timed && !first_event)
                ev.delay_ms = ms > prev_ms ? static_cast<uint32_t>(ms - prev_ms) : 0;
            prev_ms = ms;
            first_event = false;
            largest = ev.data.size() > largest ? ev.data.size() : largest;
            out->script.push_back(std::move(ev));
        }
        // D: (device number), P: (physical path) and letters of newer
        // recorders carry nothing the simulated device needs.
    }
    line = 0;
    if (!have_rdesc) {
        *err = format("%s: no R: line (report descriptor)", path.c_str());
        return false;
    }
    out->extra = scenario_hid_descriptor(static_cast<uint16_t>(out->rdesc.size()));
    scn_endpoint ep;
    ep.bEndpointAddress = ep_address;
    ep.bmAttributes = 3;
    // The packet size is that of the longest report, so each one fits into a single packet. 64
    // stands in when there are no reports or only empty ones; E: lines are limited to 65535 bytes,
    // so the cast loses nothing.
    ep.wMaxPacketSize = static_cast<uint16_t>(largest ? largest : 64);
    ep.bInterval = 1;
    out->endpoints.push_back(ep);
    return true;
}
