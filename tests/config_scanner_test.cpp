// Tokens of the configuration language: longest match, first-rule
// tie-breaks, unmatched bytes copied out, line counting; the same input
// scanned from memory and from a stream (across buffer refills).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/config_parser.h"
#include "daemon/config_scanner.h"

namespace {

// What one scan leaves behind. error stays empty unless the scanner returned CT_ERROR, so
// comparing it tells a scan that broke off from one that reached CT_EOF with the same tokens.
struct scan_result {
    std::vector<std::string> tokens;
    std::string echo;
    int line = 0;
    std::string error;
};

// Puts a token and its value into one string, so that the expected lists can be plain text: 0x1F
// gives "HEX(31)". It reads the value from the scanner itself, so it has to run before the next
// token is fetched.
std::string render(const config_scanner &sc, int tok)
{
    // The longest value, "(4294967295)", takes 12 characters and the closing zero.
    char num[32];
    switch (tok) {
    case CT_HEX:
    case CT_DEC:
        snprintf(num, sizeof num, "(%u)", sc.num);
        return std::string(config_token_name(tok)) + num;
    case CT_QSTRING:
    case CT_NAME:
        // The length bounds the copy, so it does not depend on a terminator after the token.
        return std::string(config_token_name(tok)) + "(" + std::string(sc.text, sc.text_len) + ")";
    }
    // Keywords, quoted yes and no, and punctuation carry no value; the name says it all.
    return config_token_name(tok);
}

// Collects tokens until the end or the first error. Neither CT_EOF nor CT_ERROR is put into the
// list, so empty input gives an empty one.
void scan_all(config_scanner *sc, scan_result *r)
{
    for (;;) {
        int tok = config_scanner_next(sc);
        if (tok == CT_EOF)
            break;
        if (tok == CT_ERROR) {
            r->error = sc->error;
            break;
        }
        r->tokens.push_back(render(*sc, tok));
    }
    // The line count lives outside the scanner object, so it is fetched here, before another scan
    // can change it.
    r->line = config_line;
}

// stream: read through a FILE* instead of scanning the bytes in place.
scan_result scan(const std::string &text, bool stream)
{
    scan_result r;
    char *out = nullptr;
    size_t outlen = 0;
    FILE *echo = open_memstream(&out, &outlen);
    config_scanner sc;
    FILE *in = nullptr;
    if (stream) {
        in = tmpfile();
        // Written by length, not as a C string, so that a NUL in a case reaches the scanner.
        fwrite(text.data(), 1, text.size(), in);
        // After the write the position is at the end; without this the scanner would see an empty
        // file.
        rewind(in);
        EXPECT_EQ(config_scanner_init_file(&sc, in, echo), 0);
    } else {
        config_scanner_init_buffer(&sc, text.data(), text.size(), echo);
    }
    scan_all(&sc, &r);
    // The scanner goes first, while the streams it was given are still open.
    config_scanner_free(&sc);
    if (in)
        fclose(in);
    // A memory stream sets its pointer and length on flush or close, so out and outlen are valid
    // from here on.
    fclose(echo);
    r.echo.assign(out, outlen);
    // The stream's buffer was allocated for the caller, who frees it once the bytes are copied.
    free(out);
    return r;
}

// input and echo are std::string because some bytes may be NUL. line is the count after the last
// token: 1 plus the line feeds outside strings.
struct token_case {
    const char *what;
    std::string input;
    std::vector<std::string> tokens;
    std::string echo;
    int line;
};

// A row's index is part of its test's name, so a row put in the middle renames those after it.
// Numbers wrap at 32 bits: 0x1234567890 leaves 0x34567890, which is 878082192, and 4294967297
// leaves 1. The row with a NUL gives its lengths (5 and 3), since a plain literal would end at the
// NUL.
const token_case token_cases[] = {
    // Keywords and names.
    {"keyword alone", "default", {"default"}, "", 1},
    {"keyword followed by letters is a name", "defaults", {"NAME(defaults)"}, "", 1},
    {"keywords are lower case only", "Default KBD_ATTACH", {"NAME(Default)", "NAME(KBD_ATTACH)"}, "", 1},
    {"keyword then digit", "mouse_attach2", {"mouse_attach", "DEC(2)"}, "", 1},
    {"keyword then slash is a longer name", "kbd_attach/x", {"NAME(kbd_attach/x)"}, "", 1},
    {"every keyword",
     "default mouse_attach kbd_attach vhid_attach vhid_strip_id vhid_devname cc_attach "
     "cc_keymap hidaction detach_kernel_driver forced_attach",
     {"default", "mouse_attach", "kbd_attach", "vhid_attach", "vhid_strip_id", "vhid_devname",
      "cc_attach", "cc_keymap", "hidaction", "detach_kernel_driver", "forced_attach"},
     "",
     1},
    {"names hold letters, underscore and slash", "Play/Pause _a_ AL_Contacts/Address_Book",
     {"NAME(Play/Pause)", "NAME(_a_)", "NAME(AL_Contacts/Address_Book)"}, "", 1},
    {"a hyphen splits a name", "Sub-channel", {"NAME(Sub)", "NAME(channel)"}, "-", 1},
    {"unquoted yes is a name", "yes no", {"NAME(yes)", "NAME(no)"}, "", 1},

    // Quoted yes and no against strings.
    {"quoted yes in any case", "\"yes\" \"YES\" \"yEs\"", {"YES", "YES", "YES"}, "", 1},
    {"quoted no in any case", "\"no\" \"NO\" \"nO\"", {"NO", "NO", "NO"}, "", 1},
    {"longer quoted text is a string", "\"yess\" \"noo\" \" yes\" \"ye\"",
     {"QSTRING(yess)", "QSTRING(noo)", "QSTRING( yes)", "QSTRING(ye)"}, "", 1},
    {"hash inside a string", "\"a # b\"", {"QSTRING(a # b)"}, "", 1},
    {"backslash is an ordinary character", "\"a\\\" b\"", {"QSTRING(a\\)", "NAME(b)"}, "\"", 1},
    {"line feed inside a string is not counted", "\"a\nb\"\nx", {"QSTRING(a\nb)", "NAME(x)"}, "", 2},
    {"two quotes in a row are no string", "\"\"", {}, "\"\"", 1},
    {"empty quotes then a string", "\"\"x\"", {"QSTRING(x)"}, "\"", 1},
    {"unterminated quote is copied out", "\"mypad\n}", {"NAME(mypad)", "'}'"}, "\"", 2},

    // Numbers.
    {"hex", "0x1F 0xabcDEF 0x0", {"HEX(31)", "HEX(11259375)", "HEX(0)"}, "", 1},
    {"hex keeps the low 32 bits", "0x1234567890", {"HEX(878082192)"}, "", 1},
    {"upper-case X is no hex prefix", "0X1F", {"DEC(0)", "NAME(X)", "DEC(1)", "NAME(F)"}, "", 1},
    {"0x without digits", "0x 0xg", {"DEC(0)", "NAME(x)", "DEC(0)", "NAME(xg)"}, "", 1},
    {"hex prefix only at the start", "00x1", {"DEC(0)", "NAME(x)", "DEC(1)"}, "", 1},
    {"decimal without octal", "010 0 123", {"DEC(10)", "DEC(0)", "DEC(123)"}, "", 1},
    {"decimal keeps the low 32 bits", "4294967297 4294967295", {"DEC(1)", "DEC(4294967295)"}, "", 1},
    {"minus is copied out", "-1", {"DEC(1)"}, "-", 1},
    {"hex digits after a decimal", "12ab", {"DEC(12)", "NAME(ab)"}, "", 1},

    // Punctuation, blanks, comments, other bytes.
    {"punctuation", ":{}*=", {"':'", "'{'", "'}'", "'*'", "'='"}, "", 1},
    {"blanks and line feeds", " \t\n\n x", {"NAME(x)"}, "", 3},
    {"comment to the end of the line", "a # b \"c\" {\nd", {"NAME(a)", "NAME(d)"}, "", 2},
    {"comment at the end of the file", "a #", {"NAME(a)"}, "", 1},
    {"other bytes are copied out", "a;b,c.d", {"NAME(a)", "NAME(b)", "NAME(c)", "NAME(d)"}, ";,.", 1},
    {"bytes above 127 and NUL", std::string("x\xc3\xa9\0y", 5), {"NAME(x)", "NAME(y)"},
     std::string("\xc3\xa9\0", 3), 1},
    {"carriage return line feed", "a\r\nb\r\n", {"NAME(a)", "NAME(b)"}, "\r\r", 3},
    {"empty input", "", {}, "", 1},
};

// The parameter is a row of token_cases and whether to read it through a stream.
class TokenTest : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TokenTest, Scans)
{
    const token_case &c = token_cases[std::get<0>(GetParam())];
    scan_result r = scan(c.input, std::get<1>(GetParam()));
    // The test's name holds just the row number; this adds its description to a failure.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, c.tokens);
    EXPECT_EQ(r.echo, c.echo);
    EXPECT_EQ(r.line, c.line);
}

