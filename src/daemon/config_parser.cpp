// Parser of the configuration language: sections, settings, consumer key
// maps and HID actions into the records of config.h.
//
// Grammar (LALR(1), parsed here by recursive descent with one token of
// lookahead; every action runs as soon as its construct is complete, before
// the next token is read):
//
//   config   := section*
//   section  := "default" body | HEX ':' HEX [':' DEC] body
//   body     := '=' '{' setting+ '}'
//   setting  := switch '=' (YES | NO)
//             | "vhid_devname" '=' QSTRING
//             | "cc_keymap" '=' '{' (NAME '=' QSTRING)+ '}'
//             | "hidaction" '=' '{' (QSTRING (DEC | '*') DEC QSTRING)+ '}'
#include "daemon/config_parser.h"

#include <err.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/config.h"
#include "daemon/config_scanner.h"
#include "daemon/hidaction.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

// The build names the configured sysconfdir.
#ifndef KELMO_CONFIG_FILE
#define KELMO_CONFIG_FILE "/usr/local/etc/kelmo.conf"
#endif
const char *config_file = KELMO_CONFIG_FILE;
int config_line = 1;

namespace {

// Every record and string a parse builds is chained here, so that tests
// and fuzzers can release it; the daemon keeps it all until it exits.
struct alloc_block {
    alloc_block *next;
    alignas(alignof(max_align_t)) unsigned char data[1];
};
alloc_block *parse_blocks;

// Settings are written here as they are read; the end of a section moves
// them into the section's record.
device_config working;

// Where the sections go: the start-up configuration, or a set read again.
device_config_list_t *target_devices = &device_config_list;
device_config *target_default = &default_config;

void clear_working(void)
{
    memset(&working, 0, sizeof working);
    working.actions_tail = &working.actions;
}

void *parse_calloc(size_t size)
{
    size_t head = offsetof(alloc_block, data);
    if (size > SIZE_MAX - head) {
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    auto *b = static_cast<alloc_block *>(config_realloc(nullptr, head + size));
    if (!b) {
        if (!errno)
            errno = ENOMEM;
        return nullptr;
    }
    memset(b->data, 0, size);
    b->next = parse_blocks;
    parse_blocks = b;
    return b->data;
}

char *parse_strdup(const char *text, size_t len)
{
    if (len == SIZE_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *s = static_cast<char *>(parse_calloc(len + 1));
    if (s)
        memcpy(s, text, len);
    return s;
}

struct parser {
    config_scanner sc;
    int tok;  // the lookahead
    config_result res;
};

bool stop(parser *p, int kind, int status, const char *msg)
{
    p->res.kind = kind;
    p->res.status = status;
    p->res.line = config_line;
    snprintf(p->res.message, sizeof p->res.message, "%s", msg);
    return false;
}

// The token at which parsing stopped, for the line after a syntax error.
void describe_token(const parser *p, char *buf, size_t size)
{
    const int tok = p->tok;
    const char *name = config_token_name(tok);
    if (tok == CT_HEX)
        snprintf(buf, size, "%s 0x%x", name, p->sc.num);
    else if (tok == CT_DEC)
        snprintf(buf, size, "%s %u", name, p->sc.num);
    else if ((tok == CT_NAME || tok == CT_QSTRING) && p->sc.text) {
        // Long strings (commands) are cut; the line number says where.
        const int n = p->sc.text_len > 60 ? 60 : static_cast<int>(p->sc.text_len);
        snprintf(buf, size, "%s \"%.*s%s\"", name, n, p->sc.text, p->sc.text_len > 60 ? "..." : "");
    } else
        snprintf(buf, size, "%s", name);
    // A quoted string may hold line feeds; the message stays one line.
    for (char *c = buf; *c; c++)
        if (static_cast<unsigned char>(*c) < ' ')
            *c = ' ';
}

bool syntax_error(parser *p)
{
    char msg[sizeof p->res.message];
    snprintf(msg, sizeof msg, "Syntax error in config file %s, line %d", config_file, config_line);
    describe_token(p, p->res.token, sizeof p->res.token);
    return stop(p, CONFIG_SYNTAX_ERROR, 1, msg);
}

bool no_memory(parser *p)
{
    int e = errno;
    stop(p, CONFIG_NO_MEMORY, 1, "calloc");
    p->res.errnum = e;
    return false;
}

bool advance(parser *p)
{
    p->tok = config_scanner_next(&p->sc);
    if (p->tok == CT_ERROR) {
        int e = errno;
        stop(p, CONFIG_SCANNER_FAILURE, 2, p->sc.error);
        p->res.errnum = e;
        return false;
    }
    return true;
}

// The lookahead must be tok; the caller advances past it when done with its value.
bool expect(parser *p, int tok)
{
    return p->tok == tok || syntax_error(p);
}

bool expect_advance(parser *p, int tok)
{
    return expect(p, tok) && advance(p);
}

int32_t *switch_field(int tok)
{
    switch (tok) {
    case CT_MOUSE_ATTACH: return &working.mouse_attach;
    case CT_KBD_ATTACH: return &working.kbd_attach;
    case CT_VHID_ATTACH: return &working.vhid_attach;
    case CT_VHID_STRIP_ID: return &working.vhid_strip_id;
    case CT_VHID_CUSE: return &working.vhid_cuse;
    case CT_CC_ATTACH: return &working.cc_attach;
    case CT_DETACH_KERNEL_DRIVER: return &working.detach_kernel_driver;
    case CT_FORCED_ATTACH: return &working.forced_attach;
    }
    return nullptr;
}

// Consumer usage id named by a key-map entry, or -1 when the entry is
// dropped. Reserved names a few hundred ids and so none of them. Names
// longer than any in the table, or with characters the scanner splits on
// (+10, Sub-channel), simply never match.
int keymap_usage_id(const char *name, size_t len)
{
    if (len == 8 && strncasecmp(name, "Reserved", 8) == 0)
        return -1;
    int n = cc_usage_names_count < CC_KEYMAP_SIZE ? cc_usage_names_count : CC_KEYMAP_SIZE;
    for (int id = 0; id < n; id++) {
        const char *s = cc_usage_names[id];
        if (strlen(s) == len && strncasecmp(s, name, len) == 0)
            return id;
    }
    return -1;
}

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The key code of a key-map entry, read as strtoul reads base 16 (leading
// white space, a sign, an optional 0x, digits up to the first other
// character, 0 without digits). Only 0 to 127 are key codes; anything
// else, a negative number included, drops the entry.
bool keymap_code(const char *s, size_t n, unsigned *code)
{
    size_t i = 0;
    while (i < n && is_space(static_cast<unsigned char>(s[i])))
        i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    if (i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        config_hex_digit(static_cast<unsigned char>(s[i + 2])) >= 0)
        i += 2;
    unsigned v = 0;
    for (; i < n; i++) {
        int d = config_hex_digit(static_cast<unsigned char>(s[i]));
        if (d < 0)
            break;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 127)
            return false;
    }
    if (neg && v != 0)
        return false;
    *code = v;
    return true;
}

// cc_keymap '=' '{' (NAME '=' QSTRING)+ '}', the lookahead at cc_keymap.
bool parse_keymap(parser *p)
{
    if (!advance(p) || !expect_advance(p, CT_EQUAL) || !expect_advance(p, CT_LBRACE))
        return false;
    do {
        if (!expect(p, CT_NAME))
            return false;
        // The name's text lives only until the next token is read.
        int id = keymap_usage_id(p->sc.text, p->sc.text_len);
        if (!advance(p) || !expect_advance(p, CT_EQUAL) || !expect(p, CT_QSTRING))
            return false;
        unsigned code;
        if (id >= 0 && keymap_code(p->sc.text, p->sc.text_len, &code))
            working.cc_keymap[id] = static_cast<uint8_t>(code);
        if (!advance(p))
            return false;
    } while (p->tok != CT_RBRACE);
    working.cc_keymap_set = 1;
    return advance(p);
}

// hidaction '=' '{' (QSTRING (DEC | '*') DEC QSTRING)+ '}', the lookahead
// at hidaction.
bool parse_actions(parser *p)
{
    if (!advance(p) || !expect_advance(p, CT_EQUAL) || !expect_advance(p, CT_LBRACE))
        return false;
    do {
        if (!expect(p, CT_QSTRING))
            return false;
        char *usage = parse_strdup(p->sc.text, p->sc.text_len);
        if (!usage)
            return no_memory(p);
        if (!advance(p))
            return false;
        int32_t value = 0;
        int32_t any = 0;
        if (p->tok == CT_DEC)
            value = static_cast<int32_t>(p->sc.num);
        else if (p->tok == CT_STAR)
            any = 1;
        else
            return syntax_error(p);
        if (!advance(p) || !expect(p, CT_DEC))
            return false;
        int32_t debounce = static_cast<int32_t>(p->sc.num);
        if (!advance(p) || !expect(p, CT_QSTRING))
            return false;
        char *command = parse_strdup(p->sc.text, p->sc.text_len);
        if (!command)
            return no_memory(p);
        auto *a = static_cast<hidaction *>(parse_calloc(sizeof(hidaction)));
        if (!a)
            return no_memory(p);
        a->usage = usage;
        a->value = value;
        a->any = any;
        a->debounce = debounce;
        a->command = command;
        *working.actions_tail = a;
        working.actions_tail = &a->next;
        if (!advance(p))
            return false;
    } while (p->tok != CT_RBRACE);
    return advance(p);
}

bool parse_setting(parser *p)
{
    if (int32_t *field = switch_field(p->tok)) {
        if (!advance(p) || !expect_advance(p, CT_EQUAL))
            return false;
        if (p->tok == CT_YES)
            *field = 1;
        else if (p->tok == CT_NO)
            *field = -1;
        else
            return syntax_error(p);
        return advance(p);
    }
    switch (p->tok) {
    case CT_VHID_DEVNAME: {
        if (!advance(p) || !expect_advance(p, CT_EQUAL) || !expect(p, CT_QSTRING))
            return false;
        // A name given earlier in the section is dropped.
        char *name = parse_strdup(p->sc.text, p->sc.text_len);
        if (!name)
            return no_memory(p);
        working.vhid_devname = name;
        return advance(p);
    }
    case CT_CC_KEYMAP:
        return parse_keymap(p);
    case CT_HIDACTION:
        return parse_actions(p);
    }
    return syntax_error(p);
}

// '=' '{' setting+ '}', leaving the lookahead at the closing brace so that
// the section's action runs before anything after it is read.
bool parse_body(parser *p)
{
    if (!expect_advance(p, CT_EQUAL) || !expect_advance(p, CT_LBRACE))
        return false;
    do {
        if (!parse_setting(p))
            return false;
    } while (p->tok != CT_RBRACE);
    return true;
}

// Moves the working record into rec, whose hidaction tail must point into
// rec itself when the list is empty.
void take_working(device_config *rec)
{
    *rec = working;
    rec->actions_tail = rec->actions ? working.actions_tail : &rec->actions;
    rec->next = nullptr;
    clear_working();
}

bool end_device_section(parser *p)
{
    auto *dc = static_cast<device_config *>(parse_calloc(sizeof(device_config)));
    if (!dc)
        return no_memory(p);
    take_working(dc);
    *target_devices->tail = dc;
    target_devices->tail = &dc->next;
    return true;
}

bool end_default_section(parser *p)
{
    // The first default section set interface to -1; that is the mark.
    if (target_default->interface == -1)
        return stop(p, CONFIG_MULTIPLE_DEFAULT, 1, "multiple default section in config file");
    working.vendor = -1;
    working.product = -1;
    working.interface = -1;
    take_working(target_default);
    return true;
}

bool parse_section(parser *p)
{
    if (p->tok == CT_DEFAULT) {
        if (!advance(p) || !parse_body(p) || !end_default_section(p))
            return false;
        return advance(p);
    }
    if (!expect(p, CT_HEX))
        return false;
    int32_t vendor = static_cast<int32_t>(p->sc.num);
    if (!advance(p) || !expect_advance(p, CT_COLON) || !expect(p, CT_HEX))
        return false;
    int32_t product = static_cast<int32_t>(p->sc.num);
    if (!advance(p))
        return false;
    int32_t iface = -1;
    if (p->tok == CT_COLON) {
        if (!advance(p) || !expect(p, CT_DEC))
            return false;
        iface = static_cast<int32_t>(p->sc.num);
        if (!advance(p))
            return false;
    }
    working.vendor = vendor;
    working.product = product;
    working.interface = iface;
    if (!parse_body(p) || !end_device_section(p))
        return false;
    return advance(p);
}

config_result run_parser(parser *p)
{
    memset(&p->res, 0, sizeof p->res);
    clear_working();
    if (advance(p)) {
        while (p->tok != CT_EOF) {
            if (!parse_section(p))
                break;
        }
    }
    if (p->res.kind == CONFIG_OK)
        p->res.line = config_line;
    config_scanner_free(&p->sc);
    return p->res;
}

// At start-up a missing file is only worth a warning with -v; on a reload
// the file was there before, so its absence is an error.
FILE *open_config(bool reloading)
{
    FILE *fp = fopen(config_file, "r");
    if (!fp) {
        int e = errno;
        if (reloading)
            syslog(LOG_ERR, "open %s failed: %s", config_file, strerror(e));
        else if (verbose)
            syslog(LOG_WARNING, "open %s failed: %s", config_file, strerror(e));
        errno = e;
    }
    return fp;
}

}  // namespace

void config_report(const config_result &r, bool starting)
{
    switch (r.kind) {
    case CONFIG_OK:
        break;
    case CONFIG_SYNTAX_ERROR:
        syslog(LOG_ERR, "Syntax error in config file %s, line %d\n", config_file, r.line);
        syslog(LOG_ERR, "parsing stopped at %s", r.token);
        if (starting)
            syslog(LOG_ERR, "Aborting...");
        break;
    case CONFIG_NO_MEMORY:
        errno = r.errnum;
        warn("%s", r.message);
        break;
    case CONFIG_SCANNER_FAILURE:
        fflush(stdout);
        fprintf(stderr, "%s\n", r.message);
        warnx("config file %s: %s", config_file, strerror(r.errnum));
        break;
    default:
        warnx("%s", r.message);
        break;
    }
}

config_result config_parse_file(FILE *in, FILE *echo)
{
    parser p;
    memset(&p, 0, sizeof p);
    if (config_scanner_init_file(&p.sc, in, echo) < 0) {
        stop(&p, CONFIG_SCANNER_FAILURE, 2, p.sc.error);
        return p.res;
    }
    return run_parser(&p);
}

config_result config_parse_buffer(const void *data, size_t len, FILE *echo)
{
    parser p;
    memset(&p, 0, sizeof p);
    config_scanner_init_buffer(&p.sc, data, len, echo);
    return run_parser(&p);
}

void config_reset_for_tests(void)
{
    while (alloc_block *b = parse_blocks) {
        parse_blocks = b->next;
        free(b);
    }
    config_init();
    memset(&default_config, 0, sizeof default_config);
    memset(&option_config, 0, sizeof option_config);
    clear_working();
    config_line = 1;
}

int config_load(void)
{
    FILE *fp = open_config(false);
    if (!fp)
        return -1;
    config_result r = config_parse_file(fp, stdout);
    fclose(fp);
    if (r.kind == CONFIG_OK)
        return 0;
    config_report(r, true);
    return r.status;
}

int config_read(void)
{
    int r = config_load();
    if (r > 0)
        exit(r);
    return r;
}

config_set *config_read_set(void)
{
    FILE *fp = open_config(true);
    if (!fp)
        return nullptr;
    auto *set = static_cast<config_set *>(parse_calloc(sizeof(config_set)));
    if (!set) {
        fclose(fp);
        syslog(LOG_ERR, "calloc failed: %m");
        return nullptr;
    }
    set->devices.tail = &set->devices.head;
    set->defaults.actions_tail = &set->defaults.actions;
    target_devices = &set->devices;
    target_default = &set->defaults;
    config_result r = config_parse_file(fp, stdout);
    target_devices = &device_config_list;
    target_default = &default_config;
    fclose(fp);
    if (r.kind != CONFIG_OK) {
        config_report(r, false);
        return nullptr;
    }
    return set;
}
