// The configuration grammar and its actions: sections into records,
// switches, names, key maps, actions, the errors with their lines and exit
// statuses, and the sample configuration shipped with the daemon.
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "daemon/config_scanner.h"
#include "daemon/hidaction.h"
#include "paths.h"
#include "hid/trace.h"

namespace {

// These are subscripts into cc_keymap, which is indexed by Consumer usage number: a key given for
// Volume_Increment is found at element 0xE9, that is 233.
const int VOLUME_INCREMENT = 0xE9;
const int VOLUME_DECREMENT = 0xEA;
const int PLAY_PAUSE = 0xCD;

// The parser works through globals: sections land in default_config and device_config_list, while
// config_file, verbose and config_alloc_hook steer it. The fixture therefore resets or restores
// these around each test, or one test's sections and settings would show up in the next. Tests
// feed text to parse(), or write a file and go through config_read(), then inspect the globals
// with sections(), actions() and expect_tail_ok().
class ConfigParser : public testing::Test {
protected:
    void SetUp() override
    {
        // Sections are appended to a global list, so the counts the tests assert hold only if it
        // starts empty.
        config_reset_for_tests();
        saved_file_ = config_file;
        verbose = 0;
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT has left the test body early, so clean-up
        // placed here cannot be skipped. The allocation hook must be cleared here, since SetUp
        // does not touch it and a test that installs fail_small would starve the next one.
        config_reset_for_tests();
        config_alloc_hook = nullptr;
        // Several tests point config_file at the characters of a local string, which is gone by
        // now; the old pointer has to be back before anything reads the name again.
        config_file = saved_file_;
        verbose = 0;
    }

    // Parses text from memory with its length passed explicitly; bytes that belong to no token go
    // to a memory stream and are handed back through echo, or dropped when echo is null. Callers
    // pass temporaries and read message and token afterwards, so the result must not point into
    // text.
    config_result parse(const std::string &text, std::string *echo = nullptr)
    {
        char *out = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&out, &len);
        config_result r = config_parse_buffer(text.data(), text.size(), mem);
        // open_memstream brings out and len up to date only on a flush or close, so the stream
        // must be closed before either is read.
        fclose(mem);
        if (echo)
            echo->assign(out, len);
        // The stream's buffer is malloc'ed and belongs to the caller even when nothing was
        // written.
        free(out);
        return r;
    }

    // A file of the given text in a fresh temporary directory.
    std::string write_file(const std::string &text)
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal. The pointer it returns refers to this array, hence the copy
        // into path before the function ends.
        char tmpl[] = "/tmp/kelmo-conf-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        std::string path = std::string(dir) + "/kelmo.conf";
        FILE *f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // Remembered for the destructor, which deletes the file and its directory.
        files_.push_back(path);
        return path;
    }

    // Removal waits for the destructor so that files last through the test body and TearDown. A
    // death test's child that ends in exit() does not run it, and so cannot delete the file its
    // parent still needs.
    ~ConfigParser() override
    {
        for (const std::string &p : files_) {
            unlink(p.c_str());
            // rmdir takes only an empty directory, so the file goes first. Cutting at the last
            // slash turns /tmp/kelmo-conf-abc123/kelmo.conf into /tmp/kelmo-conf-abc123.
            rmdir(p.substr(0, p.rfind('/')).c_str());
        }
    }

    // Returns the device sections in list order, which the tests rely on being file order. The
    // default section is kept apart in default_config and does not appear here. The pointers are
    // borrowed from the list.
    std::vector<device_config *> sections()
    {
        std::vector<device_config *> v;
        for (device_config *dc = device_config_list.head; dc; dc = dc->next)
            v.push_back(dc);
        return v;
    }

    static std::vector<hidaction *> actions(const device_config &dc)
    {
        std::vector<hidaction *> v;
        for (hidaction *a = dc.actions; a; a = a->next)
            v.push_back(a);
        return v;
    }

    // The tail link of a list must be the last record's next link, or the
    // head when empty, and belong to the record itself.
    static void expect_tail_ok(const device_config &dc)
    {
        // Addresses are compared, not contents. A section copied from a working record with a
        // plain structure copy would pass every value check while its tail still pointed into the
        // working record, and the next append would go astray. The walk starts at this record's
        // own head link to catch that.
        hidaction *const *t = &dc.actions;
        while (*t)
            t = &(*t)->next;
        EXPECT_EQ(dc.actions_tail, t);
    }

    const char *saved_file_ = nullptr;
    std::vector<std::string> files_;
};

