// What a driver says when its system device cannot be opened: the node
// that the backend in use opens, the reason, and what to do about it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <string>

#include "drivers/hid_interface.h"
#include "drivers/node_advice.h"

namespace {

// One row holds the arguments for driver_log_open_failure and the text expected back. The what
// field becomes the test name suffix, so it must be unique and use only letters, digits and
// underscores.
struct AdviceCase {
    const char *what;
    const char *backend;
    const char *native_node;
    // Null when there is no module to suggest; with the "node" backend, ENOENT then yields just
    // the reason line.
    const char *module;
    int err;
    std::string lines;  // what reaches standard error, after each "kelmo[PID]: "
};

class NodeAdvice : public ::testing::TestWithParam<AdviceCase> {};

// The log lines without their "kelmo[PID]: " heads.
std::string strip_heads(const std::string &text)
{
    std::string out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        // The newline stays with its line, so the pieces join up unchanged; a last line without
        // one runs to the end of the text.
        std::string line = text.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
        // The first "]: " ends the head: in "kelmo[7]: ugen1.4[2] x" it is at 7, so the text from
        // 10 on is kept. The "[2] " of the message has no colon and cannot match.
        size_t head = line.find("]: ");
        // A line without a head is kept whole, so stray output makes the comparison fail.
        out += head == std::string::npos ? line : line.substr(head + 3);
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return out;
}

TEST_P(NodeAdvice, NamesTheNodeOpenedAndWhatToDo)
{
    const AdviceCase &c = GetParam();
    hid_interface hi = {};
    // The name and index form the "ugen1.4[2]" that starts each expected line.
    hi.name = "ugen1.4";
    hi.ndx = 2;
    // LOG_PERROR copies each message to standard error, where the capture picks it up, and LOG_PID
    // adds the bracketed number that strip_heads looks for.
    openlog("kelmo", LOG_PERROR | LOG_PID, LOG_USER);
    testing::internal::CaptureStderr();
    driver_log_open_failure(&hi, c.backend, c.native_node, c.module, c.err);
    std::string err = testing::internal::GetCapturedStderr();
    closelog();
    EXPECT_EQ(strip_heads(err), c.lines);
}

// The uinput rows pass a native node that must not show up in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeAdvice,
    ::testing::Values(
        AdviceCase{"uinput_permission", "uinput", "/dev/vkbdctl", "vkbd", EACCES,
                   "ugen1.4[2] could not open /dev/uinput: Permission denied\n"
                   "ugen1.4[2] kelmo needs read and write access to /dev/uinput: run it as root, or give its user "
                   "the node (a udev rule)\n"},
        AdviceCase{"uinput_missing", "uinput", "/dev/consolectl", nullptr, ENOENT,
                   "ugen1.4[2] could not open /dev/uinput: No such file or directory\n"
                   "ugen1.4[2] /dev/uinput is missing: load the kernel module with \"modprobe uinput\"\n"},
        AdviceCase{"uinput_other", "uinput", "/dev/vkbdctl", "vkbd", EMFILE,
                   "ugen1.4[2] could not open /dev/uinput: Too many open files\n"},
        AdviceCase{"node_missing", "node", "/dev/vkbdctl", "vkbd", ENOENT,
                   "ugen1.4[2] could not open /dev/vkbdctl: No such file or directory\n"
                   "ugen1.4[2] /dev/vkbdctl is missing: load the kernel module with \"kldload vkbd\"\n"},
        AdviceCase{"node_without_module", "node", "/dev/consolectl", nullptr, ENOENT,
                   "ugen1.4[2] could not open /dev/consolectl: No such file or directory\n"},
        AdviceCase{"node_permission", "node", "/dev/consolectl", nullptr, EPERM,
                   "ugen1.4[2] could not open /dev/consolectl: Operation not permitted\n"
                   "ugen1.4[2] kelmo needs read and write access to /dev/consolectl: run it as root, or give its "
                   "user the node (devfs.rules)\n"},
        // The simulated keyboards stand in for the native node; their
        // reason is the capture file's.
        AdviceCase{"simulated", "sim", "/dev/vkbdctl", "vkbd", EACCES,
                   "ugen1.4[2] could not open /dev/vkbdctl: Permission denied\n"}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
