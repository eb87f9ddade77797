// Scanner of the configuration language: turns the bytes of a configuration
// file into tokens for the parser (config_parser.cpp).
//
// Matching: at each point the longest text that some token matches wins;
// on equal lengths the token listed earlier in config_token wins (so the
// word default is the keyword, a quoted yes is CT_YES and not a string).
// Bytes that no token matches are copied to the echo stream and skipped.
#ifndef KELMO_CONFIG_SCANNER_H
#define KELMO_CONFIG_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum config_token {
    CT_EOF = 0,
    CT_ERROR,  // read or memory failure; config_scanner::error says which
    // Keywords, lower case only.
    CT_DEFAULT,
    CT_MOUSE_ATTACH,
    CT_KBD_ATTACH,
    CT_VHID_ATTACH,
    CT_VHID_STRIP_ID,
    CT_VHID_DEVNAME,
    CT_VHID_CUSE,
    CT_CC_ATTACH,
    CT_CC_KEYMAP,
    CT_HIDACTION,
    CT_DETACH_KERNEL_DRIVER,
    CT_FORCED_ATTACH,
    CT_HEX,      // "0x" and hex digits: num
    CT_DEC,      // decimal digits: num
    CT_YES,      // "yes" in any case, quoted
    CT_NO,       // "no" in any case, quoted
    CT_QSTRING,  // quoted text without the quotes: text, text_len
    CT_NAME,     // letters, underscore, slash: text, text_len
    CT_COLON,
    CT_LBRACE,
    CT_RBRACE,
    CT_STAR,
    CT_EQUAL,
};

// Printable name of a token, for messages and tests.
const char *config_token_name(int tok);

// Every allocation of the scanner and the parser goes through this; tests
// point it at a failing allocator to reach the out-of-memory paths. Null
// means realloc; what it returns is released with free.
extern void *(*config_alloc_hook)(void *ptr, size_t size);
void *config_realloc(void *ptr, size_t size);

struct config_scanner {
    FILE *in;     // null when scanning a memory buffer
    FILE *echo;   // where unmatched bytes go; null discards them
    const unsigned char *data;
    unsigned char *own;  // the buffer of file input (data points into it)
    size_t cap;
    size_t tok;   // start of the next token within data
    size_t end;   // bytes of data read so far
    bool eof;
    const char *error;  // message of a CT_ERROR
    // Value of the last token; text stays valid until the next call.
    uint32_t num;
    const char *text;
    size_t text_len;
    // Called with each byte copied to echo (and skipped), on its line
    // (config_line); null: none. Set after init.
    void (*stray)(int c);
};

// The value of a hex digit in either case, or -1 for any other character;
// the scanner's hex numbers and the parser's key codes read digits alike.
inline int config_hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Both reset config_line to 1. init_file returns -1 (and sets error) when
// the first buffer cannot be allocated.
int config_scanner_init_file(config_scanner *sc, FILE *in, FILE *echo);
void config_scanner_init_buffer(config_scanner *sc, const void *data, size_t len, FILE *echo);
int config_scanner_next(config_scanner *sc);
void config_scanner_free(config_scanner *sc);

#endif
