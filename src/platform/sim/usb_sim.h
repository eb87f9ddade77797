// The simulated USB bus (usb_sim.cpp): the devices of a scenario file
// (docs/scenario.md), with every request the daemon sends written to the
// file named by KELMO_SIM_LOG.
#ifndef KELMO_PLATFORM_USB_SIM_H
#define KELMO_PLATFORM_USB_SIM_H

#include <string>

// Makes the simulated bus play the scenario at path from now on, from a
// fresh state (scripts at their start, every rule count full), and opens
// the file KELMO_SIM_LOG names at this moment (none when it is unset).
// Without a call the first simulated backend loads KELMO_SCENARIO. Only
// while no simulated backend is allocated. 0 = loaded; -1 with
// "FILE:LINE: message" in *err, after which allocations fail until a
// scenario loads.
int usb_sim_load(const char *path, std::string *err);

#endif
