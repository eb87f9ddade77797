// The simulated USB bus: devices described by a scenario file, shared by
// every backend of the process.
//
// Each usb_be_alloc_default is a fresh view of the same devices, as a
// second program opening them would see them; what the device itself
// remembers is shared between the views: how often each rule has still to
// apply, which kernel drivers are bound, how far every interrupt script
// has got and whether the device is still plugged in. Only transfers move
// a script on, so enumerating and fetching descriptors never eats reports.
//
// One lock guards all of that; a thread waiting for a transfer sleeps on a
// condition variable until the transfer's scripted time or the unplugging
// of its device, so control requests from other threads run meanwhile.
#include "platform/sim/usb_sim.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/scenario.h"
#include "platform/usb_backend.h"

namespace {

using sim_clock = std::chrono::steady_clock;

// Live copy of one interface's state, in the same order as desc->interfaces, so one position
// serves both. Submitting a transfer takes steps off the front of script; the scenario's own list
// stays untouched.
struct iface_state {
    std::deque<scn_event> script;
    bool driver_bound = false;
    bool halted = false;  // after a halt step, until the halt is cleared
    std::vector<int> clear_halt_left;
};

// Each *_left vector runs parallel to the rule list of the same name in desc: left[k] is how often
// rule k has still to apply, 0 meaning used up and a negative count meaning it never runs out.
struct device_state {
    // Points into bus.scn.devices, so bus.scn must not be replaced or resized while device states
    // exist.
    const scn_device *desc = nullptr;
    std::vector<int> enumerate_left, open_left, config_left, request_left;
    std::vector<iface_state> ifaces;
    bool unplugged = false;
};

struct sim_bus {
    std::mutex lock;
    std::condition_variable changed;  // a device was unplugged: waits and hung requests end
    // Set by a failed attempt too, so later calls of sim_be_alloc don't read the file again;
    // usb_sim_load does load afresh each time.
    bool tried = false;               // a scenario load was attempted
    bool loaded = false;
    std::string error;
    scenario scn;
    std::vector<int> backend_left;
    std::vector<device_state> devices;
};

sim_bus bus;

// Separate from bus.lock so that writing the log doesn't hold up the bus. open_log takes it while
// bus.lock is held, so code holding log_lock must not go on to take bus.lock.
std::mutex log_lock;
FILE *log_file;  // guarded by log_lock

struct sim_dev {
    size_t index;  // into bus.devices
    // The started transfers of each interface (by position), in the order
    // they were started: the endpoint serves one at a time, so only the
    // first has taken a step of the script.
    std::map<size_t, std::deque<usb_transfer *>> queues;
    // usb_dev_interrupt came: what is queued finishes cancelled, on the
    // owner's thread, and nothing is queued any more. bus.lock.
    bool interrupted = false;
};

// Per-transfer state, set anew by each submit. At most one of has_event, hold and halted is true;
// times_out can join has_event or hold. ev means something only with has_event.
struct sim_tr {
    size_t iface;             // into the device's interfaces
    bool has_event = false;   // a step was taken from the script
    bool hold = false;        // the script holds: nothing ever comes
    bool times_out = false;   // the transfer's own time-out comes first
    bool halted = false;      // the endpoint is halted: stalls at once, takes no step
    scn_event ev;
    sim_clock::time_point due;
};

sim_dev *SD(usb_device *dev) { return static_cast<sim_dev *>(dev->priv); }
sim_tr *ST(usb_transfer *tr) { return static_cast<sim_tr *>(tr->priv); }

// Starting counters for a rule list, kept apart from the rules so that the scenario stays as it
// was read.
std::vector<int> counts_of(const std::vector<scn_rule> &rules)
{
    std::vector<int> v;
    for (const scn_rule &r : rules)
        v.push_back(r.count);
    return v;
}

// Resets the shared state to the start of the scenario. bus.lock held.
void reset_state()
{
    bus.backend_left = counts_of(bus.scn.backend_rules);
    bus.devices.clear();
    for (const scn_device &d : bus.scn.devices) {
        device_state s;
        // d is a reference to the element in bus.scn, not to a copy, so the address outlives this
        // loop.
        s.desc = &d;
        s.enumerate_left = counts_of(d.enumerate_rules);
        s.open_left = counts_of(d.open_rules);
        s.config_left = counts_of(d.config_rules);
        for (const scn_request_rule &r : d.request_rules)
            s.request_left.push_back(r.rule.count);
        for (const scn_interface &i : d.interfaces) {
            iface_state is;
            // A deque, because steps are taken from the front and an undelivered one is put back
            // there.
            is.script.assign(i.script.begin(), i.script.end());
            is.driver_bound = i.kernel_driver;
            is.clear_halt_left = counts_of(i.clear_halt_rules);
            s.ifaces.push_back(std::move(is));
        }
        bus.devices.push_back(std::move(s));
    }
}

// Runs at each successful load, so a changed KELMO_SIM_LOG takes effect then. With the variable
// unset or empty the log stays off.
void open_log()
{
    std::lock_guard<std::mutex> g(log_lock);
    if (log_file)
        std::fclose(log_file);
    log_file = nullptr;
    const char *path = std::getenv("KELMO_SIM_LOG");
    if (path && *path) {
        // Append mode keeps what earlier loads or other processes wrote; the e asks for
        // close-on-exec, so child programs don't inherit the file.
        log_file = std::fopen(path, "ae");
        if (!log_file)
            syslog(LOG_WARNING, "cannot open KELMO_SIM_LOG %s: %m", path);
    }
}

// Loads a scenario. bus.lock held.
bool load_locked(const char *path, std::string *err)
{
    bus.tried = true;
    bus.loaded = false;
    // The device states go first because their desc pointers lead into the scenario that the next
    // line replaces.
    bus.devices.clear();
    bus.scn = scenario();
    if (!scenario_load(path, &bus.scn, &bus.error)) {
        if (err)
            *err = bus.error;
        return false;
    }
    bus.error.clear();
    reset_state();
    bus.loaded = true;
    open_log();
    return true;
}

void sim_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sim_log(const char *fmt, ...)
{
    // Longer lines are cut to 255 characters, which is why sim_dev_request_sync, with its hex
    // dump, writes its own line. Formatting happens before the lock is taken.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(log_lock);
    if (!log_file)
        return;
    std::fprintf(log_file, "%s\n", buf);
    std::fflush(log_file);
}

const char *result_name(int r)
{
    return r == 0 ? "ok" : scenario_error_name(r);
}

// The first rule of the list that has still to apply, counted off; null
// when every rule is used up (the operation then works).
const scn_rule *take_rule(const std::vector<scn_rule> &rules, std::vector<int> &left)
{
    // With the rules "fail twice" and then "ok for ever", left starts as {2, -1}: two calls return
    // the first rule and bring it to 0, and every later call returns the second, whose -1 is never
    // counted down.
    for (size_t k = 0; k < rules.size(); k++) {
        if (left[k] == 0)
            continue;
        if (left[k] > 0)
            left[k]--;
        return &rules[k];
    }
    return nullptr;
}

// SCN_ANY is -1, which no setup field can equal, as those are unsigned 8 or 16 bit numbers.
bool matches(int field, int value)
{
    return field == SCN_ANY || field == value;
}

// Call with bus.lock held and keep it while using the reference.
device_state &state_of(usb_device *dev)
{
    return bus.devices[SD(dev)->index];
}

// The interface with that bInterfaceNumber, as a device reads wIndex.
int iface_by_number(const device_state &ds, unsigned number)
{
    for (size_t k = 0; k < ds.desc->interfaces.size(); k++)
        if (ds.desc->interfaces[k].bInterfaceNumber == number)
            return static_cast<int>(k);
    return -1;
}

// The string descriptors a device answers by itself: its language list
// (index 0: US English) and the manufacturer, product and serial strings
// the scenario gives (indexes SCN_*_STRING, in any language), UTF-16LE of
// the scenario's UTF-8 text, cut to what a descriptor holds. Empty for any
// other string.
uint8_t string_index(const scn_device &d, int index)
{
    return d.strings[index].empty() ? 0 : static_cast<uint8_t>(index);
}

std::vector<uint8_t> string_descriptor(const scn_device &d, uint8_t index)
{
    if (index == 0)
        return {4, 0x03, 0x09, 0x04};
    if (index >= SCN_STRINGS || d.strings[index].empty())
        return {};
    std::vector<uint8_t> out = {0, 0x03};
    const std::string &s = d.strings[index];
    auto put = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t k = 0; k < s.size() && out.size() <= 250;) {
        const uint8_t b = static_cast<uint8_t>(s[k]);
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && k + static_cast<size_t>(len) <= s.size();
        for (int j = 1; ok && j < len; j++) {
            const uint8_t cb = static_cast<uint8_t>(s[k + static_cast<size_t>(j)]);
            ok = (cb & 0xC0) == 0x80;
            c = c << 6 | (cb & 0x3F);
        }
        k += ok ? static_cast<size_t>(len) : 1;
        if (!ok)
            c = 0xFFFD;
        if (c >= 0x10000) {
            if (out.size() > 248)
                break;
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// With n of 0 nothing is read through p, so a request without data may pass null; the result is
// then just the separator.
std::string hex_list(const uint8_t *p, size_t n)
{
    std::string s = " :";
    char b[4];
    for (size_t k = 0; k < n; k++) {
        std::snprintf(b, sizeof b, " %02x", p[k]);
        s += b;
    }
    return s;
}

// Call with bus.lock held. The flag is set before the wake-up, as waiters check it again, and it
// stays set until reset_state builds new states.
void unplug(device_state &ds)
{
    if (!ds.unplugged) {
        ds.unplugged = true;
        bus.changed.notify_all();
    }
}

int sim_be_alloc(usb_backend *be)
{
    std::lock_guard<std::mutex> g(bus.lock);
    if (!bus.tried) {
        const char *path = std::getenv("KELMO_SCENARIO");
        std::string err;
        if (!path || !*path) {
            bus.tried = true;
            bus.error = "the simulated bus has no scenario (KELMO_SCENARIO is not set)";
            syslog(LOG_ERR, "%s", bus.error.c_str());
        } else if (!load_locked(path, &err)) {
            syslog(LOG_ERR, "%s", err.c_str());
        }
    }
    if (!bus.loaded)
        return USB_ERROR_OTHER;
    if (const scn_rule *r = take_rule(bus.scn.backend_rules, bus.backend_left))
        if (r->kind == SCN_FAIL)
            return r->error;
    for (size_t k = 0; k < bus.devices.size(); k++) {
        device_state &ds = bus.devices[k];
        if (ds.unplugged)
            continue;
        const scn_rule *r = take_rule(ds.desc->enumerate_rules, ds.enumerate_left);
        if (r && r->kind == SCN_FAIL)
            continue;
        usb_device *dev = usb_backend_add_device(be);
        dev->priv = new sim_dev{k, {}};
        dev->bus = ds.desc->bus;
        dev->address = ds.desc->address;
        dev->desc.bcdUSB = 0x0200;
        dev->desc.bDeviceClass = 0;
        dev->desc.idVendor = ds.desc->idVendor;
        dev->desc.idProduct = ds.desc->idProduct;
        dev->desc.bcdDevice = ds.desc->bcdDevice;
        dev->desc.bNumConfigurations = 1;
        dev->desc.iManufacturer = string_index(*ds.desc, SCN_MANUFACTURER_STRING);
        dev->desc.iProduct = string_index(*ds.desc, SCN_PRODUCT_STRING);
        dev->desc.iSerialNumber = string_index(*ds.desc, SCN_SERIAL_STRING);
        std::snprintf(dev->controller, sizeof dev->controller, "%s", ds.desc->controller.c_str());
        dev->nports = static_cast<uint8_t>(std::min<size_t>(ds.desc->ports.size(), USB_PORT_PATH_MAX));
        std::copy_n(ds.desc->ports.begin(), dev->nports, dev->ports);
    }
    return 0;
}

void sim_be_free(usb_backend *) {}

void sim_dev_free(usb_device *dev)
{
    delete SD(dev);
    dev->priv = nullptr;
}

// Opening leaves no state on the bus beyond the counted rule; transfer_max is merely logged. The
// log line is written after bus.lock is released.
int sim_dev_open(usb_device *dev, uint16_t transfer_max)
{
    int r = 0;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        if (ds.unplugged) {
            r = USB_ERROR_NO_DEVICE;
        } else if (const scn_rule *rule = take_rule(ds.desc->open_rules, ds.open_left)) {
            if (rule->kind == SCN_FAIL)
                r = rule->error;
        }
    }
    sim_log("open ugen%u.%u %u %s", dev->bus, dev->address, transfer_max, result_name(r));
    return r;
}

void sim_dev_close(usb_device *) {}

// The one configuration has index 0, the sole index sim_dev_alloc_config accepts.
uint8_t sim_dev_get_config_index(usb_device *)
{
    return 0;
}

usb_config *sim_dev_alloc_config(usb_device *dev, uint8_t index)
{
    std::lock_guard<std::mutex> g(bus.lock);
    device_state &ds = state_of(dev);
    if (index != 0 || ds.unplugged)
        return nullptr;
    if (const scn_rule *rule = take_rule(ds.desc->config_rules, ds.config_left))
        if (rule->kind == SCN_FAIL)
            return nullptr;
    std::vector<usb_iface_layout> layouts;
    for (const scn_interface &i : ds.desc->interfaces) {
        usb_iface_layout s;
        s.bInterfaceNumber = i.bInterfaceNumber;
        s.bAlternateSetting = 0;
        s.bInterfaceClass = i.bInterfaceClass;
        s.bInterfaceSubClass = i.bInterfaceSubClass;
        s.bInterfaceProtocol = i.bInterfaceProtocol;
        // Borrowed from the scenario, not copied; bus.lock stays held until usb_config_pack
        // returns, so no load can replace the bytes meanwhile.
        s.extra = i.extra.data();
        s.extra_len = static_cast<uint32_t>(i.extra.size());
        for (const scn_endpoint &e : i.endpoints)
            s.endpoints.push_back({e.bEndpointAddress, e.bmAttributes, e.wMaxPacketSize, e.bInterval});
        layouts.push_back(std::move(s));
    }
    return usb_config_pack(ds.desc->bConfigurationValue, layouts);
}

int sim_dev_request_sync(usb_device *dev, const usb_control_setup *s, void *data, uint16_t *actlen,
                         uint32_t timeout_ms)
{
    uint8_t *bytes = static_cast<uint8_t *>(data);
    bool in = s->bmRequestType & 0x80;
    int r = 0;
    uint16_t moved = 0;
    {
        std::unique_lock<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        const scn_rule *rule = nullptr;
        const std::vector<scn_request_rule> &rules = ds.desc->request_rules;
        for (size_t k = 0; k < rules.size() && !rule && !ds.unplugged; k++) {
            const scn_request_rule &rr = rules[k];
            if (ds.request_left[k] == 0 || !matches(rr.bmRequestType, s->bmRequestType) ||
                !matches(rr.bRequest, s->bRequest) || !matches(rr.wValue, s->wValue) ||
                !matches(rr.wIndex, s->wIndex))
                continue;
            if (ds.request_left[k] > 0)
                ds.request_left[k]--;
            rule = &rr.rule;
        }
        if (rule && rule->kind == SCN_HANG && !ds.unplugged) {
            // Never answered: the request's own time-out ends it, or the
            // unplugging of the device. Other threads use the bus meanwhile.
            auto gone = [&ds] { return ds.unplugged; };
            if (timeout_ms)
                bus.changed.wait_for(g, std::chrono::milliseconds(timeout_ms), gone);
            else
                bus.changed.wait(g, gone);
            r = ds.unplugged ? USB_ERROR_NO_DEVICE : USB_ERROR_TIMEOUT;
        } else if (ds.unplugged) {
            r = USB_ERROR_NO_DEVICE;
        } else if (rule && rule->kind == SCN_FAIL) {
            r = rule->error;
        } else if (!in) {
            moved = s->wLength;
        } else {
            // What the device answers by itself: its report descriptors and strings.
            // Any other question stalls unless a rule says it works.
            int ix = s->bRequest == 0x06 && s->bmRequestType == 0x81 && s->wValue == 0x2200
                         ? iface_by_number(ds, s->wIndex)
                         : -1;
            const std::vector<uint8_t> *rd = ix >= 0 ? &ds.desc->interfaces[ix].rdesc : nullptr;
            std::vector<uint8_t> str;
            if (s->bRequest == 0x06 && s->bmRequestType == 0x80 && (s->wValue >> 8) == 0x03) {
                str = string_descriptor(*ds.desc, static_cast<uint8_t>(s->wValue));
                rd = &str;
            }
            if (!rd && rule && !rule->data.empty())
                rd = &rule->data;
            if (rd && !rd->empty()) {
                moved = rd->size() < s->wLength ? static_cast<uint16_t>(rd->size()) : s->wLength;
                std::memcpy(bytes, rd->data(), moved);
            } else if (!rule) {
                r = USB_ERROR_PIPE;
            }
        }
        if (r == 0 && rule && rule->kind == SCN_SHORT && moved > rule->length)
            moved = rule->length;
    }
    *actlen = moved;
    std::string shown = in ? hex_list(bytes, r == 0 ? moved : 0) : hex_list(bytes, s->wLength);
    // The log line can be long (a whole report descriptor): printed apart.
    char head[160];
    std::snprintf(head, sizeof head, "request ugen%u.%u %02x %02x %04x %04x %04x %s %u", dev->bus,
                  dev->address, s->bmRequestType, s->bRequest, s->wValue, s->wIndex, s->wLength,
                  result_name(r), moved);
    {
        std::lock_guard<std::mutex> g(log_lock);
        if (log_file) {
            std::fprintf(log_file, "%s%s\n", head, shown.c_str());
            std::fflush(log_file);
        }
    }
    return r;
}

// Returns 0 for a bound driver and USB_ERROR_NOT_FOUND for none, which is an answer here and not a
// fault; the log says yes or no accordingly.
int sim_dev_kernel_driver_active(usb_device *dev, uint8_t iface)
{
    int r;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        int ix = iface < ds.ifaces.size() ? iface : -1;  // a position, as the daemon counts
        if (ds.unplugged)
            r = USB_ERROR_NO_DEVICE;
        else
            r = ix >= 0 && ds.ifaces[ix].driver_bound ? 0 : USB_ERROR_NOT_FOUND;
    }
    sim_log("kernel-driver-active ugen%u.%u %u %s", dev->bus, dev->address, iface,
            r == 0 ? "yes" : r == USB_ERROR_NOT_FOUND ? "no" : result_name(r));
    return r;
}

int sim_dev_detach_kernel_driver(usb_device *dev, uint8_t iface)
{
    int r;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        int ix = iface < ds.ifaces.size() ? iface : -1;
        if (ds.unplugged)
            r = USB_ERROR_NO_DEVICE;
        else if (ix < 0 || !ds.ifaces[ix].driver_bound)
            r = USB_ERROR_NOT_FOUND;
        else if (ds.desc->interfaces[ix].detach_fails)
            r = USB_ERROR_ACCESS;
        else {
            // Shared state: every view sees the driver gone until it is attached again or a
            // scenario is loaded.
            ds.ifaces[ix].driver_bound = false;
            r = 0;
        }
    }
    sim_log("detach-kernel-driver ugen%u.%u %u %s", dev->bus, dev->address, iface, result_name(r));
    return r;
}

