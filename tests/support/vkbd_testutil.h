// Helpers for the keyboard, consumer-control and virtual keyboard tests:
// the capture lines of the simulated keyboards, a status source to feed
// them, and a way to hold the repeat task so that a test drives the
// engine's clock itself.
#ifndef KELMO_TEST_VKBD_TESTUTIL_H
#define KELMO_TEST_VKBD_TESTUTIL_H

#include <string>
#include <vector>

struct hid_parser;
struct kbd_dev;

namespace kt {

// The records of simulated keyboard number kbd in a capture file, each as
// the codes of its line ("0x1e", "0xe0 0x1d"), in order.
std::vector<std::string> vkbd_records(const std::string &capture, int kbd);

// A FIFO to feed status lines ("KBDNUM MASK [LENGTH]", "KBDNUM eintr",
// "KBDNUM fail") to the simulated keyboards. Held open read-write, so that
// writing never blocks and the keyboards' reader never sees it end.
class led_fifo {
public:
    explicit led_fifo(const std::string &path);
    ~led_fifo();
    led_fifo(const led_fifo &) = delete;
    led_fifo &operator=(const led_fifo &) = delete;
    const std::string &path() const { return path_; }
    void send(const std::string &line);  // adds the newline

private:
    std::string path_;
    int fd_;
};

// Repeat tasks parked after their first send: installed with
// park_repeat_tasks(), every repeat task started afterwards stops in its
// first sleep until its keyboard is detached, so that the test owns the clock of the engine and
// steps it with kbd_tick. wait_parked blocks until kd's task got there.
void park_repeat_tasks();
void release_repeat_tasks();  // later tasks sleep for real again
void wait_parked(const kbd_dev *kd);

// Detaches the drivers of the parsers' collections, and the keyboard
// records that a failed attach left as the private data of a collection
// without a driver (a test that runs an attach itself sets ha_driver): every repeat and LED task of them has ended
// afterwards. The parsers stay, to be freed.
void detach_all(const std::vector<hid_parser *> &parsers);

// Sets the engine's clock (under its lock).
void set_clock(kbd_dev *kd, int clock);
// kbd_tick n times; returns the clock afterwards.
int ticks(kbd_dev *kd, int n);

// The run prefix of this test program: a directory made once and named in
// KELMO_RUNDIR before the daemon first reads it.
const std::string &run_prefix();

}  // namespace kt

#endif
