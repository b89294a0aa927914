// Settings: command line, key file and kernel command line.
#pragma once

#include <glib.h>

#define DOZEWARDEN_CONF "/etc/dozewarden.conf"

struct Options {
	gboolean verbose;
	int for_seconds;
	char *state;
};

// FALSE with the parser's error on a bad command line.
gboolean parse_options(int *argc, char ***argv, Options *opts, GError **error);

// Key file into the state record; every key that is missing or bad takes
// its default.
void load_config(const char *path);

// "vesk.nosleep" on the kernel command line clears enabled.
void apply_kernel_word(void);

// --state and --for, over the key file and the kernel word.
void apply_options(const Options *opts);

// Clamp a count of seconds to GLib's 32-bit millisecond intervals.
guint seconds_to_ms(guint64 seconds);
