// Names of usage pages and usages, for the trace output, HID action matching
// and the consumer key map.  The tables are generated from the usage-name
// list by tools/gen_usage_names.py into usage_names_tables.inc.
#include "hid/usage_names.h"

#include <cstring>
#include <string>
#include <vector>

static const char unknown_usage[] = "Unknown Usage";
static const char unknown_page[] = "Unknown Page";

namespace {

// One known page: its name and a dense table of usage names covering the ids
// first .. first + count - 1; holes in the table point at unknown_usage.
struct usage_page {
    const char *name;
    const char *const *names;
    unsigned first;
    unsigned count;
};

}  // namespace

// The page tables (static) and cc_usage_names with its count.
#include "hid/usage_names_tables.inc"

const char *hid_usage_page_name(unsigned page)
{
    const usage_page *p = find_usage_page(page);
    return p ? p->name : unknown_page;
}

const char *hid_usage_name(unsigned page, unsigned id)
{
    const usage_page *p = find_usage_page(page);
    if (!p)
        return unknown_page;
    // Unsigned wrap-around turns ids below the first one into a miss too;
    // a whole 32-bit usage passed as the id lands far outside every table.
    unsigned idx = id - p->first;
    if (idx >= p->count)
        return unknown_usage;
    return p->names[idx];
}

namespace {

// The pages that have names, in page order; found once.
struct page_list {
    unsigned pages[64];
    int n = 0;
    page_list()
    {
        for (unsigned p = 0; p <= 0xFFFF && n < 64; p++)
            if (find_usage_page(p))
                pages[n++] = p;
    }
};
const page_list &named_pages()
{
    static const page_list list;
    return list;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_prefix(const char *a, size_t alen, const char *b)
{
    for (size_t k = 0; k < alen; k++)
        if (!b[k] || lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

bool same_text(const char *a, size_t alen, const char *b)
{
    return same_prefix(a, alen, b) && !b[alen];
}

bool holds(const char *name, const char *part, size_t len)
{
    for (const char *s = name; *s; s++)
        if (same_prefix(part, len, s))
            return true;
    return false;
}

// Levenshtein distance ignoring case; anything beyond limit is limit + 1.
size_t distance(const char *a, size_t alen, const char *b, size_t limit)
{
    const size_t blen = std::strlen(b);
    if ((alen > blen ? alen - blen : blen - alen) > limit || alen > 127 || blen > 127)
        return limit + 1;
    size_t row[128];
    for (size_t j = 0; j <= blen; j++)
        row[j] = j;
    for (size_t i = 1; i <= alen; i++) {
        size_t diag = row[0], best = i;
        row[0] = i;
        for (size_t j = 1; j <= blen; j++) {
            const size_t up = row[j];
            size_t v = diag + (lower(a[i - 1]) != lower(b[j - 1]) ? 1 : 0);
            if (up + 1 < v)
                v = up + 1;
            if (row[j - 1] + 1 < v)
                v = row[j - 1] + 1;
            row[j] = v;
            diag = up;
            if (v < best)
                best = v;
        }
        if (best > limit)
            return limit + 1;
    }
    return row[blen];
}

// One list of candidate names and the page name that goes before them.
struct name_list {
    const char *page;  // null: the names alone
    const char *const *names;
    unsigned count;
};

}  // namespace

bool hid_usage_text_known(const char *text)
{
    const char *colon = std::strchr(text, ':');
    if (!colon)
        return false;
    const size_t plen = static_cast<size_t>(colon - text);
    const char *usage = colon + 1;
    const size_t ulen = std::strlen(usage);
    if (same_text(text, plen, unknown_page))
        return same_text(usage, ulen, unknown_page);
    for (int k = 0; k < named_pages().n; k++) {
        const usage_page *p = find_usage_page(named_pages().pages[k]);
        if (!same_text(text, plen, p->name))
            continue;
        if (same_text(usage, ulen, unknown_usage))
            return true;
        for (unsigned i = 0; i < p->count; i++)
            if (same_text(usage, ulen, p->names[i]))
                return true;
    }
    return false;
}

int hid_usage_suggest(const char *text, std::string *out, int max, const char *const *names, int count)
{
    std::vector<name_list> lists;
    const char *part = text;
    if (names) {
        lists.push_back({nullptr, names, static_cast<unsigned>(count)});
    } else {
        const char *colon = std::strchr(text, ':');
        const size_t plen = colon ? static_cast<size_t>(colon - text) : 0;
        for (int k = 0; k < named_pages().n; k++) {
            const usage_page *p = find_usage_page(named_pages().pages[k]);
            if (p->names && (!colon || same_text(text, plen, p->name)))
                lists.push_back({p->name, p->names, p->count});
        }
        // The page itself misspelt: the pages a spelling away, else all.
        for (size_t limit : {size_t(2), size_t(1000)}) {
            for (int k = 0; colon && lists.empty() && k < named_pages().n; k++) {
                const usage_page *p = find_usage_page(named_pages().pages[k]);
                if (p->names && distance(text, plen, p->name, 2) <= limit)
                    lists.push_back({p->name, p->names, p->count});
            }
        }
        if (colon)
            part = colon + 1;
    }
    const size_t len = std::strlen(part);
    size_t word = 0;
    while (word < len && part[word] != ' ' && part[word] != '_')
        word++;
    // The three ways of being close, tried in turn until one finds a name.
    int n = 0;
    for (int way = 0; way < 3 && n == 0; way++) {
        for (const name_list &l : lists) {
            for (unsigned i = 0; i < l.count && n < max; i++) {
                const char *name = l.names[i];
                if (name == unknown_usage || std::strcmp(name, "Reserved") == 0)
                    continue;
                bool close = way == 0   ? distance(part, len, name, 2) <= 2
                             : way == 1 ? len >= 3 && holds(name, part, len)
                                        : word >= 3 && same_prefix(part, word, name);
                if (!close)
                    continue;
                std::string full = l.page ? std::string(l.page) + ":" + name : std::string(name);
                bool seen = false;
                for (int k = 0; k < n; k++)
                    seen = seen || out[k] == full;
                if (!seen)
                    out[n++] = full;
            }
        }
    }
    return n;
}
