// The messages of a driver whose system device cannot be opened.
#include "drivers/node_advice.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "drivers/hid_interface.h"

// Returns either a string literal or the caller's own native_node pointer, so there is nothing to
// free.
const char *driver_node_of(const char *backend, const char *native_node)
{
    return std::strcmp(backend, "uinput") == 0 ? "/dev/uinput" : native_node;
}

// The reason comes from err, not errno, so calls made since the failed open cannot change it.
void driver_log_open_failure(const hid_interface *hi, const char *backend, const char *native_node,
                             const char *module, int err)
{
    const char *node = driver_node_of(backend, native_node);
    const bool uinput = std::strcmp(backend, "uinput") == 0;
    syslog(LOG_ERR, "%s[%d] could not open %s: %s", hi->name, hi->ndx, node, std::strerror(err));
    if (std::strcmp(backend, "sim") == 0)
        return;  // the reason is the capture file's
    // At most one hint follows. A null module, as mouse_attach passes, limits the load hint to
    // uinput: ENOENT on /dev/consolectl logs only the line above, and %s never gets a null module.
    if (err == EACCES || err == EPERM)
        syslog(LOG_ERR, "%s[%d] kelmo needs read and write access to %s: run it as root, or give its user "
                        "the node (%s)",
               hi->name, hi->ndx, node, uinput ? "a udev rule" : "devfs.rules");
    else if ((err == ENOENT || err == ENODEV || err == ENXIO) && (uinput || module))
        syslog(LOG_ERR, "%s[%d] %s is missing: load the kernel module with \"%s %s\"", hi->name, hi->ndx, node,
               uinput ? "modprobe" : "kldload", uinput ? "uinput" : module);
}
