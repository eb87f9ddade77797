// What a driver says when the system device it writes to cannot be opened:
// the node that was tried, the reason, and what the administrator can do.
#ifndef KELMO_NODE_ADVICE_H
#define KELMO_NODE_ADVICE_H

struct hid_interface;

// The node the backend of a layer opens: /dev/uinput for "uinput", else
// native_node (the system's own node, which the simulated backends stand
// in for).
const char *driver_node_of(const char *backend, const char *native_node);

// Logs "%s[%d] could not open NODE: REASON" (error) and, for the reasons
// an administrator can mend, a line saying how: access to the node, or the
// kernel module to load (module: the native node's, such as vkbd). err is
// the errno of the failed open.
void driver_log_open_failure(const hid_interface *hi, const char *backend, const char *native_node,
                             const char *module, int err);

#endif