// The counterpart of detaching: an interface already bound gives USB_ERROR_BUSY. The scenario's
// detach_fails has no say here.
int sim_dev_attach_kernel_driver(usb_device *dev, uint8_t iface)
{
    int r;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        int ix = iface < ds.ifaces.size() ? iface : -1;
        if (ds.unplugged)
            r = USB_ERROR_NO_DEVICE;
        else if (ix < 0)
            r = USB_ERROR_NOT_FOUND;
        else if (ds.ifaces[ix].driver_bound)
            r = USB_ERROR_BUSY;
        else {
            ds.ifaces[ix].driver_bound = true;
            r = 0;
        }
    }
    sim_log("attach-kernel-driver ugen%u.%u %u %s", dev->bus, dev->address, iface, result_name(r));
    return r;
}

int sim_tr_open(usb_transfer *tr)
{
    usb_device *dev = tr->dev;
    int r = 0;
    int pos = -1;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(dev);
        // A transfer knows its endpoint address alone, so the interface is found by searching; the
        // first one that has the endpoint wins.
        for (size_t k = 0; k < ds.desc->interfaces.size() && pos < 0; k++)
            for (const scn_endpoint &e : ds.desc->interfaces[k].endpoints)
                if (e.bEndpointAddress == tr->ep)
                    pos = static_cast<int>(k);
        if (ds.unplugged) {
            r = USB_ERROR_NO_DEVICE;
        } else if (pos < 0) {
            r = USB_ERROR_NOT_FOUND;
        } else if (!(tr->ep & 0x80)) {
            r = USB_ERROR_NOT_SUPPORTED;  // only the IN direction is simulated
        } else if (ds.ifaces[pos].driver_bound && ds.desc->interfaces[pos].driver_exclusive) {
            usb_log_interface_held(dev, pos, ds.desc->interfaces[pos].bInterfaceNumber, true);
            r = USB_ERROR_ACCESS;
        } else {
            // Made only on success and deleted in sim_tr_close. No script step is taken before the
            // first submit.
            sim_tr *t = new sim_tr();
            t->iface = static_cast<size_t>(pos);
            tr->priv = t;
        }
    }
    sim_log("tr-open ugen%u.%u %02x %u %u %s", dev->bus, dev->address, tr->ep, tr->max_buf_size,
            tr->max_frame_count, result_name(r));
    return r;
}