// Each row runs twice, from memory and from a stream. The end of Range is exclusive, so the size
// of the table is the right bound.
INSTANTIATE_TEST_SUITE_P(Cases, TokenTest,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(token_cases))),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             // Test names may hold letters, digits and underscores, which rules
                             // out the descriptions; the index also keeps them unique, as in
                             // "case0_memory".
                             return "case" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_stream" : "_memory");
                         });

// Tokens longer than the stream's read buffer, and a lookahead for a
// closing quote that runs to the end of a long file.
TEST(ScannerStream, LongTokensSpanRefills)
{
    const std::string big(100000, 'a');
    std::string text = "\"" + big + "\" " + big + " " + std::string(50000, '7') + " #" + big + "\n";
    // The scanner has to reach the end of the input to learn that no quote closes this. It then
    // copies the one quote out and takes the 70000 letters as a name.
    text += "\"" + std::string(70000, 'b');  // never closed
    for (bool stream : {false, true}) {
        scan_result r = scan(text, stream);
        // Stops here on a wrong count, since the lines below index four tokens.
        ASSERT_EQ(r.tokens.size(), 4u) << stream;
        EXPECT_EQ(r.tokens[0], "QSTRING(" + big + ")");
        EXPECT_EQ(r.tokens[1], "NAME(" + big + ")");
        // The digits exceed 32 bits by far, so just the kind of token is compared.
        EXPECT_EQ(r.tokens[2].substr(0, 3), "DEC");
        EXPECT_EQ(r.tokens[3], "NAME(" + std::string(70000, 'b') + ")");
        EXPECT_EQ(r.echo, "\"");
        EXPECT_EQ(r.line, 2);
    }
}

