/*
 * Both methods share one path under a lock, so a change affects only later opens.
 */
#include "platform/ctl_node.h"

#include <fcntl.h>

void ctl_node::set_path(const char *path)
{
    std::lock_guard<std::mutex> g(lock_);
    path_ = path ? path : default_path_;
}

int ctl_node::open_node()
{
    // A private copy lets open() run unlocked.
    std::string path;
    {
        std::lock_guard<std::mutex> g(lock_);
        path = path_;
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}