// Makes tr, now first in its endpoint's queue, take the next step of the
// script, due delay after now. bus.lock held.
void take_step(usb_transfer *tr, device_state &ds, sim_clock::time_point now)
{
    sim_tr *t = ST(tr);
    std::deque<scn_event> &script = ds.ifaces[t->iface].script;
    t->has_event = t->hold = t->times_out = t->halted = false;
    uint32_t delay = 0;
    if (ds.ifaces[t->iface].halted) {
        t->halted = true;
    } else if (script.empty()) {
        // A script that just ends means the device went away.
        t->ev = scn_event();
        t->ev.kind = SCN_EV_GONE;
        t->has_event = true;
    } else if (script.front().kind == SCN_EV_HOLD) {
        t->hold = true;
    } else {
        t->ev = script.front();
        script.pop_front();
        t->has_event = true;
        delay = t->ev.delay_ms;
    }
    // A report later than the transfer's own time-out comes with a later
    // transfer, after this one timed out.
    if (tr->timeout_ms && (t->hold || delay > tr->timeout_ms)) {
        t->times_out = true;
        delay = tr->timeout_ms;
    }
    t->due = now + std::chrono::milliseconds(delay);
}

// Takes tr out of its endpoint's queue (it is being cancelled or closed); a
// step it took and nobody received stays for the next transfer, which
// takes it when tr was first. bus.lock held.
void leave_queue(usb_transfer *tr, device_state &ds)
{
    sim_tr *t = ST(tr);
    std::deque<usb_transfer *> &q = SD(tr->dev)->queues[t->iface];
    auto at = std::find(q.begin(), q.end(), tr);
    if (at == q.end())
        return;
    const bool first = at == q.begin();
    if (first && t->has_event)
        ds.ifaces[t->iface].script.push_front(t->ev);
    t->has_event = false;
    q.erase(at);
    if (first && !q.empty() && !ds.unplugged)
        take_step(q.front(), ds, sim_clock::now());
}

