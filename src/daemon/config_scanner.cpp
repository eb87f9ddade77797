#include "daemon/config_scanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/config_parser.h"

void *(*config_alloc_hook)(void *ptr, size_t size);

void *config_realloc(void *ptr, size_t size)
{
    if (config_alloc_hook)
        return config_alloc_hook(ptr, size);
    return realloc(ptr, size);
}

namespace {

enum { SCAN_CHUNK = 16384 };
// Both are negative, so they cannot collide with a byte, which peek returns as 0 to 255; loops can
// test for >= 0 and sort out the two cases afterwards.
enum { PEEK_EOF = -1, PEEK_FAIL = -2 };

const char MSG_READ[] = "input in flex scanner failed";
const char MSG_CREATE[] = "out of dynamic memory in yy_create_buffer()";
const char MSG_GROW[] = "out of dynamic memory in yy_get_next_buffer()";

struct keyword {
    const char *word;
    int tok;
};

const keyword keywords[] = {
    {"default", CT_DEFAULT},
    {"mouse_attach", CT_MOUSE_ATTACH},
    {"kbd_attach", CT_KBD_ATTACH},
    {"vhid_attach", CT_VHID_ATTACH},
    {"vhid_strip_id", CT_VHID_STRIP_ID},
    {"vhid_devname", CT_VHID_DEVNAME},
    {"vhid_cuse", CT_VHID_CUSE},
    {"cc_attach", CT_CC_ATTACH},
    {"cc_keymap", CT_CC_KEYMAP},
    {"hidaction", CT_HIDACTION},
    {"detach_kernel_driver", CT_DETACH_KERNEL_DRIVER},
    {"forced_attach", CT_FORCED_ATTACH},
};

// Digits are not included, so vhid0 scans as the name vhid followed by the decimal 0.
bool is_name_char(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '/';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

int fail(config_scanner *sc, const char *msg)
{
    sc->error = msg;
    return PEEK_FAIL;
}

// Reads more of the file behind what is buffered. The unconsumed text (the
// token being matched) moves to the front first; the buffer only grows when
// a single token fills it, so its size stays bounded by the longest token.
int fill(config_scanner *sc)
{
    if (sc->tok > 0) {
        // The regions may overlap, hence memmove. Text handed out for the previous token is
        // overwritten here, which is why it lasts only until the next call.
        memmove(sc->own, sc->own + sc->tok, sc->end - sc->tok);
        sc->end -= sc->tok;
        sc->tok = 0;
    }
    if (sc->end == sc->cap) {
        // Doubling a larger capacity would wrap around size_t.
        if (sc->cap > SIZE_MAX / 2)
            return fail(sc, MSG_GROW);
        size_t ncap = sc->cap * 2;
        auto *p = static_cast<unsigned char *>(config_realloc(sc->own, ncap));
        if (!p)
            return fail(sc, MSG_GROW);
        // The old block may be gone after the reallocation, so own and data have to change
        // together.
        sc->own = p;
        sc->data = p;
        sc->cap = ncap;
    }
    for (;;) {
        size_t n = fread(sc->own + sc->end, 1, sc->cap - sc->end, sc->in);
        if (n > 0) {
            sc->end += n;
            return 0;
        }
        if (!ferror(sc->in)) {
            sc->eof = true;
            return 0;
        }
        if (errno != EINTR)
            return fail(sc, MSG_READ);
        // The stream's error flag stays set until cleared; without clearerr, an end of file on the
        // retry would be taken for another error.
        errno = 0;
        clearerr(sc->in);
    }
}

// The byte k places after the start of the current token.
int peek(config_scanner *sc, size_t k)
{
    // A loop, because one fill may deliver fewer bytes than k needs. Since fill can move the text
    // and reset tok, the position is computed afresh each time.
    while (sc->tok + k >= sc->end) {
        if (sc->eof)
            return PEEK_EOF;
        if (fill(sc) < 0)
            return PEEK_FAIL;
    }
    return sc->data[sc->tok + k];
}

void echo_byte(config_scanner *sc)
{
    if (sc->echo)
        putc(sc->data[sc->tok], sc->echo);
    if (sc->stray)
        sc->stray(sc->data[sc->tok]);
    sc->tok++;
}

void count_line(void)
{
    // Added as unsigned, since overflow of a signed int would be undefined.
    config_line = static_cast<int>(static_cast<unsigned>(config_line) + 1);
}

// A double quote opens YES, NO or QSTRING only if another double quote
// follows with at least one byte between; returns the length of the token
// (both quotes included), 0 when the quote stands alone, or PEEK_FAIL.
long quoted_length(config_scanner *sc)
{
    size_t k = 1;
    for (;;) {
        int c = peek(sc, k);
        if (c == PEEK_FAIL)
            return PEEK_FAIL;
        if (c == PEEK_EOF)
            return 0;
        // An empty pair is no token: in ""yes" the first quote is echoed, and the second then
        // opens the quoted yes.
        if (c == '"')
            return k == 1 ? 0 : static_cast<long>(k + 1);
        k++;
    }
}

// Takes len from quoted_length, at least 3 with both quotes. The text points into the scan buffer
// and has no terminating null, so text_len must be used with it.
int quoted_token(config_scanner *sc, size_t len)
{
    const char *body = reinterpret_cast<const char *>(sc->data + sc->tok + 1);
    size_t n = len - 2;
    int tok = CT_QSTRING;
    if (n == 3 && strncasecmp(body, "yes", 3) == 0)
        tok = CT_YES;
    else if (n == 2 && strncasecmp(body, "no", 2) == 0)
        tok = CT_NO;
    sc->text = body;
    sc->text_len = n;
    sc->tok += len;
    return tok;
}

}  // namespace

const char *config_token_name(int tok)
{
    switch (tok) {
    case CT_EOF: return "end of file";
    case CT_ERROR: return "error";
    case CT_HEX: return "HEX";
    case CT_DEC: return "DEC";
    case CT_YES: return "YES";
    case CT_NO: return "NO";
    case CT_QSTRING: return "QSTRING";
    case CT_NAME: return "NAME";
    case CT_COLON: return "':'";
    case CT_LBRACE: return "'{'";
    case CT_RBRACE: return "'}'";
    case CT_STAR: return "'*'";
    case CT_EQUAL: return "'='";
    }
    for (const keyword &kw : keywords) {
        if (kw.tok == tok)
            return kw.word;
    }
    return "?";
}

int config_scanner_init_file(config_scanner *sc, FILE *in, FILE *echo)
{
    // Zeroing leaves own null, so config_scanner_free can also be called after a failed
    // allocation.
    memset(sc, 0, sizeof *sc);
    sc->in = in;
    sc->echo = echo;
    config_line = 1;
    sc->own = static_cast<unsigned char *>(config_realloc(nullptr, SCAN_CHUNK));
    if (!sc->own) {
        sc->error = MSG_CREATE;
        return -1;
    }
    sc->data = sc->own;
    sc->cap = SCAN_CHUNK;
    return 0;
}

// The bytes are not copied: they must outlive the scan and the text of its tokens. As own stays
// null, config_scanner_free leaves them to the caller.
void config_scanner_init_buffer(config_scanner *sc, const void *data, size_t len, FILE *echo)
{
    memset(sc, 0, sizeof *sc);
    sc->echo = echo;
    sc->data = static_cast<const unsigned char *>(data);
    sc->end = len;
    sc->eof = true;
    config_line = 1;
}

void config_scanner_free(config_scanner *sc)
{
    free(sc->own);
    sc->own = nullptr;
    sc->data = nullptr;
}

int config_scanner_next(config_scanner *sc)
{
    sc->num = 0;
    sc->text = nullptr;
    sc->text_len = 0;
    for (;;) {
        int c = peek(sc, 0);
        if (c == PEEK_FAIL)
            return CT_ERROR;
        if (c == PEEK_EOF)
            return CT_EOF;

        if (c == ' ' || c == '\t') {
            sc->tok++;
            continue;
        }
        if (c == '\n') {
            sc->tok++;
            count_line();
            continue;
        }
        if (c == '#') {
            // Consumed as it is read: a comment never needs to be kept whole.
            do {
                sc->tok++;
                // The loop stops at the newline without consuming it, so that the main loop counts
                // the line.
                c = peek(sc, 0);
            } while (c >= 0 && c != '\n');
            if (c == PEEK_FAIL)
                return CT_ERROR;
            continue;
        }
        if (c == '"') {
            long len = quoted_length(sc);
            if (len == PEEK_FAIL)
                return CT_ERROR;
            if (len == 0) {
                echo_byte(sc);
                continue;
            }
            return quoted_token(sc, static_cast<size_t>(len));
        }
        if (is_digit(c)) {
            int c1 = peek(sc, 1);
            int c2 = c1 == 'x' ? peek(sc, 2) : PEEK_EOF;
            if (c1 == PEEK_FAIL || c2 == PEEK_FAIL)
                return CT_ERROR;
            // Without a hex digit after the x, only the 0 is a number: 0xg gives the decimal 0 and
            // then the name xg.
            if (c == '0' && c1 == 'x' && config_hex_digit(c2) >= 0) {
                // Low 32 bits of the number, however many digits it has.
                size_t k = 2;
                uint32_t v = 0;
                int d;
                while ((d = peek(sc, k)) >= 0 && config_hex_digit(d) >= 0) {
                    // Higher digits are shifted out: 0x123456789 yields 0x23456789.
                    v = (v << 4) | static_cast<uint32_t>(config_hex_digit(d));
                    k++;
                }
                if (d == PEEK_FAIL)
                    return CT_ERROR;
                sc->num = v;
                sc->tok += k;
                return CT_HEX;
            }
            size_t k = 0;
            uint32_t v = 0;
            int d;
            while ((d = peek(sc, k)) >= 0 && is_digit(d)) {
                // Wraps modulo 2^32, so 4294967297 yields 1.
                v = v * 10u + static_cast<uint32_t>(d - '0');
                k++;
            }
            if (d == PEEK_FAIL)
                return CT_ERROR;
            sc->num = v;
            sc->tok += k;
            return CT_DEC;
        }
        if (is_name_char(c)) {
            size_t k = 1;
            int d;
            while ((d = peek(sc, k)) >= 0 && is_name_char(d))
                k++;
            if (d == PEEK_FAIL)
                return CT_ERROR;
            // Taken only after the last peek, as an earlier pointer could be left stale by a
            // refill.
            const char *word = reinterpret_cast<const char *>(sc->data + sc->tok);
            sc->tok += k;
            for (const keyword &kw : keywords) {
                // The length is compared too, so defaults is a name and not the keyword default
                // followed by an s.
                if (strlen(kw.word) == k && memcmp(kw.word, word, k) == 0)
                    return kw.tok;
            }
            sc->text = word;
            sc->text_len = k;
            return CT_NAME;
        }
        switch (c) {
        case ':': sc->tok++; return CT_COLON;
        case '{': sc->tok++; return CT_LBRACE;
        case '}': sc->tok++; return CT_RBRACE;
        case '*': sc->tok++; return CT_STAR;
        case '=': sc->tok++; return CT_EQUAL;
        }
        echo_byte(sc);
    }
}
