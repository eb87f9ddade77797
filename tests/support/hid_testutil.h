// Helpers for the HID core tests: a diagnostics recorder, a recording
// driver, a test bench that frees its parsers, the common descriptor
// fixtures, a recorder of output reports, a reader for hid-recorder files
// and an independent bit-by-bit decoder to check the core against.
#ifndef KELMO_HID_TESTUTIL_H
#define KELMO_HID_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hid/hidcore.h"

namespace kt {

// Records the parser's warnings and fatal conditions while it lives. Its
// fatal hook returns, so hid_parser_init gives up with null instead of
// ending the test program.
class diag_recorder {
public:
    diag_recorder();
    ~diag_recorder();
    diag_recorder(const diag_recorder &) = delete;
    diag_recorder &operator=(const diag_recorder &) = delete;

    struct fatal_entry {
        int errnum;
        std::string msg;
    };
    std::vector<std::string> warnings;
    std::vector<fatal_entry> fatals;
};

// Puts every hook of the core back to its default (no hooks, the real
// driver table, default diagnostics and allocator) and verbose to 0.
void hid_reset_hooks();

// What a recording driver saw.
struct driver_event {
    enum kind_t { RAW, RECV } kind;
    hid_appcol *ha;
    hid_report *hr;             // RECV only
    std::vector<uint8_t> data;  // RAW only
};

// A driver whose operations record into a log: attach stores the log in
// the collection's private pointer. match answers the fixed priority when
// the collection's usage equals want_usage (or any collection when
// want_usage is 0); attach answers attach_result.
struct recording_driver {
    hid_driver ops;
    int priority = 10;
    uint32_t want_usage = 0;
    int attach_result = 0;
    int match_calls = 0;
    int attach_calls = 0;
    std::vector<driver_event> events;

    // with_recv / with_raw choose which receive operations exist.
    explicit recording_driver(bool with_recv = true, bool with_raw = false);
    recording_driver(const recording_driver &) = delete;
    recording_driver &operator=(const recording_driver &) = delete;
};

// Parses a descriptor with warnings recorded; fails the test on a fatal.
hid_parser *parse(const std::vector<uint8_t> &rdesc, diag_recorder *diag = nullptr);

// The n-th collection, report (of a collection) and field (of a report and
// kind), counted from 0; null when there are fewer.
hid_appcol *nth_appcol(hid_parser *hp, int n);
hid_report *nth_report(hid_appcol *ha, int n);
hid_field *nth_field(hid_report *hr, int kind, int n);
int count_appcols(const hid_parser *hp);
int count_reports(const hid_appcol *ha);
int count_fields(const hid_report *hr, int kind);

// A test of the core on parsed descriptors: every hook is at its default
// before and after each test, and every parser made through parse() is
// freed when the test ends.
class hid_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // kt::parse; the parser is kept for TearDown.
    hid_parser *parse(const std::vector<uint8_t> &rdesc, diag_recorder *diag = nullptr);
    std::vector<hid_parser *> parsers;
};

// Fixtures, each byte group with the item it encodes.
extern const std::vector<uint8_t> boot_keyboard;  // 8 modifiers, reserved byte, 5 LEDs + 3 pad, 6 keys
extern const std::vector<uint8_t> boot_mouse;     // 3 buttons + 5 pad, X, Y, wheel (signed bytes)
extern const std::vector<uint8_t> consumer_rid3;  // consumer_control(1)
extern const std::vector<uint8_t> vendor_rid1;    // vendor_collection(1)
// System Control as one 8-bit array over Generic Desktop usages 0 to 255,
// as some devices declare it: report = the pressed usage, 0 for none.
extern const std::vector<uint8_t> system_control_array;
// A tablet's volume wheel: Volume Increment, Volume Decrement and Mute as
// one relative bit each (Input Data,Var,Rel) in report 0x0C of their own;
// every report "0c 01" is one step up.
extern const std::vector<uint8_t> consumer_relative_wheel;

// Consumer control under report ID 3 with `slots` 16-bit array slots over
// the consumer usages 0 to 0x29C: report = ID, then each slot's usage,
// little endian.
std::vector<uint8_t> consumer_control(uint8_t slots);
// A collection of vendor page 0xFF00 with 8 bytes in and 8 bytes out,
// under report_id (0: no Report ID item).
std::vector<uint8_t> vendor_collection(uint8_t report_id);

// Wraps a layout in Usage Page/Usage/Collection (Application) .. End Collection.
std::vector<uint8_t> app_collection(uint16_t page, uint16_t usage, const std::vector<uint8_t> &body);

// Output reports as a parser's write callback got them, kept under a lock
// for drivers that write from threads of their own.
struct written_report {
    int id;
    std::vector<uint8_t> data;
    bool operator==(const written_report &o) const { return id == o.id && data == o.data; }
};
std::ostream &operator<<(std::ostream &os, const written_report &r);
// The write callback (hid_parser_set_write_callback): records and succeeds.
int record_write(void *priv, int id, const uint8_t *data, int len);
std::vector<written_report> written_reports();
void clear_written_reports();

// One report of a hid-recorder file.
struct recorded_report {
    std::vector<uint8_t> data;
};
struct recording {
    std::string name;
    std::vector<std::vector<uint8_t>> rdescs;  // one per R: line
    std::vector<recorded_report> reports;
};
recording read_recording(const std::string &path);

// Independent decoding of one input field from the report bytes as
// received (ID byte included when the report has one): bit by bit, in
// 64-bit arithmetic, bits past the data reading as 0.
struct slot {
    uint32_t usage;
    int32_t value;
    bool kept;  // an array index past the usage-list limit: the slot keeps its old contents
};
std::vector<slot> reference_decode(const hid_report *hr, const hid_field *hf, const uint8_t *data,
                                   int len);

}  // namespace kt

#endif