// Syntax errors, each with the line reported.
struct error_case {
    // Doubles as the test's name once punctuation is replaced, so it must stay unique after that
    // replacement.
    const char *what;
    const char *text;
    // Counted from 1, as in the message.
    int line;
    const char *token;  // where parsing stopped, as the second message names it
};

const error_case error_cases[] = {
    {"empty default section", "default = {\n}\n", 2, "'}'"},
    {"empty device section", "\n0x1:0x2 = {\n\n}", 4, "'}'"},
    {"empty key map", "default = {\n  cc_keymap = {\n  }\n}\n", 3, "'}'"},
    {"empty action block", "default = { hidaction = { } }", 1, "'}'"},
    {"unquoted yes", "default = {\n  kbd_attach = yes\n}\n", 2, "NAME \"yes\""},
    {"unquoted no", "default = {\n  kbd_attach =\n  no\n}\n", 3, "NAME \"no\""},
    {"switch given a string", "default = { kbd_attach = \"on\" }", 1, "QSTRING \"on\""},
    {"switch keyword with a capital", "default = {\n\n  Kbd_attach = \"yes\"\n}\n", 3, "NAME \"Kbd_attach\""},
    {"quoted yes as a device name", "0x1:0x2 = {\n  vhid_devname = \"yes\"\n}\n", 2, "YES"},
    {"quoted no as a command", "default = { hidaction = {\n \"Button:Button1\" 1 0 \"No\"\n} }", 2, "NO"},
    {"hyphenated key name", "default = {\n cc_keymap = {\n  Sub-channel = \"1\"\n }\n}\n", 3, "NAME \"channel\""},
    {"keyword as a key name", "default = { cc_keymap = { default = \"1\" } }", 1, "default"},
    {"upper-case X in a device id", "0X1234:0x1 = { kbd_attach = \"yes\" }", 1, "DEC 0"},
    {"decimal vendor id", "1234:0x1 = { kbd_attach = \"yes\" }", 1, "DEC 1234"},
    {"hexadecimal interface number", "0x1:0x2:0x3 = { kbd_attach = \"yes\" }", 1, "HEX 0x3"},
    {"device id without product", "0x1 = { kbd_attach = \"yes\" }", 1, "'='"},
    {"section without =", "default {\n kbd_attach = \"yes\" }", 1, "'{'"},
    {"end of file inside a section", "default = {\n  kbd_attach = \"yes\"\n", 3, "end of file"},
    {"end of file inside a key map", "default = { cc_keymap = { Mute = \"1\"\n", 2, "end of file"},
    {"stray closing brace", "default = { kbd_attach = \"yes\" }\n}\n", 2, "'}'"},
    {"name at top level", "\n\nfoo", 3, "NAME \"foo\""},
    {"settings outside a section", "kbd_attach = \"yes\"", 1, "kbd_attach"},
    {"default inside a section", "0x1:0x2 = {\n default = {\n", 2, "default"},
    {"action without debounce", "default = { hidaction = { \"X\" 1 \"cmd\" } }", 1, "QSTRING \"cmd\""},
    {"action value as a string", "default = { hidaction = { \"X\" \"1\" 0 \"cmd\" } }", 1, "QSTRING \"1\""},
    {"action debounce as *", "default = { hidaction = { \"X\" 1 * \"cmd\" } }", 1, "'*'"},
    {"action value in hexadecimal", "default = { hidaction = { \"X\" 0x1 0 \"cmd\" } }", 1, "HEX 0x1"},
    // The line feed inside the quoted name is not counted: the error on
    // line 4 is reported on line 3.
    {"line after a multi-line string", "0x1:0x2 = {\n vhid_devname = \"a\nb\"\n bogus\n}\n", 3, "NAME \"bogus\""},
    {"unterminated device name", "0x1:0x2 = {\n  vhid_devname = \"mypad\n}\n", 2, "NAME \"mypad\""},
    {"string with a line feed where a switch value goes", "default = { kbd_attach = \"a\nb\" }", 1,
     "QSTRING \"a b\""},
};

