// HID actions: shell commands bound to named usages.
#ifndef KELMO_HIDACTION_H
#define KELMO_HIDACTION_H

#include <cstdint>

struct hid_appcol;
struct hid_report;
struct hid_field;
struct hid_parser;

// One configured action, owned by its section's list.
struct hidaction {
    char *usage;  // "Page:Usage", compared ignoring case
    int32_t value;
    int32_t any;
    int32_t debounce;
    char *command;
    hidaction *next;
};

// One binding of an action to a usage of an Input field.
struct hidaction_match {
    hidaction *action;
    hid_report *report;
    hid_field *field;
    uint32_t usage;
    int32_t last_value;
    int32_t last_run_value;
    hidaction_match *next;
};

void find_hidaction(hid_appcol *ha);
void match_hidaction(hid_appcol *ha, hidaction *action);
void run_hidaction(hid_appcol *ha, hid_report *hr);
// Binds ha afresh to the actions of the configuration in use (after a
// reload), while its input thread may be running the old bindings, which
// it returns: they are the caller's to free (hidaction_free_list) once no
// read section can hold them (config_grace_start).
hidaction_match *hidaction_rebind(hid_appcol *ha);
void hidaction_free_list(hidaction_match *m);
// Bindings made and not freed yet.
long hidaction_bindings_alive(void);
// Each command runs in a process group of its own. Ends the groups still
// running: SIGTERM, then SIGKILL for those left after grace_ms. No command
// starts afterwards.
void hidaction_end_commands(int grace_ms);

// Points the HID core's collection and report hooks at find_hidaction and
// run_hidaction.
void hidaction_install(void);

// Frees the bindings of every collection of hp. The daemon never does;
// tests and fuzzers call it before hid_parser_free.
void hidaction_free_matches(hid_parser *hp);

#endif
