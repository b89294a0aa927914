// The sleep cycle: gates of every attempt, holds and the attempt itself.
#pragma once

#include <glib.h>

// Replace the pending attempt timer by one in ms milliseconds.
void schedule(guint ms);

// Remove the pending attempt timer, if any.
void cancel_try(void);

// The gate of every attempt.
gboolean try_sleep(gpointer);

// Log a change of the blocker text and remember it.
void note_held(const char *text);

// No attempt before now plus seconds.
void hold(guint32 seconds);

// Past every gate: read the wakeup count and sleep.
void start_attempt(void);