// Found by googletest through argument-dependent lookup; without it a failure would print the
// structure's raw bytes, which are mostly pointers.
void PrintTo(const error_case &c, std::ostream *os)
{
    *os << c.what;
}

class SyntaxError : public ConfigParser, public testing::WithParamInterface<error_case> {};

TEST_P(SyntaxError, ReportsLine)
{
    // Only the name matters: parse() reads from memory, and the parser quotes config_file in its
    // message.
    config_file = "/etc/test.conf";
    config_result r = parse(GetParam().text);
    EXPECT_EQ(r.kind, CONFIG_SYNTAX_ERROR);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, GetParam().line);
    char msg[128];
    // The fixed text is 49 characters long, so any int fits in the buffer.
    snprintf(msg, sizeof msg, "Syntax error in config file /etc/test.conf, line %d", GetParam().line);
    EXPECT_STREQ(r.message, msg);
    EXPECT_STREQ(r.token, GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(Grammar, SyntaxError, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<error_case> &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "unquoted yes" becomes unquoted_yes. The cast keeps isalnum defined
                             // for characters that are negative as plain char.
                             std::string n;
                             for (const char *p = info.param.what; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST_F(ConfigParser, EmptyAndCommentOnlyFilesYieldNoSections)
{
    // The last text ends in a bare # with no line feed, so a comment must also be allowed to end
    // at end of file.
    for (const char *text : {"", "  \t\n\n", "# nothing\n   # here\n#"}) {
        config_result r = parse(text);
        EXPECT_EQ(r.kind, CONFIG_OK) << text;
        EXPECT_EQ(device_config_list.head, nullptr);
        // A default section that was read sets interface to -1, so 0 here shows that none was.
        EXPECT_EQ(default_config.interface, 0);
    }
}

// Each switch keyword sets its own field; quoted yes and no in any case.
struct switch_case {
    const char *keyword;
    // A pointer to member lets one loop check the field that should change and all those that
    // should not.
    int32_t device_config::*field;
};

const switch_case switch_cases[] = {
    {"mouse_attach", &device_config::mouse_attach},
    {"kbd_attach", &device_config::kbd_attach},
    {"vhid_attach", &device_config::vhid_attach},
    {"vhid_strip_id", &device_config::vhid_strip_id},
    {"cc_attach", &device_config::cc_attach},
    {"detach_kernel_driver", &device_config::detach_kernel_driver},
    {"forced_attach", &device_config::forced_attach},
};

TEST_F(ConfigParser, EachSwitchSetsItsField)
{
    for (const switch_case &c : switch_cases) {
        // SetUp runs once for the whole test, so without this the second keyword would find four
        // sections instead of two.
        config_reset_for_tests();
        std::string text = std::string("0x1:0x2 = { ") + c.keyword + " = \"YeS\" }\n" +
                           "0x1:0x3 = { " + c.keyword + " = \"nO\" }\n";
        ASSERT_EQ(parse(text).kind, CONFIG_OK) << c.keyword;
        std::vector<device_config *> s = sections();
        ASSERT_EQ(s.size(), 2u);
        for (const switch_case &other : switch_cases) {
            // Switches have three states: 1 for yes, -1 for no, 0 for not mentioned. For
            // kbd_attach, want is 1 on its own field, giving 1 and -1 in the two sections, and 0
            // on every other field, giving 0 in both.
            int want = other.field == c.field;
            EXPECT_EQ(s[0]->*other.field, want) << c.keyword << " / " << other.keyword;
            EXPECT_EQ(s[1]->*other.field, -want) << c.keyword << " / " << other.keyword;
        }
    }
}

TEST_F(ConfigParser, LaterSettingInSectionWins)
{
    ASSERT_EQ(parse("default = {\n kbd_attach = \"yes\"\n vhid_devname = \"one\"\n"
                    " kbd_attach = \"no\"\n vhid_devname = \"two\"\n}\n")
                  .kind,
              CONFIG_OK);
    // A repeated no must overwrite with -1 and not fall back to 0, which would read as never set.
    EXPECT_EQ(default_config.kbd_attach, -1);
    EXPECT_STREQ(default_config.vhid_devname, "two");
}

TEST_F(ConfigParser, DeviceIds)
{
    ASSERT_EQ(parse("0x1234:0xABCD = { kbd_attach = \"yes\" }\n"
                    "0x00ff:0x1:2 = { kbd_attach = \"yes\" }\n"
                    "0x1:0x2:010 = { kbd_attach = \"yes\" }\n"
                    "0xffffffff:0x0:0 = { kbd_attach = \"yes\" }\n")
                  .kind,
              CONFIG_OK);
    std::vector<device_config *> s = sections();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0]->vendor, 0x1234);
    EXPECT_EQ(s[0]->product, 0xabcd);
    // No interface in the id is stored as -1, which keeps it distinct from the explicit interface
    // 0 of the last section.
    EXPECT_EQ(s[0]->interface, -1);
    EXPECT_EQ(s[1]->vendor, 0xff);
    EXPECT_EQ(s[1]->product, 1);
    EXPECT_EQ(s[1]->interface, 2);
    EXPECT_EQ(s[2]->interface, 10);  // decimal, not octal
    // All 32 bits set come out as -1 in the signed field: the value is neither rejected nor
    // clamped.
    EXPECT_EQ(s[3]->vendor, -1);
    EXPECT_EQ(s[3]->interface, 0);
    // The working record is cleared between sections.
    EXPECT_EQ(s[1]->vhid_devname, nullptr);
    EXPECT_EQ(default_config.interface, 0);
}

TEST_F(ConfigParser, SectionsDoNotShareSettings)
{
    ASSERT_EQ(parse("0x1:0x2 = {\n mouse_attach = \"yes\"\n cc_keymap = { Mute = \"5\" }\n"
                    " hidaction = { \"Button:Button1\" 1 0 \"a\" }\n}\n"
                    "default = { kbd_attach = \"yes\" }\n"
                    "0x1:0x3 = { vhid_attach = \"yes\" }\n")
                  .kind,
              CONFIG_OK);
    std::vector<device_config *> s = sections();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->mouse_attach, 1);
    EXPECT_EQ(s[0]->cc_keymap_set, 1);
    EXPECT_EQ(actions(*s[0]).size(), 1u);
    // The default section follows one that set a switch, a key and an action; any of these showing
    // up here would mean the working record had carried over.
    EXPECT_EQ(default_config.mouse_attach, 0);
    EXPECT_EQ(default_config.kbd_attach, 1);
    EXPECT_EQ(default_config.cc_keymap_set, 0);
    EXPECT_EQ(default_config.actions, nullptr);
    // A default section has no id, and all three parts are stored as -1.
    EXPECT_EQ(default_config.vendor, -1);
    EXPECT_EQ(default_config.product, -1);
    EXPECT_EQ(default_config.interface, -1);
    EXPECT_EQ(s[1]->kbd_attach, 0);
    EXPECT_EQ(s[1]->vhid_attach, 1);
    EXPECT_EQ(s[1]->actions, nullptr);
    // Covers both shapes: the first section's tail sits in its one action, while the second's must
    // be the address of its own empty head.
    for (device_config *dc : s)
        expect_tail_ok(*dc);
    expect_tail_ok(default_config);
}

