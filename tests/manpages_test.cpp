// The manual pages: clean under mandoc's linter, every option and every
// keyword of the configuration language documented, and the configuration
// examples of kelmo.conf(5) accepted by the parser as they are printed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "paths.h"

namespace {


// Pages are named relative to the source tree, for example "man/kelmo.8", and every reader of a
// page goes through this one join.
std::string page_path(const std::string &page)
{
    return kt::source_dir() + "/" + page;
}

// A page that cannot be read is recorded as a failure but does not stop the caller, because
// gtest's fatal ASSERT macros need a function returning void. Callers therefore have to cope with
// an empty string.
std::string read_page(const std::string &page)
{
    std::string text = kt::read_file(page_path(page));
    EXPECT_FALSE(text.empty()) << page_path(page) << " is missing or empty";
    return text;
}

using kt::split_lines;

// The source lines of one .Sh section, without its heading.
std::vector<std::string> section(const std::string &text, const std::string &name)
{
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string &line : split_lines(text)) {
        // Only .Sh lines switch the state, so .Ss subsections stay part of their section. The name
        // must equal the rest of the heading exactly. A name that never occurs gives an empty
        // vector, which callers use to detect a missing section.
        if (line.rfind(".Sh ", 0) == 0) {
            inside = line == ".Sh " + name;
            continue;
        }
        if (inside)
            out.push_back(line);
    }
    return out;
}

// Each source line is searched on its own, so ^ and $ in a pattern mean the start and end of that
// line, and an unanchored phrase must sit unbroken on one line of the page.
bool any_line_matches(const std::vector<std::string> &lines, const std::regex &re)
{
    for (const std::string &line : lines)
        if (std::regex_search(line, re))
            return true;
    return false;
}

// Returns the first executable candidate in PATH order, or an empty string when there is none or
// PATH is unset.
std::string find_on_path(const char *program)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element means the current directory by POSIX convention; without the
        // substitution it would turn into "/program" at the root.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Inside single quotes the shell treats everything literally except the single quote itself, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output and error go to *output.
