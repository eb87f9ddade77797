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
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <strings.h>

#include "drivers/config.h"
#include "daemon/config_scanner.h"
#include "daemon/hidaction.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

// The build names the configured sysconfdir.
#ifndef KELMO_CONFIG_FILE
#define KELMO_CONFIG_FILE "/usr/local/etc/kelmo.conf"
#endif
const char config_file_default[] = KELMO_CONFIG_FILE;
const char *config_file = config_file_default;
int config_line = 1;
int config_warnings;

// Every record and string a parse builds is chained here, so that tests
// and fuzzers can release it; the daemon keeps the start-up configuration
// until it exits. A set read again has a chain of its own.
struct config_block {
    config_block *next;
    alignas(alignof(max_align_t)) unsigned char data[1];
};

namespace {

config_block *parse_blocks;
config_block **block_target = &parse_blocks;
std::atomic<int> sets_alive;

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
    size_t head = offsetof(config_block, data);
    if (size > SIZE_MAX - head) {
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    auto *b = static_cast<config_block *>(config_realloc(nullptr, head + size));
    if (!b) {
        if (!errno)
            errno = ENOMEM;
        return nullptr;
    }
    memset(b->data, 0, size);
    b->next = *block_target;
    *block_target = b;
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

// A file of many thousand lines of mistakes (or a fuzzer's input) is
// not worth as many log lines: past this many only the count goes on.
enum { CONFIG_WARNINGS_SHOWN = 100 };

bool warnings_shown(void)
{
    return config_warnings < CONFIG_WARNINGS_SHOWN;
}

// "FILE:LINE: message" at warning level.
__attribute__((format(printf, 2, 3))) void warn_at(int line, const char *fmt, ...)
{
    if (!warnings_shown()) {
        if (config_warnings++ == CONFIG_WARNINGS_SHOWN)
            syslog(LOG_WARNING, "%s: more warnings are not shown", config_file);
        return;
    }
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    syslog(LOG_WARNING, "%s:%d: %s", config_file, line, msg);
    config_warnings++;
}

// How much of a token's text a warning shows: at most max bytes, up to
// the first control character (a quoted string may span lines).
int shown_len(const char *text, size_t len, size_t max)
{
    size_t n = 0;
    while (n < len && n < max && static_cast<unsigned char>(text[n]) >= ' ')
        n++;
    return static_cast<int>(n);
}

// ", did you mean A, B or C?" for the names close to text, or nothing.
void suggestion(const char *text, char *buf, size_t size, const char *const *names = nullptr, int count = 0)
{
    std::string close[3];
    const int n = warnings_shown() ? hid_usage_suggest(text, close, 3, names, count) : 0;
    buf[0] = '\0';
    size_t len = 0;
    for (int k = 0; k < n && len < size; k++) {
        const char *sep = k == 0 ? "; did you mean " : k == n - 1 ? " or " : ", ";
        len += static_cast<size_t>(snprintf(buf + len, size - len, "%s\"%s\"", sep, close[k].c_str()));
    }
    if (n && len < size)
        snprintf(buf + len, size - len, "?");
}

// Bytes the scanner copies to standard output: one warning per line (a
// carriage return, as in a file with CR LF line ends, once per file).
int stray_line;
bool stray_cr;

void on_stray(int c)
{
    if (c == '\r') {
        if (!stray_cr)
            warn_at(config_line, "carriage return ignored (and copied to standard output): "
                                 "the file has CR LF line ends");
        stray_cr = true;
        return;
    }
    if (stray_line == config_line)
        return;
    stray_line = config_line;
    if (c == '"')
        warn_at(config_line, "'\"' without a closing one (or two in a row) is no part of the language: "
                             "ignored, and copied to standard output");
    else if (c > ' ' && c < 127)
        warn_at(config_line, "'%c' is no part of the language (entries need no separators): "
                             "ignored, and copied to standard output", c);
    else
        warn_at(config_line, "byte 0x%02x is no part of the language: ignored, and copied to standard output",
                static_cast<unsigned>(c & 0xFF));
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
        char name[128];
        snprintf(name, sizeof name, "%.*s", p->sc.text_len > 100 ? 100 : static_cast<int>(p->sc.text_len),
                 p->sc.text);
        const int line = config_line;
        if (!advance(p) || !expect_advance(p, CT_EQUAL) || !expect(p, CT_QSTRING))
            return false;
        unsigned code;
        if (id >= 0 && keymap_code(p->sc.text, p->sc.text_len, &code)) {
            working.cc_keymap[id] = static_cast<uint8_t>(code);
        } else if (id >= 0) {
            warn_at(line, "cc_keymap: %s = \"%.*s\": a key code is 0 to 7f; entry dropped", name,
                    shown_len(p->sc.text, p->sc.text_len, 40), p->sc.text);
        } else if (strcasecmp(name, "Reserved") == 0) {
            warn_at(line, "cc_keymap: Reserved names no single usage; entry dropped");
        } else {
            char close[400];
            const int n = cc_usage_names_count < CC_KEYMAP_SIZE ? cc_usage_names_count : CC_KEYMAP_SIZE;
            suggestion(name, close, sizeof close, cc_usage_names, n);
            warn_at(line, "cc_keymap: no consumer usage is named %s, entry dropped%s", name, close);
        }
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
        if (!hid_usage_text_known(usage)) {
            char close[600];
            suggestion(usage, close, sizeof close);
            warn_at(config_line, "hidaction: no usage is named \"%.*s\", so the action binds nothing%s",
                    shown_len(p->sc.text, p->sc.text_len, 100), usage, close);
        }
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

// The first section of the parse for each vendor, product and interface
// (-1: every interface), with its line: what hides a later section.
std::map<std::tuple<int32_t, int32_t, int32_t>, int> first_sections;

// A section that an earlier one hides from every interface it names: the
// lookup takes the first section that matches.
void warn_if_shadowed(void)
{
    const auto key = [](int32_t iface) { return std::make_tuple(working.vendor, working.product, iface); };
    int line = 0;
    int32_t by = -1;
    for (int32_t iface : {int32_t(-1), working.interface}) {
        auto it = first_sections.find(key(iface));
        if (it != first_sections.end() && (!line || it->second < line)) {
            line = it->second;
            by = iface;
        }
    }
    first_sections.emplace(key(working.interface), working.line);
    if (!line)
        return;
    char iface[16] = "";
    if (working.interface >= 0)
        snprintf(iface, sizeof iface, ":%d", working.interface);
    warn_at(working.line, "section 0x%04x:0x%04x%s is never read: the section at %s:%d serves the same %s first "
            "(merge the two)", static_cast<unsigned>(working.vendor), static_cast<unsigned>(working.product), iface,
            config_file, line, by == -1 ? "device" : "interface");
}

bool end_device_section(parser *p)
{
    warn_if_shadowed();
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
    const int line = config_line;
    if (p->tok == CT_DEFAULT) {
        working.line = line;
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
    working.line = line;
    if (!parse_body(p) || !end_device_section(p))
        return false;
    return advance(p);
}

config_result run_parser(parser *p)
{
    memset(&p->res, 0, sizeof p->res);
    clear_working();
    config_warnings = 0;
    first_sections.clear();
    stray_line = 0;
    stray_cr = false;
    p->sc.stray = on_stray;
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

// What a file whose name says nothing of its kind turns out to be.
const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a fifo";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The null device is the one file besides regular ones taken as a
// configuration: an empty one, read without a read.
bool is_null_device(const struct stat &st)
{
    struct stat null;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           null.st_rdev == st.st_rdev;
}

struct file_text {
    char *data;  // malloc'd, null for an empty file
    size_t len;
};

// Reads the whole configuration file into ft. Only a regular file is read,
// as its descriptor shows it (open cannot block on a fifo nor take a
// terminal), and no more than CONFIG_FILE_MAX bytes of it, so that neither
// a path to a fifo or a device nor a huge file can hold up the reader.
// 0 = read; -1 = there is no such file (errno ENOENT), not reported at
// start-up but with -v and as an error on a reload, as the file was there
// before; -2 = any other failure, reported with the reason; -3 = a read
// error, reported as the scanner's.
int read_config_text(bool reloading, file_text *ft)
{
    ft->data = nullptr;
    ft->len = 0;
    int fd = open(config_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT && !reloading) {
            if (verbose)
                syslog(LOG_WARNING, "open %s failed: %s", config_file, strerror(e));
            errno = e;
            return -1;
        }
        syslog(LOG_ERR, "open %s failed: %s", config_file, strerror(e));
        errno = e;
        return e == ENOENT ? -1 : -2;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        syslog(LOG_ERR, "config file %s: %m", config_file);
        close(fd);
        return -2;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        if (is_null_device(st))
            return 0;
        syslog(LOG_ERR, "config file %s is %s, not a regular file: not read", config_file, file_kind(st.st_mode));
        return -2;
    }
    const char *too_large = nullptr;
    size_t cap = st.st_size > CONFIG_FILE_MAX ? 0 : static_cast<size_t>(st.st_size) + 1;
    if (!cap)
        too_large = "is larger";
    else if (!(ft->data = static_cast<char *>(malloc(cap))))
        syslog(LOG_ERR, "config file %s: %m", config_file);
    // The file may grow while it is read; the bound holds for what is read.
    while (ft->data) {
        if (ft->len == cap) {
            size_t ncap = cap * 2 > CONFIG_FILE_MAX + 1 ? CONFIG_FILE_MAX + 1 : cap * 2;
            char *p = ncap > cap ? static_cast<char *>(realloc(ft->data, ncap)) : nullptr;
            if (!p) {
                if (ncap > cap)
                    syslog(LOG_ERR, "config file %s: %m", config_file);
                else
                    too_large = "has grown larger";
                break;
            }
            ft->data = p;
            cap = ncap;
        }
        ssize_t n = read(fd, ft->data + ft->len, cap - ft->len);
        if (n > 0) {
            ft->len += static_cast<size_t>(n);
        } else if (n == 0) {
            close(fd);
            return 0;
        } else if (errno != EINTR) {
            // As the scanner reports a failed read.
            int e = errno;
            fflush(stdout);
            fputs("input in flex scanner failed\n", stderr);
            warnx("config file %s: %s", config_file, strerror(e));
            close(fd);
            free(ft->data);
            ft->data = nullptr;
            return -3;
        }
    }
    if (too_large)
        syslog(LOG_ERR, "config file %s %s than %d bytes: not read", config_file, too_large,
               static_cast<int>(CONFIG_FILE_MAX));
    close(fd);
    free(ft->data);
    ft->data = nullptr;
    return -2;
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
    while (config_block *b = parse_blocks) {
        parse_blocks = b->next;
        free(b);
    }
    config_init();
    memset(&default_config, 0, sizeof default_config);
    memset(&option_config, 0, sizeof option_config);
    clear_working();
    config_line = 1;
}

void config_resolve_path(void)
{
    if (!config_file || config_file[0] == '/' || !config_file[0])
        return;
    char *cwd = getcwd(nullptr, 0);
    char *path = nullptr;
    if (!cwd || asprintf(&path, "%s/%s", cwd, config_file) < 0) {
        syslog(LOG_WARNING, "cannot make %s an absolute path: %m", config_file);
        free(cwd);
        return;
    }
    free(cwd);
    config_file = path;
}

int config_load(void)
{
    file_text ft;
    int rc = read_config_text(false, &ft);
    if (rc < 0)
        return rc == -1 ? -1 : rc == -2 ? 1 : 2;
    config_result r = config_parse_buffer(ft.data, ft.len, stdout);
    free(ft.data);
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
    file_text ft;
    if (read_config_text(true, &ft) < 0)
        return nullptr;
    auto *set = static_cast<config_set *>(calloc(1, sizeof(config_set)));
    if (!set) {
        free(ft.data);
        syslog(LOG_ERR, "calloc failed: %m");
        return nullptr;
    }
    sets_alive++;
    set->devices.tail = &set->devices.head;
    set->defaults.actions_tail = &set->defaults.actions;
    target_devices = &set->devices;
    target_default = &set->defaults;
    block_target = &set->blocks;
    config_result r = config_parse_buffer(ft.data, ft.len, stdout);
    target_devices = &device_config_list;
    target_default = &default_config;
    block_target = &parse_blocks;
    free(ft.data);
    if (r.kind != CONFIG_OK) {
        config_report(r, false);
        config_free_set(set);
        return nullptr;
    }
    return set;
}

void config_free_set(config_set *set)
{
    if (!set)
        return;
    while (config_block *b = set->blocks) {
        set->blocks = b->next;
        free(b);
    }
    free(set);
    sets_alive--;
}

int config_sets_alive(void)
{
    return sets_alive.load();
}