TEST(ScannerFailure, ReadErrorEndsScanning)
{
    // Reading a directory fails with EISDIR after fopen succeeded.
    FILE *in = fopen("/", "r");
    ASSERT_NE(in, nullptr);
    config_scanner sc;
    // Opening the scanner succeeds; the failed read shows up with the first token.
    ASSERT_EQ(config_scanner_init_file(&sc, in, nullptr), 0);
    EXPECT_EQ(config_scanner_next(&sc), CT_ERROR);
    EXPECT_STREQ(sc.error, "input in flex scanner failed");
    config_scanner_free(&sc);
    fclose(in);
}

// Kept outside the hook because a plain function pointer cannot carry state.
size_t alloc_limit;

// Limits the size of a single request, not the sum of them. A refused request leaves the old block
// as it was, as realloc does.
void *limited_realloc(void *p, size_t n)
{
    return n > alloc_limit ? nullptr : realloc(p, n);
}

// Resets the hook on scope exit, also when a failed ASSERT leaves the test early, so the limit
// does not reach later tests.
struct alloc_guard {
    explicit alloc_guard(size_t limit)
    {
        alloc_limit = limit;
        config_alloc_hook = limited_realloc;
    }
    ~alloc_guard() { config_alloc_hook = nullptr; }
};

TEST(ScannerFailure, NoFirstBuffer)
{
    // With a limit of 0 even the first buffer is refused, so the failure comes from the init call
    // and not from a token.
    alloc_guard g(0);
    config_scanner sc;
    EXPECT_EQ(config_scanner_init_file(&sc, stdin, nullptr), -1);
    EXPECT_STREQ(sc.error, "out of dynamic memory in yy_create_buffer()");
    config_scanner_free(&sc);
}

TEST(ScannerFailure, TokenLargerThanMemory)
{
    FILE *in = tmpfile();
    std::string name(40000, 'n');
    fputs(("a " + name).c_str(), in);
    rewind(in);
    alloc_guard g(20000);  // the first buffer fits, a doubled one does not
    config_scanner sc;
    ASSERT_EQ(config_scanner_init_file(&sc, in, nullptr), 0);
    // The short name comes through first, which shows that scanning works under the limit; the
    // 40000-byte name then needs a larger buffer.
    EXPECT_EQ(config_scanner_next(&sc), CT_NAME);
    EXPECT_EQ(config_scanner_next(&sc), CT_ERROR);
    EXPECT_STREQ(sc.error, "out of dynamic memory in yy_get_next_buffer()");
    config_scanner_free(&sc);
    fclose(in);
}

}  // namespace
