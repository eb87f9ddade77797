// What the benchmarks share: the reference descriptors and recordings of
// real devices (read from the shared directory beside the checkout, or
// KELMO_SHARED; every benchmark that needs one skips without it), reports
// made up for a parsed layout, and quiet parser diagnostics.
#ifndef KELMO_BENCH_DATA_H
#define KELMO_BENCH_DATA_H

#include <cstdint>
#include <string>
#include <vector>

#include "hid/hidcore.h"

namespace bench {

typedef std::vector<uint8_t> bytes;

// The descriptor rdesc/<name> of the reference devices; empty when absent.
bytes load_rdesc(const std::string &name);

// The names of every descriptor there (rdesc/<name>.hex), sorted.
std::vector<std::string> rdesc_names();

// A hid-recorder file of the reference recordings (path below recordings/):
// its descriptor and its reports in order. Both empty when absent.
struct recording {
    bytes rdesc;
    std::vector<bytes> reports;
};
recording load_recording(const std::string &path);

// The descriptor and reports of a benchmark case: those of the recording
// (below recordings/) when one is named; else the descriptor written out
// (rdesc) or the one of the reference devices (file, below rdesc/), with
// the reports given, or with layout_reports when none are. Empty when the
// shared data is absent.
recording load_case(const char *recording_path, const char *file, const bytes *rdesc,
                    const std::vector<bytes> *reports);

// One report per input report of the parsed layout, each as long as its
// layout with the ID byte, its payload filled from a fixed pseudo-random
// sequence; a report with ID 0 makes the parser route everything there.
std::vector<bytes> layout_reports(const hid_parser *hp);

// Descriptors written out here, and reports for them.
extern const bytes boot_keyboard;                  // boot protocol, no report ID
extern const bytes mouse_rid1;                     // 16 buttons, 16-bit X/Y, wheel, AC Pan; ID 1
extern const std::vector<bytes> mouse_rid1_motion; // a stroke with a button held, wheel, pan
extern const bytes consumer_rid3;                  // two 16-bit array slots; ID 3
extern const std::vector<bytes> consumer_rid3_keys;
extern const std::vector<bytes> consumer_keys;     // for one 16-bit slot without an ID

// Parses d with the parser's warnings and fatal conditions silenced.
hid_parser *parse_quiet(const bytes &d, void *priv = nullptr);

}  // namespace bench

#endif