// Key-map values: what a quoted text stores for Volume_Increment, or -1
// when the entry is dropped (the earlier value 0x11 stays).
struct keymap_case {
    const char *text;
    // A stored 0 and a dropped entry differ: 0 overwrites the earlier value, -1 leaves it alone.
    int stored;
};

// Values are read as hexadecimal with or without a prefix, and trailing junk ends the number. The
// range is 0 to 0x7f, so "80", which is 128, is dropped. "100000010" would become 0x10 if cut to
// 32 bits before the range check, so the check has to see the full value. Leading zeros of any
// length do no harm.
const keymap_case keymap_cases[] = {
    {"0x30", 0x30},
    {"2e", 0x2e},
    {"7F", 127},
    {"0x7f", 127},
    {"0X1f", 0x1f},
    {"80", -1},
    {"0x80", -1},
    {"ff", -1},
    {"zz", 0},   // no digits: 0, no key
    {"0x", 0},
    {" \t12", 0x12},
    {"12zz", 0x12},
    {"+5", 5},
    {"-0", 0},
    {"-1", -1},  // not a key code
    {"100000010", -1},
    {"0000000000000000000000000000000000000000007f", 127},
};

void PrintTo(const keymap_case &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class KeymapValue : public ConfigParser, public testing::WithParamInterface<keymap_case> {};

TEST_P(KeymapValue, Stores)
{
    // The same usage is set twice in one block. The first value, 0x11, makes a dropped second
    // entry visible; from an empty map, dropped and stored as 0 would look alike.
    std::string text = std::string("default = { cc_keymap = {\n Volume_Increment = \"11\"\n"
                                   " Volume_Increment = \"") +
                       GetParam().text + "\"\n} }\n";
    ASSERT_EQ(parse(text).kind, CONFIG_OK);
    int want = GetParam().stored < 0 ? 0x11 : GetParam().stored;
    EXPECT_EQ(default_config.cc_keymap[VOLUME_INCREMENT], want);
    // The flag is set even if the tested entry was dropped.
    EXPECT_EQ(default_config.cc_keymap_set, 1);
}

INSTANTIATE_TEST_SUITE_P(Values, KeymapValue, testing::ValuesIn(keymap_cases));

TEST_F(ConfigParser, KeymapNames)
{
    // Names that match no usage are skipped without an error, so the parse still succeeds and the
    // values 2 and 3 are stored nowhere.
    ASSERT_EQ(parse("0x1:0x2 = {\n cc_keymap = {\n"
                    "  volume_INCREMENT = \"1\"\n"  // any case
                    "  Reserved = \"2\"\n"          // names no usage
                    "  No_Such_Usage = \"3\"\n"
                    "  Unassigned = \"4\"\n"        // usage 0
                    "  Play/Pause = \"5\"\n"
                    " }\n"
                    " cc_keymap = { Volume_Decrement = \"6\" Play/Pause = \"7\" }\n"
                    "}\n")
                  .kind,
              CONFIG_OK);
    device_config *dc = device_config_list.head;
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->cc_keymap_set, 1);
    // Collecting every used element, not just the expected ones, also catches a key stored under a
    // wrong usage. The loop climbs, so the result is in ascending order.
    std::vector<int> set;
    for (int i = 0; i < CC_KEYMAP_SIZE; i++) {
        if (dc->cc_keymap[i])
            set.push_back(i);
    }
    EXPECT_EQ(set, (std::vector<int>{0, PLAY_PAUSE, VOLUME_INCREMENT, VOLUME_DECREMENT}));
    EXPECT_EQ(dc->cc_keymap[0], 4);
    EXPECT_EQ(dc->cc_keymap[VOLUME_INCREMENT], 1);
    EXPECT_EQ(dc->cc_keymap[VOLUME_DECREMENT], 6);
    EXPECT_EQ(dc->cc_keymap[PLAY_PAUSE], 7);  // the later block overwrites
}

