// Process-wide flags set once by option parsing, and the trace helper.
#ifndef KELMO_TRACE_H
#define KELMO_TRACE_H

extern int verbose;     // count of -v
extern int debug;       // stay in the foreground
extern int dump_rdesc;  // print every report descriptor (-D)

// One trace line on standard output: "%s[%d]" of name and ndx (cut to 64
// bytes), then "-> ", then the message (cut to 1024 bytes). The caller
// decides whether verbose allows the line.
void trace(const char *name, int ndx, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
