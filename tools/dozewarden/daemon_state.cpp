/*
 * Holds the daemon's single state record, and a helper that swaps an owned string for a fresh
 * copy.
 */
#include "daemon_state.h"

DaemonState ds;

void set_text(char **field, const char *value)
{
	// The old text is freed first; a null value leaves the field null.
	g_free(*field);
	*field = g_strdup(value);
}
