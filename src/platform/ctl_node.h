// The path of a native control node (/dev/consolectl, /dev/vkbdctl), shared
// by the node backends: the system's own unless a test points it elsewhere,
// and read afresh at every open.
#ifndef KELMO_PLATFORM_CTL_NODE_H
#define KELMO_PLATFORM_CTL_NODE_H

#include <mutex>
#include <string>

class ctl_node {
public:
    explicit ctl_node(const char *default_path) : default_path_(default_path), path_(default_path) {}

    // Null restores the default path.
    void set_path(const char *path);
    // The node opened for reading and writing, close-on-exec: a descriptor,
    // or -1 with errno set.
    int open_node();

private:
    const char *const default_path_;
    std::mutex lock_;
    std::string path_;  // guarded by lock_
};

#endif
