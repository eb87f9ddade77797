// Item-by-item listing of a report descriptor on standard output (-D).
#ifndef KELMO_RDESC_DUMP_H
#define KELMO_RDESC_DUMP_H

#include <cstdint>

// Carried from one dump to the next: indentation and the last usage page.
extern int dump_indent;
extern unsigned dump_usage_page;

void hid_dump_report_descriptor(const uint8_t *rdesc, int len);

#endif