TEST_F(ConfigParser, KeymapOfIgnoredEntriesIsStillSet)
{
    // One entry names no usage and the other, 0x99 or 153, is out of range, so nothing is stored.
    // The flag still records that the section had a key map, which an all-zero map alone could not
    // tell.
    ASSERT_EQ(parse("default = { cc_keymap = { Reserved = \"1\" Volume_Increment = \"99\" } }").kind,
              CONFIG_OK);
    EXPECT_EQ(default_config.cc_keymap_set, 1);
    for (int i = 0; i < CC_KEYMAP_SIZE; i++)
        EXPECT_EQ(default_config.cc_keymap[i], 0) << i;
}

TEST_F(ConfigParser, ActionEntries)
{
    std::string echo;
    ASSERT_EQ(parse("0x1:0x2 = {\n hidaction = {\n"
                    "  \"Button:Button1\" 1 1 \"echo $V\"\n"
                    "  \"Generic Desktop:X\" -1 0 \"x\"\n"    // the minus is copied out
                    "  \"Generic Desktop:Wheel\" * 3 \"w\"\n"
                    " }\n"
                    " kbd_attach = \"yes\"\n"
                    " hidaction = { \"Consumer:Mute\" 0 4294967295 \"multi\nline\" }\n"
                    "}\n",
                    &echo)
                  .kind,
              CONFIG_OK);
    // The minus sign is no token: it goes to the echo stream and the number is read as plain 1,
    // which is why a[1] below has value 1.
    EXPECT_EQ(echo, "-");
    ASSERT_NE(device_config_list.head, nullptr);
    std::vector<hidaction *> a = actions(*device_config_list.head);
    // Three entries from the first block and one from the second: a later hidaction block appends,
    // even with another setting in between, unlike a repeated switch, which replaces.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_STREQ(a[0]->usage, "Button:Button1");
    EXPECT_EQ(a[0]->value, 1);
    EXPECT_EQ(a[0]->any, 0);
    EXPECT_EQ(a[0]->debounce, 1);
    EXPECT_STREQ(a[0]->command, "echo $V");
    EXPECT_EQ(a[1]->value, 1);
    EXPECT_EQ(a[1]->any, 0);
    // With * the value is stored as 0, so any has to be consulted first to tell it from an action
    // on value 0.
    EXPECT_EQ(a[2]->value, 0);
    EXPECT_EQ(a[2]->any, 1);
    EXPECT_EQ(a[2]->debounce, 3);
    EXPECT_STREQ(a[3]->usage, "Consumer:Mute");
    // 4294967295 is 0xffffffff, all 32 bits set, and reads back as -1 in the signed field.
    EXPECT_EQ(a[3]->debounce, -1);  // too large for 32 bits
    EXPECT_STREQ(a[3]->command, "multi\nline");
    expect_tail_ok(*device_config_list.head);
}

