// Item-by-item listing of a report descriptor (option -D).  Works on the raw
// bytes alone, so that even a descriptor the parser rejects can be looked
// at; it stops at the first item it cannot make sense of.
#include "hid/rdesc_dump.h"

#include <cassert>
#include <cstdio>

#include "hid/usage_names.h"

// Both carried over from one interface's dump to the next: a descriptor
// whose collections do not balance shows up as a shifted listing after it.
int dump_indent = 0;
unsigned dump_usage_page = 0;

// Unit names by nibble position (row) and unit system (column); row 0 names
// the systems themselves.
static const char *const hid_unit_names[8][5] = {
    {"None", "SI_Linear", "SI_Rotation", "English_Linear", "English_Rotation"},
    {"None", "Centimeter", "Radians", "Inch", "Degrees"},
    {"None", "Gram", "Gram", "Slug", "Slug"},
    {"None", "Seconds", "Seconds", "Seconds", "Seconds"},
    {"None", "Kelvin", "Kelvin", "Fahrenheit", "Fahrenheit"},
    {"None", "Ampere", "Ampere", "Ampere", "Ampere"},
    {"None", "Candela", "Candela", "Candela", "Candela"},
    {"None", "None", "None", "None", "None"},
};

static const char *hid_collection_type_name(uint32_t u)
{
    static const char *const names[] = {
        "Physical", "Application", "Logical", "Report",
        "Named Array", "Usage Switch", "Usage Modifier",
    };
    if (u < sizeof names / sizeof names[0])
        return names[u];
    if (u <= 0x7F)
        return "Reserved";
    if (u <= 0xFF)
        return "Vendor-defined";
    return "undefined";
}

static void hid_dump_main_flags(uint32_t u)
{
    printf("(");
    printf(u & 0x01 ? " Const" : " Data");
    printf(u & 0x02 ? " Variable" : " Array");
    printf(u & 0x04 ? " Relative" : " Absolute");
    // The higher flags are only listed for values of 8 and more taken as a
    // signed number, so a 4-byte item with its top bit set shows the first
    // three only.
    if (static_cast<int32_t>(u) >= 8) {
        static const char *const high[] = {
            " Wrap", " NonLinear", " NoPreferred", " NullState", " Volatile", " BufferedBytes",
        };
        for (int bit = 3; bit <= 8; bit++)
            if (u & (1u << bit))
                printf("%s", high[bit - 3]);
    }
    printf(" )");
}

static void hid_dump_unit(int32_t s, int nbytes)
{
    printf("UNIT ");
    unsigned sys = static_cast<uint32_t>(s) & 0xF;
    if (sys > 4) {
        printf(sys == 0xF ? "Vendor-defined" : "Reserved");
    } else {
        for (int k = 1; k <= 2 * nbytes - 1; k++) {
            unsigned n = (static_cast<uint32_t>(s) >> (4 * k)) & 0xF;
            if (n == 0)
                continue;
            // Each exponent is a 4-bit two's-complement nibble.
            int e = n < 8 ? static_cast<int>(n) : static_cast<int>(n) - 16;
            printf("[%s", hid_unit_names[k][sys]);
            if (e != 1)
                printf("^%d", e);
            printf("]");
        }
    }
    printf("(%d)\n", s);
}

// The tab and the indentation every item line starts with.  After more End
// Collection items than Collection items the counter goes below zero; such
// lines get no indentation at all.
static void hid_dump_line_start()
{
    putchar('\t');
    for (int i = 0; i < dump_indent; i++)
        putchar(' ');
}

