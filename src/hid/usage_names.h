// Names of usage pages and usages.
#ifndef KELMO_USAGE_NAMES_H
#define KELMO_USAGE_NAMES_H

// Constant strings, never null.
const char *hid_usage_page_name(unsigned page);
const char *hid_usage_name(unsigned page, unsigned id);

// Consumer-page names with underscores, indexed by usage id 0x000..0x29C.
extern const char *const cc_usage_names[];
extern const int cc_usage_names_count;  // 669

#endif