int run(const std::string &command, std::string *output)
{
    // The redirection is appended to the text, so it binds to the last command in it; pass a
    // single command to capture all of its error output.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    output->clear();
    // The pipe is drained to its end before pclose, so a child that writes more than the pipe
    // holds can finish and report its own exit status.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    // A child ended by a signal has no exit code and gives -1, the same value as a failed popen,
    // so neither can pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- mandoc's linter ---

class Lint : public testing::TestWithParam<const char *> {};

TEST_P(Lint, NoWarningsOrErrors)
{
    // A machine without mandoc skips the check instead of failing it.
    std::string mandoc = find_on_path("mandoc");
    if (mandoc.empty())
        GTEST_SKIP() << "mandoc is not on the PATH";
    ASSERT_FALSE(read_page(GetParam()).empty());
    std::string output;
    // Style messages (among them references to pages this machine lacks)
    // depend on the machine; warnings and errors are faults of the page.
    int status = run(shell_quote(mandoc) + " -Tlint -Wwarning " + shell_quote(page_path(GetParam())),
                     &output);
    // Both are required: a zero status alone would let through a message that mandoc prints
    // without failing.
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(Pages, Lint, testing::Values("man/kelmo.8", "man/kelmo.conf.5"));

// --- options of kelmo(8) ---

struct option_letter {
    char letter;
    // Selects the form the page must use: with true, the flag has to be followed by an Ar
    // argument.
    bool takes_argument;
};

// The daemon's options, written out: each must be documented, and no other.
const std::vector<option_letter> &daemon_options()
{
    // Built once on the first call, so the returned reference stays valid for all tests. A letter
    // added here is at once demanded by both the OPTIONS and the SYNOPSIS checks.
    static const std::vector<option_letter> options = {
        {'c', true},   // configuration file
        {'d', false},  // debug: stays in the foreground
        {'D', false},  // dumps the report descriptor
        {'h', false},  // virtual HID device
        {'H', true},   // the virtual HID device's node name
        {'k', false},  // keyboard
        {'m', false},  // mouse
        {'n', false},  // says what would be done with the device
        {'o', false},  // consumer control
        {'s', false},  // strips the report ID from virtual HID reports
        {'t', false},  // checks the configuration file
        {'u', false},  // detaches the kernel's driver
        {'U', false},  // attaches whatever the collection
        {'v', false},  // verbose
        {'V', false},  // version
    };
    return options;
}

TEST(Kelmo8, OptionsSectionHasAnEntryForEveryOption)
{
    std::vector<std::string> options = section(read_page("man/kelmo.8"), "OPTIONS");
    ASSERT_FALSE(options.empty()) << "no OPTIONS section";
    for (const option_letter &o : daemon_options()) {
        // For 'c' the pattern becomes "^\.It Fl c Ar \S+", for 'd' it becomes "^\.It Fl d(\s|$)".
        // The closing group keeps an entry such as "Fl dx" from counting as -d.
        std::string head = std::string("^\\.It Fl ") + o.letter;
        std::regex re(o.takes_argument ? head + " Ar \\S+" : head + "(\\s|$)");
        EXPECT_TRUE(any_line_matches(options, re))
            << "-" << o.letter << (o.takes_argument ? " with its argument" : "") << " is not documented";
    }
}

TEST(Kelmo8, OptionsSectionDocumentsNoOtherOption)
{
    std::string known;
    for (const option_letter &o : daemon_options())
        known += o.letter;
    const std::regex entry("^\\.It Fl (\\S+)");
    for (const std::string &line : section(read_page("man/kelmo.8"), "OPTIONS")) {
        std::smatch m;
        if (!std::regex_search(line, m, entry))
            continue;
        // The length test is needed because find looks for substrings: known starts with "cdD", so
        // an entry "Fl cd" would otherwise be accepted.
        EXPECT_TRUE(m[1].length() == 1 && known.find(m[1].str()) != std::string::npos)
            << "documented option -" << m[1] << " is not an option of the daemon";
    }
}

TEST(Kelmo8, SynopsisListsEveryOption)
{
    std::set<char> plain, with_argument;
    // Flags may be grouped in one .Op: "Fl dk" adds d and k to the plain set, while "Fl c Ar file"
    // matches the second group and adds c to the other set.
    const std::regex op("^\\.Op Fl (\\S+)( Ar \\S+)?");
    for (const std::string &line : section(read_page("man/kelmo.8"), "SYNOPSIS")) {
        std::smatch m;
        if (!std::regex_search(line, m, op))
            continue;
        for (char c : m[1].str())
            (m[2].matched ? with_argument : plain).insert(c);
    }
    std::set<char> want_plain, want_argument;
    for (const option_letter &o : daemon_options())
        (o.takes_argument ? want_argument : want_plain).insert(o.letter);
    // Comparing whole sets catches missing and surplus letters alike, as well as an option shown
    // in the wrong form; order and repetition in the synopsis do not matter.
    EXPECT_EQ(plain, want_plain);
    EXPECT_EQ(with_argument, want_argument);
}

// --- what each page must document, by section ---

struct required_entry {
    const char *page;
    const char *section;  // "" = anywhere in the page
    const char *pattern;  // regular expression on one source line
};

// gtest uses this operator to print the parameter of a failing test, which names the page, section
// and pattern; without it the raw bytes of the struct would be shown.
std::ostream &operator<<(std::ostream &os, const required_entry &e)
{
    return os << e.page << " " << e.section << ": " << e.pattern;
}

// Backslashes are doubled for C++, so "\\$\\$$" is the expression \$\$$, a literal "$$" at the end
// of the line. A pattern ending in a space demands that something follows the keyword, and one
// ending in $ that nothing does.
const required_entry required_entries[] = {
    {"man/kelmo.8", "FILES", "^\\.It Pa /usr/local/etc/kelmo\\.conf$"},
    {"man/kelmo.8", "FILES", "^\\.It Pa /var/run/kelmo\\.ugenB\\.A\\.pid$"},
    {"man/kelmo.8", "FILES", "^\\.It Pa /var/run/kelmo\\.ugenB\\.A$"},
    {"man/kelmo.8", "FILES", "^\\.It Pa /var/run/kelmo\\.ugenB\\.A/cc_keymap$"},
    {"man/kelmo.8", "FILES", "^\\.It Pa /dev/uvhidN$"},
    {"man/kelmo.8", "FILES", "^\\.It Pa /dev/uhid$"},
    {"man/kelmo.8", "ENVIRONMENT", "^\\.It Ev KELMO_RUNDIR$"},
    {"man/kelmo.8", "ENVIRONMENT", "^\\.It Ev KELMO_SCENARIO$"},
    {"man/kelmo.8", "ENVIRONMENT", "^\\.It Ev KELMO_SIM_MOUSE$"},
    {"man/kelmo.8", "ENVIRONMENT", "^\\.It Ev KELMO_SIM_VKBD$"},
    {"man/kelmo.8", "ENVIRONMENT", "^\\.It Ev KELMO_SHARED$"},
    {"man/kelmo.8", "DESCRIPTION", "^\\.Dv SIGHUP$"},
    {"man/kelmo.8", "DIAGNOSTICS", "no driver attached to any collection of"},
    {"man/kelmo.8", "EXIT STATUS", "^\\.It 0$"},
    {"man/kelmo.8", "EXIT STATUS", "^\\.It 1$"},
    {"man/kelmo.8", "EXIT STATUS", "^\\.It 2$"},
    {"man/kelmo.8", "EXAMPLES", "^\\.Bd -literal"},
    {"man/kelmo.8", "DIAGNOSTICS", "already running on"},
    {"man/kelmo.8", "DIAGNOSTICS", "^\\.It Li Abort attach since kernel driver is active$"},
    {"man/kelmo.8", "DIAGNOSTICS", "=> libusb20_dev_request_sync failed$"},
    {"man/kelmo.8", "SEE ALSO", "^\\.Xr kelmo\\.conf 5"},
    {"man/kelmo.conf.5", "", "^\\.It Ic default "},
    {"man/kelmo.conf.5", "", "^\\.It Ic mouse_attach "},
    {"man/kelmo.conf.5", "", "^\\.It Ic kbd_attach "},
    {"man/kelmo.conf.5", "", "^\\.It Ic vhid_attach "},
    {"man/kelmo.conf.5", "", "^\\.It Ic vhid_cuse "},
    {"man/kelmo.conf.5", "", "^\\.It Ic vhid_strip_id "},
    {"man/kelmo.conf.5", "", "^\\.It Ic vhid_devname "},
    {"man/kelmo.conf.5", "", "^\\.It Ic cc_attach "},
    {"man/kelmo.conf.5", "", "^\\.It Ic cc_keymap "},
    {"man/kelmo.conf.5", "", "^\\.It Ic hidaction "},
    {"man/kelmo.conf.5", "", "^\\.It Ic detach_kernel_driver "},
    {"man/kelmo.conf.5", "", "^\\.It Ic forced_attach "},
    {"man/kelmo.conf.5", "", "^\\.Ss Lookup rule$"},
    {"man/kelmo.conf.5", "", "^\\.It Li \\$H$"},
    {"man/kelmo.conf.5", "", "^\\.It Li \\$N$"},
    {"man/kelmo.conf.5", "", "^\\.It Li \\$V$"},
    {"man/kelmo.conf.5", "", "^\\.It Li \\$\\$$"},
    {"man/kelmo.conf.5", "SEE ALSO", "^\\.Xr kelmo 8"},
};

class Documents : public testing::TestWithParam<required_entry> {};

TEST_P(Documents, Entry)
{
    const required_entry &e = GetParam();
    std::string text = read_page(e.page);
    // An empty section name is recognised by its first character being the terminator, and selects
    // the whole page.
    std::vector<std::string> lines = *e.section ? section(text, e.section) : split_lines(text);
    ASSERT_FALSE(lines.empty()) << e.page << " has no section " << e.section;
    EXPECT_TRUE(any_line_matches(lines, std::regex(e.pattern))) << "not found";
}

// Each table row becomes a test of its own, so one missing entry does not hide the others.
INSTANTIATE_TEST_SUITE_P(Pages, Documents, testing::ValuesIn(required_entries));

// --- configuration examples of kelmo.conf(5) ---

// The literal displays of a section, with the roff escapes they use
// turned back into the characters a reader copies.
std::vector<std::string> literal_blocks(const std::vector<std::string> &lines)
{
    std::vector<std::string> blocks;
    std::string *cur = nullptr;
    for (const std::string &line : lines) {
        if (line.rfind(".Bd -literal", 0) == 0) {
            // Growing the vector may move the earlier strings, so cur is pointed at the new
            // element straight away and never kept across an emplace_back.
            blocks.emplace_back();
            cur = &blocks.back();
        } else if (line == ".Ed") {
            cur = nullptr;
        } else if (cur) {
            std::string plain;
            for (size_t k = 0; k < line.size(); k++) {
                // The escape \& prints nothing and typically shields a leading dot, so "\&.x"
                // becomes ".x"; it is dropped whole.
                if (line[k] == '\\' && k + 1 < line.size() && line[k + 1] == '&') {
                    k++;
                } else if (line[k] == '\\' && k + 1 < line.size() && line[k + 1] == 'e') {
                    // The escape \e prints a backslash, so "a\eb" becomes "a\b".
                    plain += '\\';
                    k++;
                } else {
                    // Any other backslash, including one at the end of a line, fails the test but
                    // is still copied, so the block stays readable in later messages.
                    EXPECT_NE(line[k], '\\') << "unexpected roff escape in: " << line;
                    plain += line[k];
                }
            }
            *cur += plain + "\n";
        }
    }
    return blocks;
}

// The parser leaves its result in the globals default_config and device_config_list, so the
// fixture resets them on both sides of each test to keep one example from showing up in another.
class ConfExamples : public testing::Test {
protected:
    void SetUp() override { config_reset_for_tests(); }
    void TearDown() override { config_reset_for_tests(); }

    // Parses text; bytes that no token matches come back in *stray.
    config_result parse(const std::string &text, std::string *stray)
    {
        char *out = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&out, &len);
        config_result r = config_parse_buffer(text.data(), text.size(), mem);
        // The buffer and length of open_memstream are only settled once the stream is flushed or
        // closed, so the close comes before the copy. The buffer then belongs to the caller and is
        // freed here.
        fclose(mem);
        stray->assign(out, len);
        free(out);
        return r;
    }

    // Counts the linked list only; a default section is held apart in default_config and must be
    // checked there.
    static int device_sections()
    {
        int n = 0;
        for (const device_config *dc = device_config_list.head; dc; dc = dc->next)
            n++;
        return n;
    }
};

TEST_F(ConfExamples, EveryExampleIsAValidConfiguration)
{
    std::vector<std::string> blocks = literal_blocks(section(read_page("man/kelmo.conf.5"), "EXAMPLES"));
    // Without this minimum, a page with no displays would pass, since the loop would have nothing
    // to check.
    ASSERT_GE(blocks.size(), 2u) << "the sample and the learned key map";
    for (const std::string &text : blocks) {
        // SetUp runs once per test, not once per block; sections left from the previous example
        // would satisfy the count below.
        config_reset_for_tests();
        std::string stray;
        config_result r = parse(text, &stray);
        EXPECT_EQ(r.kind, CONFIG_OK) << "line " << r.line << " of:\n" << text;
        EXPECT_EQ(stray, "") << "bytes outside every token in:\n" << text;
        // An example that parses but defines nothing must fail. One with only a default section
        // counts 0 + 1 and passes.
        EXPECT_GT(device_sections() + (default_config.interface == -1 ? 1 : 0), 0) << text;
    }
}

TEST_F(ConfExamples, SampleHasADefaultAndTwoDeviceSectionsInterfaceFirst)
{
    std::vector<std::string> blocks = literal_blocks(section(read_page("man/kelmo.conf.5"), "EXAMPLES"));
    ASSERT_FALSE(blocks.empty());
    std::string stray;
    ASSERT_EQ(parse(blocks[0], &stray).kind, CONFIG_OK);
    // The text beside the sample explains a default section, then one
    // interface of a device, then the rest of that device.
    EXPECT_EQ(default_config.interface, -1);
    // Fatal, because head and its successor are dereferenced next and exist only if the count is
    // 2.
    ASSERT_EQ(device_sections(), 2);
    const device_config *first = device_config_list.head;
    const device_config *second = first->next;
    EXPECT_EQ(first->vendor, second->vendor);
    EXPECT_EQ(first->product, second->product);
    // The order is part of the check: the section for interface 1 must come before the one whose
    // interface is -1, which covers the rest of the same device.
    EXPECT_EQ(first->interface, 1);
    EXPECT_EQ(second->interface, -1);
}

TEST_F(ConfExamples, LearnedKeyMapExampleIsOneSectionWithAKeyMap)
{
    std::vector<std::string> blocks = literal_blocks(section(read_page("man/kelmo.conf.5"), "EXAMPLES"));
    // Examples are picked by position, so the key map must remain the second literal display of
    // the EXAMPLES section.
    ASSERT_GE(blocks.size(), 2u);
    std::string stray;
    ASSERT_EQ(parse(blocks[1], &stray).kind, CONFIG_OK);
    // Guards the uses of head below, which would be null if the example defined no device section.
    ASSERT_EQ(device_sections(), 1);
    EXPECT_EQ(device_config_list.head->interface, -1);
    EXPECT_EQ(device_config_list.head->cc_keymap_set, 1);
    // Play/Pause (0xCD) and Volume Increment (0xE9), the first two spare codes.
    EXPECT_EQ(device_config_list.head->cc_keymap[0xCD], 0x54);
    EXPECT_EQ(device_config_list.head->cc_keymap[0xE9], 0x5A);
}

}  // namespace