void sim_tr_close(usb_transfer *tr)
{
    sim_tr *t = ST(tr);
    {
        std::lock_guard<std::mutex> g(bus.lock);
        leave_queue(tr, state_of(tr->dev));
    }
    delete t;
    tr->priv = nullptr;
}

int sim_tr_submit(usb_transfer *tr)
{
    std::lock_guard<std::mutex> g(bus.lock);
    device_state &ds = state_of(tr->dev);
    if (ds.unplugged || SD(tr->dev)->interrupted)
        return USB_ERROR_NO_DEVICE;
    std::deque<usb_transfer *> &q = SD(tr->dev)->queues[ST(tr)->iface];
    q.push_back(tr);
    if (q.size() == 1)
        take_step(tr, ds, sim_clock::now());
    return 0;
}

void sim_tr_cancel(usb_transfer *tr)
{
    std::lock_guard<std::mutex> g(bus.lock);
    leave_queue(tr, state_of(tr->dev));
    usb_tr_complete(tr, USB_TR_CANCELLED, 0);
}

// Finishes tr, first in its endpoint's queue and the device plugged in,
// when its step is due: false when it is not. bus.lock held.
bool finish_one(usb_transfer *tr, device_state &ds, sim_clock::time_point now)
{
    sim_tr *t = ST(tr);
    if ((t->hold && !t->times_out) || now < t->due)
        return false;
    const bool had_event = t->has_event;
    t->has_event = false;
    if (t->halted) {
        usb_tr_complete(tr, USB_TR_STALLED, 0);
        return true;
    }
    if (t->times_out) {
        if (had_event) {
            t->ev.delay_ms -= tr->timeout_ms;
            ds.ifaces[t->iface].script.push_front(t->ev);
        }
        usb_tr_complete(tr, USB_TR_TIMED_OUT, 0);
        return true;
    }
    switch (t->ev.kind) {
    case SCN_EV_REPORT:
        if (t->ev.data.size() > tr->len) {
            // More than the transfer can take: the host controller
            // reports an overflow, the report is lost.
            usb_tr_complete(tr, USB_TR_ERROR, 0);
        } else {
            if (!t->ev.data.empty())
                std::memcpy(tr->buf, t->ev.data.data(), t->ev.data.size());
            usb_tr_complete(tr, USB_TR_COMPLETED, static_cast<uint32_t>(t->ev.data.size()));
        }
        break;
    case SCN_EV_TIMEOUT:
        usb_tr_complete(tr, USB_TR_TIMED_OUT, 0);
        break;
    case SCN_EV_STALL:
        usb_tr_complete(tr, USB_TR_STALLED, 0);
        break;
    case SCN_EV_HALT:
        ds.ifaces[t->iface].halted = true;
        usb_tr_complete(tr, USB_TR_STALLED, 0);
        break;
    case SCN_EV_GONE:
        unplug(ds);
        usb_tr_complete(tr, USB_TR_ERROR, 0);
        break;
    default:
        usb_tr_complete(tr, USB_TR_ERROR, 0);
        break;
    }
    return true;
}

