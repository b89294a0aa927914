// Following the active user's screensaver on that user's session bus.
#pragma once

#include <glib.h>

// Timeout callback: find seat0's user and follow their screensaver.
gboolean session_check(gpointer);

// The one place that changes screen_off.
void set_screen_off(gboolean off);

// Stop following the session bus (teardown and user changes).
void drop_session_bus(void);

// A check put off while a worker ran; run it now that none does.
void run_deferred_session_check(void);
