// The daemon: start-up and shutdown, discovery, the input threads, output
// reports and kernel-driver handling.
#ifndef KELMO_DAEMON_H
#define KELMO_DAEMON_H

#include <cstdint>

#include "drivers/hid_interface.h"

struct config_set;

// Interface records in configuration order.
struct hid_interface_list_t {
    hid_interface *head;
    hid_interface **tail;
};
extern hid_interface_list_t hid_interface_list;

// Directory of the pid file and the run directories: "/var/run", or the
// value of KELMO_RUNDIR when that is set (tests, packaging).
const char *daemon_run_prefix(void);

int daemon_main(int argc, char **argv);
// -t: check the configuration file and exit; -n: say what kelmo would do
// with the device and exit, serving nothing.
extern int check_only;
extern int describe_only;
// Options into verbose, debug, dump_rdesc, config_file and option_config;
// -V, an unknown option or a missing argument end the process.
void daemon_parse_options(int argc, char **argv);

// Ways out: both end the action commands still running, remove the pid
// file and the run directory this process made, and end the process with
// status.
[[noreturn]] void orderly_exit(int status);
[[noreturn]] void plain_exit(int status);
void cleanup_run_dir(void);
// The lock that whoever ends the process takes for good: held around a
// change the clean-up must see whole (a kernel driver detached and marked
// so). Once the process is ending, taking it waits for the end.
void daemon_lock_exit(void);
void daemon_unlock_exit(void);

// Appends a finished record to hid_interface_list.
void daemon_add_interface(hid_interface *hi);

// The device's name from the operand: the base name of /dev/ugenB.A, or
// ugenB.A for the Linux node /dev/bus/usb/BBB/AAA. Allocated; null when
// out of memory.
char *daemon_device_name(const char *operand);
// Bus and address of a device operand: exactly /dev/ugenB.A or
// /dev/bus/usb/BBB/AAA, each number 0 to 255 (B and A without leading
// zeros, BBB and AAA of three digits). False for anything else.
bool daemon_parse_device(const char *operand, unsigned *bus, unsigned *addr);

// SIGHUP. daemon_reload reads config_file again and, when it reads
// without errors, puts it in place of the configuration in use (key maps
// and HID actions; the settings that need a restart are reported): 0 =
// reloaded, -1 = the one in use kept. daemon_config_replace does the
// putting in place (null: back to the start-up configuration).
// daemon_reclaim frees what earlier replacements took out of use and no
// reader can still hold; it returns how many are still held. The reload
// task does all three, at each daemon_request_reload.
int daemon_reload(void);
void daemon_config_replace(config_set *set);
int daemon_reclaim(void);
void daemon_request_reload(void);
// 0, or the error number of pthread_create.
int daemon_start_reload_task(void);

// Discovery: the first pass builds the records from the device operand,
// the second gives each its own handle and parser and attaches drivers.
void discovery_first_pass(const char *operand);
// The device of the backend at that bus and address; null when none is.
usb_device *discovery_find_device(usb_backend *be, unsigned bus, unsigned addr);
void discovery_second_pass(void);
// Size of the report descriptor that the HID descriptor among the
// interface's extra bytes announces; -1 when there is none.
int hid_report_descriptor_size(const usb_interface_desc *id);

// What kelmo makes of the device (daemon_describe.cpp). At -v, before the
// interface's collections are attached: its ids and the configuration
// section that applies; after: the driver and node of every collection.
void trace_interface_config(const hid_interface *hi);
void trace_collections(hid_interface *hi);
// After the second pass: true when no collection was attached although a
// driver was asked for (it failed, or a kernel driver was in the way).
bool daemon_requested_driver_failed(void);
// -n: the first pass, then for every interface the section, the kernel
// driver and the driver each collection would get, on standard output;
// nothing is detached or attached. The exit status.
int daemon_describe(const char *operand);

// Input thread body; arg is the hid_interface.
void *start_hid_interface(void *arg);
// Interrupt transfers the input thread keeps queued on its endpoint, so
// that the host controller always holds a buffer while a report is handed
// on. Two keep every rate the kernel's driver keeps in the guest farm, and
// with the thread's raised priority more than 1.5 times the kernel's
// reports/s as fast as the host takes them; four did better still above
// 4000 reports/s, but when a daemon is killed with K in flight, QEMU's
// xHCI in the end-to-end run then hands the next reader's first K - 2
// reports to nobody (docs/HACKING.md). Each has a bank of INPUT_TRANSFER_BANK
// slots of the record's handle: transfer k of IN endpoint n is slot
// INPUT_TRANSFER_BANK * k + 2 * n + 1, so the record's handle is opened
// with INPUT_TRANSFER_BANK * INPUT_TRANSFERS slots.
enum { INPUT_TRANSFERS = 2, INPUT_TRANSFER_BANK = 32 };
// How long the input thread waits before the next transfer after the given
// number of failed transfers in a row: none after one, then doubling up to
// a second.
int input_retry_delay_ms(int errors);

// Time-out of every control request to the device, as the kernel's HID
// driver has it: a device that does not answer cannot hold a writer, or
// the discovery, for longer.
enum { CONTROL_TIMEOUT_MS = 5000 };

// SET_REPORT (Output) of one report; the parser's write callback. Up to
// three attempts, but none after a time-out. 0 = sent, -1 = not.
int hid_set_report(void *hi, int id, const uint8_t *data, int len);
// Before each attach: 0 = go on, -1 = do not attach (a kernel driver in
// the way, or APPCOLS_ATTACHED_MAX collections of the interface attached).
enum { APPCOLS_ATTACHED_MAX = 32 };
int hid_handle_kernel_driver(hid_parser *hp);
// Binds the kernel driver that hid_handle_kernel_driver detached to its
// interface again, and says so (why, such as "no collection attached: ",
// comes first in the line); nothing for an interface kelmo did not detach.
// With daemon_lock_exit held.
void give_back_kernel_driver(hid_interface *hi, const char *why);
// The same for every interface of hid_interface_list; every way out of
// the process runs it.
void give_back_kernel_drivers(void);

#endif
