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
// or when an erase failed (the others are erased all the same). The record
// "syscfg" carries a mark of the reset under way from before the first
// erase until the reset has run to its end.
int reset();
// True when the settings carry the mark of a reset that a power cut ended.
bool reset_under_way();
// At start-up: finishes a reset that a power cut ended, with its screens
// and the reboot request, and says so on standard error. 0 when there was
// none, 1 when it is finished, -1 when it could not be.
int finish_factory_reset();
// Writes "start reboot" to the service controller: 0 when it was written.
int reboot_device();

} // namespace pandel
