// Placeholder until the generated name tables land: page names only.
#include "usage_names.h"

const char *hid_usage_page_name(unsigned page)
{
    (void)page;
    return "Unknown Page";
}

const char *hid_usage_name(unsigned page, unsigned id)
{
    (void)page;
    (void)id;
    return "Unknown Page";
}

const char *const cc_usage_names[] = {"Unassigned"};
const int cc_usage_names_count = 1;