// Finishes the transfers that are due, each endpoint's in the order they
// were started; the next in line then takes its step. The number finished.
// bus.lock held.
int finish_due(usb_device *dev)
{
    int finished = 0;
    device_state &ds = state_of(dev);
    sim_clock::time_point now = sim_clock::now();
    for (auto &[iface, q] : SD(dev)->queues) {
        while (!q.empty()) {
            usb_transfer *tr = q.front();
            if (ds.unplugged)
                usb_tr_complete(tr, USB_TR_ERROR, 0);
            else if (SD(dev)->interrupted)
                usb_tr_complete(tr, USB_TR_CANCELLED, 0);
            else if (!finish_one(tr, ds, now))
                break;
            finished++;
            q.pop_front();
            if (!q.empty() && !ds.unplugged)
                take_step(q.front(), ds, now);
        }
    }
    return finished;
}

// Completes what is due without waiting. It returns 1 once the device is gone, after its pending
// transfers have been failed.
int sim_dev_process(usb_device *dev)
{
    std::lock_guard<std::mutex> g(bus.lock);
    finish_due(dev);
    return state_of(dev).unplugged ? 1 : 0;
}

void sim_dev_wait_process(usb_device *dev, int timeout_ms)
{
    std::unique_lock<std::mutex> g(bus.lock);
    std::optional<sim_clock::time_point> deadline;
    if (timeout_ms >= 0)
        deadline = sim_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        device_state &ds = state_of(dev);
        if (finish_due(dev) > 0 || ds.unplugged)
            return;
        std::optional<sim_clock::time_point> next;
        bool any = false;
        for (auto &[iface, q] : SD(dev)->queues) {
            if (q.empty())
                continue;
            any = true;
            sim_tr *t = ST(q.front());
            if (t->hold && !t->times_out)
                continue;
            if (!next || t->due < *next)
                next = t->due;
        }
        // Nothing in flight: nothing can happen to wait for.
        if (!any)
            return;
        sim_clock::time_point now = sim_clock::now();
        if (deadline && *deadline <= now)
            return;
        if (next && *next <= now)
            continue;
        std::optional<sim_clock::time_point> until = next;
        if (deadline && (!until || *deadline < *until))
            until = deadline;
        if (until)
            bus.changed.wait_until(g, *until);
        else
            bus.changed.wait(g);
    }
}

