// The public operations on HID devices of the system: the backend is
// chosen once per process and every device keeps the one that made it.
#include <cerrno>
#include <cstdlib>

#include "platform/backend_choice.h"
#include "platform/platform_caps.h"
#include "platform/uhid.h"
#include "platform/uhid_backend.h"

namespace {

backend_choice<uhid_ops> choice;

// A scenario in the environment means the simulated devices, exactly as for
// the USB layer; otherwise the system's own where it has them.
const uhid_ops *backend_ops()
{
    return choice.get([]() -> const uhid_ops * {
        const char *scn = std::getenv("KELMO_SCENARIO");
        if (scn && *scn)
            return &uhid_sim_ops;
#if KELMO_HAVE_UHID
        return &uhid_linux_ops;
#else
        return nullptr;
#endif
    });
}

}  // namespace

void uhid_set_backend(const uhid_ops *ops)
{
    choice.set(ops);
}

uhid_dev *uhid_dev_create(const uhid_dev_info *info)
{
    if (!info || !info->rdesc || info->rsz <= 0 || info->rsz > UHID_DEV_RDESC_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    const uhid_ops *ops = backend_ops();
    if (!ops) {
        errno = ENOSYS;
        return nullptr;
    }
    return ops->create(info);
}

int uhid_dev_input(uhid_dev *d, const uint8_t *data, size_t len)
{
    if (!d) {
        errno = EBADF;
        return -1;
    }
    if (!data || len == 0 || len > UHID_DEV_DATA_MAX) {
        errno = EINVAL;
        return -1;
    }
    return d->ops->input(d, data, len);
}

int uhid_dev_next_request(uhid_dev *d, uhid_request *rq, int timeout_ms)
{
    if (!d) {
        errno = EBADF;
        return -1;
    }
    if (!rq) {
        errno = EINVAL;
        return -1;
    }
    return d->ops->next_request(d, rq, timeout_ms);
}

int uhid_dev_reply_get(uhid_dev *d, uint32_t id, int err, const uint8_t *data, size_t len)
{
    if (!d) {
        errno = EBADF;
        return -1;
    }
    if (err != 0 || !data)
        len = 0;
    if (len > UHID_DEV_DATA_MAX) {
        errno = EINVAL;
        return -1;
    }
    return d->ops->reply_get(d, id, err, data, len);
}

int uhid_dev_reply_set(uhid_dev *d, uint32_t id, int err)
{
    if (!d) {
        errno = EBADF;
        return -1;
    }
    return d->ops->reply_set(d, id, err);
}

void uhid_dev_stop(uhid_dev *d)
{
    if (d)
        d->ops->stop(d);
}

int uhid_dev_destroy(uhid_dev *d)
{
    if (!d) {
        errno = EBADF;
        return -1;
    }
    return d->ops->destroy(d);
}

const char *uhid_backend_name(void)
{
    const uhid_ops *ops = backend_ops();
    return ops ? ops->name : "none";
}
