// Process-wide flags set once by option parsing, and the trace helper.
#ifndef KELMO_TRACE_H
#define KELMO_TRACE_H

#include <cstdint>

extern int verbose;     // count of -v
extern int debug;       // stay in the foreground
extern int dump_rdesc;  // print every report descriptor (-D)

// One trace line on standard output: "%s[%d]" of name and ndx (cut to 64
// bytes), then "-> ", then the message (cut to 1024 bytes). The caller
// decides whether verbose allows the line.
void trace(const char *name, int ndx, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A bound on log lines that a device or a client can cause with every
// request, so that a broken device or a busy client cannot flood the log:
// at most LOG_LIMIT_PER_SECOND lines per second and record. A zero-filled
// record is ready; any thread may use it (the fields are only reached
// atomically).
enum { LOG_LIMIT_PER_SECOND = 5 };
struct log_limit {
    int64_t second;    // the second the count belongs to
    int lines;         // lines asked for in that second
    unsigned dropped;  // lines refused since the last one logged
};
// True when a line may be logged now; *dropped then holds the number of
// lines refused before it (for a note beside it), else 0.
bool log_limit_allow(log_limit *ll, unsigned *dropped);

#endif
