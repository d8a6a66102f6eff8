// The factory reset: the two device counters are carried over into a fresh
// "syscfg" record, the three flash partitions are erased, the outcome is
// shown and the service controller is asked to reboot. Everything runs
// synchronously; the caller's event loop is held until it returns.
#pragma once

namespace pandel {

// The whole sequence with its screens; the result is that of reboot_device.
int reset_syscfg();
// Saves the counters and erases the partitions: 0 when all three were
// erased; -1 when one could not be opened (the later ones are left alone)
// or when an erase failed (the others are erased all the same).
int reset();
// Writes "start reboot" to the service controller: 0 when it was written.
int reboot_device();

} // namespace pandel