TEST_F(ConfigParser, SecondDefaultSectionIsReadThenRefused)
{
    // Reported at the closing brace of the second section: what follows is
    // never read.
    config_result r = parse("default = { kbd_attach = \"yes\" }\n"
                            "0x1:0x2 = { mouse_attach = \"yes\" }\n"
                            "default = {\n kbd_attach = \"no\"\n}\n"
                            "garbage { {\n");
    EXPECT_EQ(r.kind, CONFIG_MULTIPLE_DEFAULT);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, 5);
    EXPECT_STREQ(r.message, "multiple default section in config file");
    // The first default section stays in force, and the device section read before the refusal
    // stays in the list.
    EXPECT_EQ(default_config.kbd_attach, 1);
    EXPECT_NE(device_config_list.head, nullptr);

    // The second section is read to its end first: an error inside it is
    // a syntax error.
    config_reset_for_tests();
    r = parse("default = { kbd_attach = \"yes\" }\ndefault = {\n kbd_attach = yes\n}\n");
    EXPECT_EQ(r.kind, CONFIG_SYNTAX_ERROR);
    EXPECT_EQ(r.line, 3);
}

TEST_F(ConfigParser, SampleConfiguration)
{
    std::string path = kt::source_dir() + "/kelmo.conf.sample";
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr) << path;
    char *out = nullptr;
    size_t outlen = 0;
    FILE *echo = open_memstream(&out, &outlen);
    config_result r = config_parse_file(in, echo);
    // config_parse_file leaves its input open, so closing it is up to the caller.
    fclose(in);
    fclose(echo);
    std::string echoed(out, outlen);
    free(out);
    ASSERT_EQ(r.kind, CONFIG_OK) << r.message;
    // An empty echo means that every byte of the sample was taken up by a token, blank or comment;
    // a stray character would parse and yet show here.
    EXPECT_EQ(echoed, "");

    EXPECT_EQ(default_config.vendor, -1);
    EXPECT_EQ(default_config.product, -1);
    EXPECT_EQ(default_config.interface, -1);
    EXPECT_EQ(default_config.kbd_attach, 1);
    EXPECT_EQ(default_config.mouse_attach, 1);
    EXPECT_EQ(default_config.detach_kernel_driver, 1);
    // 0 means the sample's default section does not mention this switch, as opposed to -1 for an
    // explicit no.
    EXPECT_EQ(default_config.cc_attach, 0);
    EXPECT_EQ(default_config.cc_keymap_set, 0);
    std::vector<hidaction *> da = actions(default_config);
    ASSERT_EQ(da.size(), 1u);
    EXPECT_STREQ(da[0]->usage, "Consumer:Mute");
    EXPECT_EQ(da[0]->value, 1);
    EXPECT_EQ(da[0]->any, 0);
    EXPECT_EQ(da[0]->debounce, 0);
    EXPECT_STREQ(da[0]->command, "/usr/local/bin/mute-toggle $H");

    std::vector<device_config *> s = sections();
    ASSERT_EQ(s.size(), 2u);
    const device_config &one = *s[0];
    EXPECT_EQ(one.vendor, 0x1234);
    EXPECT_EQ(one.product, 0xabcd);
    EXPECT_EQ(one.interface, 1);
    EXPECT_EQ(one.mouse_attach, -1);
    EXPECT_EQ(one.cc_attach, 1);
    EXPECT_EQ(one.kbd_attach, 0);
    EXPECT_EQ(one.cc_keymap_set, 1);
    // The count guards the rest of the map; the three checks that follow would miss an extra key.
    int keys = 0;
    for (int i = 0; i < CC_KEYMAP_SIZE; i++)
        keys += one.cc_keymap[i] != 0;
    EXPECT_EQ(keys, 3);
    EXPECT_EQ(one.cc_keymap[VOLUME_INCREMENT], 0x5a);
    EXPECT_EQ(one.cc_keymap[VOLUME_DECREMENT], 0x5f);
    EXPECT_EQ(one.cc_keymap[PLAY_PAUSE], 0x62);
    std::vector<hidaction *> a = actions(one);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_STREQ(a[0]->usage, "Consumer:Volume Increment");
    EXPECT_EQ(a[0]->any, 1);
    EXPECT_EQ(a[0]->value, 0);
    EXPECT_EQ(a[0]->debounce, 1);
    EXPECT_STREQ(a[0]->command, "/usr/local/bin/volume up $V");
    EXPECT_STREQ(a[1]->usage, "Generic Desktop:Wheel");
    EXPECT_EQ(a[1]->any, 1);
    EXPECT_EQ(a[1]->debounce, 4);
    EXPECT_STREQ(a[1]->command, "/usr/local/bin/wheel $N $V");

    const device_config &all = *s[1];
    EXPECT_EQ(all.vendor, 0x1234);
    EXPECT_EQ(all.product, 0xabcd);
    // Stored because this section's id names no interface; the lookups at the end find it for
    // interfaces 0 and 2.
    EXPECT_EQ(all.interface, -1);
    EXPECT_EQ(all.vhid_attach, 1);
    EXPECT_STREQ(all.vhid_devname, "mypad");
    EXPECT_EQ(all.vhid_strip_id, -1);
    EXPECT_EQ(all.forced_attach, 1);
    EXPECT_EQ(all.mouse_attach, 0);
    EXPECT_EQ(all.cc_keymap_set, 0);
    EXPECT_EQ(all.actions, nullptr);

    // The first section serves interface 1, the second every other one.
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 1), s[0]);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 0), s[1]);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 2), s[1]);
}

