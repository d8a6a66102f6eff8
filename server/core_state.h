// The process-wide state of the core, where each piece is reached, and the
// one way to put all of it back as a fresh process starts.
//
// Outside its own files a module's record is reached through one accessor
// in its header; its own files use the record itself. The framework and
// the settings keep theirs private behind their calls.
//
//   module      state                          reached through
//   framework   watches, timers, the loop      its calls (platform/framework.h)
//   settings    the last value getsyscfg gave  getsyscfg (system/settings.h)
//   display     frame buffer, root, line lists display_record() (display/window.h)
//   furniture   furniture windows, power step  nb_windows(), oled_power()
//                                              (display/nb_window.h)
//   key map     function key, key-3 hold       keymap() (server/keymap.h)
//   server      pandel_ctx and connections     pandel_server(), nullptr before
//                                              pandel_init (server/pandel.h)
//
// A new piece of state gets its accessor and its reset beside its module
// and a line in core_reset; tests, fuzzers, the bench, the footprint tool and the
// documentation screens all start and end through core_reset.
#pragma once

namespace pandel {

// Top down: the server is shut down (its connections closed while the
// display is still there to redraw), then the key map, the furniture and
// the display (the panel's descriptor closed), the settings and the
// framework are put back. The devices and the clock set on the platform
// stay as they are. Safe to call at any time outside a callback, and again.
void core_reset();

} // namespace pandel