void hid_dump_report_descriptor(const uint8_t *rdesc, int len)
{
    if (len <= 0)
        return;
    assert(rdesc != nullptr);

    // The last item may claim more data than the buffer holds; its missing
    // bytes read as 0, as in the parser's zero-filled copy.
    auto byte_at = [rdesc, len](long pos) -> uint32_t { return pos < len ? rdesc[pos] : 0; };

    long pos = 0;
    while (pos < len) {
        unsigned b = rdesc[pos];

        if (b == 0xFE) {
            // Long item: data length, tag, then the data.  None is defined,
            // so the line only says it is there and how big it is.
            unsigned size = byte_at(pos + 1);
            unsigned tag = byte_at(pos + 2);
            if (size == 3 || size > 4) {
                printf("illegal bSize\n");
                return;
            }
            hid_dump_line_start();
            printf("LONG ITEM (bTag=%u, bDataSize=%u)\n", tag, size);
            pos += 3 + size;
            continue;
        }

        int nbytes = (b & 3) == 3 ? 4 : static_cast<int>(b & 3);
        unsigned type = (b >> 2) & 3;
        unsigned tag = b >> 4;
        uint32_t u = 0;
        for (int i = 0; i < nbytes; i++)
            u |= byte_at(pos + 1 + i) << (8 * i);
        int32_t s;
        switch (nbytes) {
        case 1: s = static_cast<int8_t>(u); break;
        case 2: s = static_cast<int16_t>(u); break;
        case 4: s = static_cast<int32_t>(u); break;
        default: s = 0; break;
        }
        int d = static_cast<int>(u);  // u where the listing prints it with %d
        pos += 1 + nbytes;

        switch (type) {
        case 0:  // main
            switch (tag) {
            case 8:
            case 9:
            case 11:
                hid_dump_line_start();
                printf(tag == 8 ? "INPUT " : tag == 9 ? "OUTPUT " : "FEATURE ");
                hid_dump_main_flags(u);
                printf(" (%d)\n", d);
                break;
            case 10:
                hid_dump_line_start();
                printf("COLLECTION %s(%d)\n", hid_collection_type_name(u), d);
                dump_indent += 2;
                break;
            case 12:
                dump_indent -= 2;
                hid_dump_line_start();
                printf("END COLLECTION\n");
                break;
            default:
                printf("illegal Main Item (bTag=%u)\n", tag);
                return;
            }
            break;

        case 1:  // global
            if (tag >= 12) {
                printf("illegal Global Item (bTag=%u)\n", tag);
                return;
            }
            hid_dump_line_start();
            switch (tag) {
            case 0:
                printf("USAGE PAGE %s(%#x)\n", hid_usage_page_name(u), u);
                dump_usage_page = u;
                break;
            case 1: printf("LOGICAL MINIMUM %d\n", s); break;
            case 2: printf("LOGICAL MAXIMUM %d\n", s); break;
            case 3: printf("PHYSICAL MINIMUM %d\n", s); break;
            case 4: printf("PHYSICAL MAXIMUM %d\n", s); break;
            case 5: printf("UNIT EXPONENT %d\n", d); break;
            case 6: hid_dump_unit(s, nbytes); break;
            case 7: printf("REPORT SIZE %d\n", d); break;
            case 8: printf("REPORT ID %d\n", d); break;
            case 9: printf("REPORT COUNT %d\n", d); break;
            case 10: printf("PUSH\n"); break;
            case 11: printf("POP\n"); break;
            }
            break;

        case 2:  // local
            if (tag == 6) {
                printf("undefined local item: 0110");
                return;
            }
            if (tag >= 11) {
                printf("illegal Local Item (bTag=%u)\n", tag);
                return;
            }
            hid_dump_line_start();
            switch (tag) {
            case 0:
                printf("USAGE %s(%#x)[%s(%#x)]\n", hid_usage_name(dump_usage_page, u), u,
                       hid_usage_page_name(dump_usage_page), dump_usage_page);
                break;
            case 1: printf("USAGE MINIMUM %s(%d)\n", hid_usage_name(dump_usage_page, u), d); break;
            case 2: printf("USAGE MAXIMUM %s(%d)\n", hid_usage_name(dump_usage_page, u), d); break;
            case 3: printf("DESIGNATOR INDEX %d\n", d); break;
            case 4: printf("DESIGNATOR MINIMUM %d\n", d); break;
            case 5: printf("DESIGNATOR MAXIMUM %d\n", d); break;
            case 7: printf("STRING INDEX %d\n", d); break;
            case 8: printf("STRING MINIMUM %d\n", d); break;
            case 9: printf("STRING MAXIMUM %d\n", d); break;
            case 10: printf("DELIMITER %d\n", d); break;
            }
            break;

        default:  // reserved type: shown, and the walk goes on
            printf("illegal type (bType=%u)\n", type);
            break;
        }
    }
}