TEST_F(ConfigParser, ReadsFileAndCopiesStrayBytesToStandardOutput)
{
    config_file = nullptr;
    // Each of the three lines ends in CR LF. The carriage return is neither blank nor token to the
    // scanner, so it is copied out and the settings still parse.
    std::string path = write_file("default = {\r\n  kbd_attach = \"yes\"\r\n}\r\n");
    config_file = path.c_str();
    // Capture has to begin before config_read(), which sends stray bytes to the real standard
    // output instead of a stream the test supplies.
    testing::internal::CaptureStdout();
    int rc = config_read();
    // Capture works on the file descriptor, so anything left in the stdio buffer has to be pushed
    // out first.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\r\r\r");
    EXPECT_EQ(default_config.kbd_attach, 1);
}

TEST_F(ConfigParser, MissingFileIsNotAnError)
{
    config_file = "/nonexistent/kelmo.conf";
    // -1 reports the missing file to the caller; other failures end the process inside
    // config_read(), as the death tests show.
    EXPECT_EQ(config_read(), -1);
    EXPECT_EQ(device_config_list.head, nullptr);
}

TEST_F(ConfigParser, MissingFileWarnsOnlyWhenVerbose)
{
    config_file = "/nonexistent/kelmo.conf";
    // The block runs in a child process, so openlog and verbose do not affect the parent.
    // LOG_PERROR copies log messages to standard error, where the pattern is matched. Status 3
    // tells a wrong return value from an exit made by config_read() itself.
    EXPECT_EXIT(
        {
            openlog("kelmo", LOG_PERROR, LOG_USER);
            verbose = 1;
            exit(config_read() == -1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "open /nonexistent/kelmo.conf failed: No such file or directory");
    // The word quiet is printed so there is something to match: the anchors demand that it be the
    // whole of standard error, so any warning fails the test.
    EXPECT_EXIT(
        {
            openlog("kelmo", LOG_PERROR, LOG_USER);
            verbose = 0;
            if (config_read() == -1)
                fprintf(stderr, "quiet");
            exit(0);
        },
        testing::ExitedWithCode(0), "^quiet$");
}

using ConfigReadDeathTest = ConfigParser;

// The alias gives these tests a suite name ending in DeathTest, which googletest runs ahead of
// other suites, while keeping the same fixture.
TEST_F(ConfigReadDeathTest, SyntaxErrorIsLoggedAndExitsWithOne)
{
    std::string path = write_file("default = {\n kbd_attach = \"yes\"\n\n}\n}\n");
    config_file = path.c_str();
    // The three messages must appear in this order; (.|\n)* skips whatever the log puts between
    // them, such as the prefix of the next line. config_read() must not return here, as a
    // statement that runs to its end fails the check.
    EXPECT_EXIT(
        {
            openlog("kelmo", LOG_PERROR, LOG_USER);
            config_read();
        },
        testing::ExitedWithCode(1),
        "Syntax error in config file " + path + ", line 5\n(.|\n)*parsing stopped at '}'\n(.|\n)*Aborting\\.\\.\\.");
}

TEST_F(ConfigReadDeathTest, MultipleDefaultExitsWithOne)
{
    std::string path = write_file("default = { kbd_attach = \"yes\" }\ndefault = { kbd_attach = \"no\" }\n");
    config_file = path.c_str();
    // No openlog here: the message reaches standard error directly as program name, colon, text.
    // The anchors make it the only output, with no system error text added.
    EXPECT_EXIT(config_read(), testing::ExitedWithCode(1),
                "^[^:\n]+: multiple default section in config file\n$");
}

// Only a missing file is no error; one that is there but cannot be read
// ends the daemon with the reason.
TEST_F(ConfigReadDeathTest, FileThatIsNotRegularExitsWithOne)
{
    // The root directory always exists, so this cannot pass as a missing file, which would return
    // -1 instead of exiting.
    config_file = "/";
    EXPECT_EXIT(
        {
            openlog("kelmo", LOG_PERROR, LOG_USER);
            config_read();
        },
        testing::ExitedWithCode(1), "config file / is a directory, not a regular file: not read\n$");
}

// The scanner's buffers (16384 bytes and more) are allocated, the
// parser's records and strings are not.
void *fail_small(void *p, size_t n)
{
    // A request of exactly 16384 bytes still succeeds. A null p makes realloc act as malloc, and a
    // refusal leaves the old block untouched, as callers of realloc expect.
    return n < 16384 ? nullptr : realloc(p, n);
}

TEST_F(ConfigParser, SectionRecordOutOfMemory)
{
    config_alloc_hook = fail_small;
    config_result r = parse("0x1:0x2 = { kbd_attach = \"yes\" }");
    EXPECT_EQ(r.kind, CONFIG_NO_MEMORY);
    EXPECT_EQ(r.status, 1);
    // The error number travels beside the message, which names only the call that failed;
    // config_read() joins the two, as the next test shows.
    EXPECT_EQ(r.errnum, ENOMEM);
    EXPECT_STREQ(r.message, "calloc");
    // A section whose record could not be allocated must leave no half-built entry in the list.
    EXPECT_EQ(device_config_list.head, nullptr);
}

TEST_F(ConfigReadDeathTest, OutOfMemoryExitsInErrForm)
{
    std::string path = write_file("default = { hidaction = { \"a\" 1 0 \"b\" } }");
    config_file = path.c_str();
    // The hook is installed inside the child, so the parent's allocations stay normal. Unlike the
    // duplicate default section, this failure ends with the system's text for ENOMEM.
    EXPECT_EXIT(
        {
            config_alloc_hook = fail_small;
            config_read();
        },
        testing::ExitedWithCode(1), "^[^:\n]+: calloc: Cannot allocate memory\n$");
}

}  // namespace
