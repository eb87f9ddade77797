// Reading the configuration file into the records of config.h.
#ifndef KELMO_CONFIG_PARSER_H
#define KELMO_CONFIG_PARSER_H

#include <cstddef>
#include <cstdio>

extern const char config_file_default[];  // the build's sysconfdir/kelmo.conf
extern const char *config_file;  // default "/usr/local/etc/kelmo.conf" (the build's sysconfdir), option -c
extern int config_line;          // line of the scanner, from 1
// Warnings of the last parse: what the file says that can take no effect
// (a key map entry or a HID action naming nothing, a section that is
// never read, a character that is no part of the language), each logged
// with the file and line.
extern int config_warnings;

struct config_set;
struct config_result;

// A relative config_file is made absolute with the working directory, so
// that a reload in the background (in /) reads the same file.
void config_resolve_path(void);

// The largest configuration file that is read (1 MiB); a larger one is
// refused as unreadable.
enum { CONFIG_FILE_MAX = 1 << 20 };

// Only a regular file is read (or the null device, as an empty file); the
// file is read whole before it is parsed.
// 0 when the file was read and parsed, -1 when there is no such file. A
// file that exists but cannot be read (no permission, not a regular file,
// too large, a read error), a syntax error or a second default section is
// logged and ends the process (status 1); a read error or a memory failure
// of the scanner ends it with status 2.
int config_read(void);
// config_read, but it returns the exit status (1 or 2) of a file with
// errors or one that cannot be read, reported, instead of ending the
// process; -1 (no such file) keeps errno.
int config_load(void);
// Reads config_file again into a new set, not in use until published
// (config_publish). Null when the file cannot be read or has errors,
// which are logged; what is in use stays as it was.
config_set *config_read_set(void);
// Frees a set of config_read_set with every record and string in it.
void config_free_set(config_set *set);
// Sets of config_read_set not freed yet.
int config_sets_alive(void);
// The messages of a failed parse; starting adds the "Aborting..." of a
// syntax error at start-up.
void config_report(const config_result &r, bool starting);

// The parsing core behind config_read, which reports instead of exiting.
// It fills device_config_list and default_config as config_read does (records
// built before an error stay in place) and copies unmatched bytes to echo
// (null discards them).

enum config_error {
    CONFIG_OK = 0,
    CONFIG_SYNTAX_ERROR,      // status 1, line = config_line at the token
    CONFIG_MULTIPLE_DEFAULT,  // status 1
    CONFIG_NO_MEMORY,         // status 1, "calloc" with errnum
    CONFIG_SCANNER_FAILURE,   // status 2, the scanner's message
};

struct config_result {
    int kind;          // config_error
    int status;        // exit status of the daemon: 0, 1 or 2
    int line;          // config_line when parsing stopped
    int errnum;        // errno of CONFIG_NO_MEMORY and CONFIG_SCANNER_FAILURE
    char message[256]; // the text the daemon reports
    char token[96];    // CONFIG_SYNTAX_ERROR: the token at which parsing stopped
};

config_result config_parse_file(FILE *in, FILE *echo);
config_result config_parse_buffer(const void *data, size_t len, FILE *echo);

// Frees every record and string that parsing built, empties device_config_list and
// zeroes default_config and option_config. The daemon never calls it; tests
// and fuzzers that parse many times do.
void config_reset_for_tests(void);

#endif
