// Names of usage pages and usages.
#ifndef KELMO_USAGE_NAMES_H
#define KELMO_USAGE_NAMES_H

#include <string>

// Constant strings, never null.
const char *hid_usage_page_name(unsigned page);
const char *hid_usage_name(unsigned page, unsigned id);

// Consumer-page names with underscores, indexed by usage id 0x000..0x29C.
extern const char *const cc_usage_names[];
extern const int cc_usage_names_count;  // 669

// Whether text, compared ignoring case, is "Page:Usage" as the names above
// spell a usage (what a HID action names).
bool hid_usage_text_known(const char *text);

// Names close to text, for messages: at most max of them into out, in
// table order; their number. Close: a spelling at most two letters away
// (ignoring case); else names that hold text; else names that start with
// its first word. For a "Page:Usage" text the usage part is compared
// within the named page (or all pages when none is named so); with
// names/count given, the candidates are those names instead.
int hid_usage_suggest(const char *text, std::string *out, int max, const char *const *names = nullptr,
                      int count = 0);

#endif
