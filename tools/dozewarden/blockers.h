// What keeps the handset awake right now.
#pragma once

// A newly allocated text naming the first thing that holds the system, or
// none. Blocks the main loop for its D-Bus calls, each bounded to 2000 ms.
char *blocker(void);

// The Bluetooth audio and voice-link checks.
char *bt_blocker(void);