void sim_dev_interrupt(usb_device *dev)
{
    std::lock_guard<std::mutex> g(bus.lock);
    SD(dev)->interrupted = true;
    bus.changed.notify_all();
}

int sim_tr_clear_stall(usb_transfer *tr)
{
    int r = 0;
    {
        std::lock_guard<std::mutex> g(bus.lock);
        device_state &ds = state_of(tr->dev);
        iface_state &is = ds.ifaces[ST(tr)->iface];
        // Counted off before the outcome is chosen. When the rule fails the clearing, the halt
        // stays and later submits keep stalling.
        const scn_rule *rule = take_rule(ds.desc->interfaces[ST(tr)->iface].clear_halt_rules, is.clear_halt_left);
        if (ds.unplugged)
            r = USB_ERROR_NO_DEVICE;
        else if (rule && rule->kind == SCN_FAIL)
            r = rule->error;
        else
            is.halted = false;
    }
    sim_log("clear-halt ugen%u.%u %02x %s", tr->dev->bus, tr->dev->address, tr->ep, result_name(r));
    return r;
}

}  // namespace

// Replaces the whole bus state, with rule counts and scripts back at their start. As it marks the
// load as tried, later backends don't consult KELMO_SCENARIO, even if this load failed.
int usb_sim_load(const char *path, std::string *err)
{
    std::lock_guard<std::mutex> g(bus.lock);
    return load_locked(path, err) ? 0 : -1;
}

const usb_backend_ops usb_sim_ops = {
    "simulated",
    sim_be_alloc,
    sim_be_free,
    sim_dev_free,
    sim_dev_open,
    sim_dev_close,
    sim_dev_get_config_index,
    sim_dev_alloc_config,
    sim_dev_request_sync,
    sim_dev_kernel_driver_active,
    sim_dev_detach_kernel_driver,
    sim_tr_open,
    sim_tr_close,
    sim_tr_submit,
    sim_dev_process,
    sim_dev_wait_process,
    sim_tr_clear_stall,
    sim_dev_attach_kernel_driver,
    sim_tr_cancel,
    sim_dev_interrupt,
};
