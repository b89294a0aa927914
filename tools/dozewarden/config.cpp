/*
 * Fills the daemon settings in ds from the [sleep] group of a key file, the kernel command line
 * and command-line options. load_config resets every setting it owns on each run and falls back to
 * defaults for missing or bad values. apply_kernel_word can only turn sleep off, and apply_options
 * overrides the sleep state and starts a test run. For fields they share, whichever runs later
 * wins.
 */
#include "config.h"

#include "daemon_state.h"
#include "small_files.h"

#include <cstring>

gboolean parse_options(int *argc, char ***argv, Options *opts, GError **error)
{
	// Each entry writes straight into opts; the empty entry ends the table.
	GOptionEntry entries[] = {
		{"verbose", 'v', 0, G_OPTION_ARG_NONE, &opts->verbose, "Log every sleep", nullptr},
		{"for", 0, 0, G_OPTION_ARG_INT, &opts->for_seconds,
		 "Test run: sleep only for the next SECONDS, then stay awake", "SECONDS"},
		{"state", 0, 0, G_OPTION_ARG_STRING, &opts->state,
		 "freeze or deep, over the settings' state", "STATE"},
		{},
	};
	g_autoptr(GOptionContext) ctx = g_option_context_new("- sleep when the screen is off");
	g_option_context_add_main_entries(ctx, entries, nullptr);
	return g_option_context_parse(ctx, argc, argv, error);
}

static guint32 seconds_key(GKeyFile *kf, const char *key, guint32 fallback)
{
	g_autoptr(GError) err = nullptr;
	int v = g_key_file_get_integer(kf, "sleep", key, &err);
	// A missing, non-numeric or negative value takes the fallback, e.g. delay=-3 gives 5.
	if (err || v < 0)
		return fallback;
	return static_cast<guint32>(v);
}

static gboolean bool_key(GKeyFile *kf, const char *key, gboolean fallback)
{
	g_autoptr(GError) err = nullptr;
	gboolean v = g_key_file_get_boolean(kf, "sleep", key, &err);
	// Missing or unparsable values take the fallback.
	return err ? fallback : v;
}

// Stripped string value; none when missing or empty.
static char *text_key(GKeyFile *kf, const char *key)
{
	char *v = g_key_file_get_string(kf, "sleep", key, nullptr);
	if (!v)
		return nullptr;
	g_strstrip(v);
	if (!*v) {
		g_free(v);
		return nullptr;
	}
	return v;
}

void load_config(const char *path)
{
	g_autoptr(GKeyFile) kf = g_key_file_new();
	g_autoptr(GError) err = nullptr;
	if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &err)) {
		if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT))
			g_warning("%s: %s", path, err->message);
		// GLib keeps what it parsed before the fault; half a file could
		// still switch sleep off or to deep, so every key takes its default
		g_key_file_unref(kf);
		kf = g_key_file_new();
	}

	ds.enabled = bool_key(kf, "enabled", TRUE);
	ds.aod_clock = bool_key(kf, "aod_clock", TRUE);
	ds.delay = seconds_key(kf, "delay", 5);
	ds.wake_hold = seconds_key(kf, "wake_hold", 5);
	ds.wifi_hold = seconds_key(kf, "wifi_hold", 2);
	ds.aod_hold = seconds_key(kf, "aod_hold", 2);
	ds.boot_grace = seconds_key(kf, "boot_grace", 120);
	ds.poll = seconds_key(kf, "poll", 10);
	// poll never stays 0: a 0 from the file becomes 1.
	if (ds.poll == 0)
		ds.poll = 1;

	// Old strings are freed before reassignment, so loading again neither leaks nor keeps stale
	// commands.
	g_free(ds.before_sleep);
	ds.before_sleep = text_key(kf, "before_sleep");
	g_free(ds.after_sleep);
	ds.after_sleep = text_key(kf, "after_sleep");

	// Reset first, so a missing or unknown state means freeze; " deep " matches after stripping.
	ds.deep = FALSE;
	if (g_autofree char *state = g_key_file_get_string(kf, "sleep", "state", nullptr)) {
		g_strstrip(state);
		if (strcmp(state, "deep") == 0)
			ds.deep = TRUE;
		else if (strcmp(state, "freeze") != 0)
			g_warning("%s: state=%s is neither freeze nor deep: freeze", path, state);
	}

	// The previous hook is cleared before parsing, so a bad or absent deep_hook leaves none.
	g_clear_pointer(&ds.deep_hook, g_strfreev);
	if (g_autofree char *hook = text_key(kf, "deep_hook")) {
		g_autoptr(GError) perr = nullptr;
		char **argv = nullptr;
		if (g_shell_parse_argv(hook, nullptr, &argv, &perr))
			ds.deep_hook = argv;
		else
			g_warning("%s: deep_hook: %s", path, perr->message);
	}
}

void apply_kernel_word(void)
{
	char buf[4096];
	if (read_small("/proc/cmdline", buf, sizeof(buf)) < 0)
		return;
	// Stripping drops the trailing newline, so vesk.nosleep still matches as the last word.
	g_strstrip(buf);
	g_auto(GStrv) words = g_strsplit(buf, " ", -1);
	for (char **w = words; *w; w++)
		if (strcmp(*w, "vesk.nosleep") == 0)
			ds.enabled = FALSE;
}

void apply_options(const Options *opts)
{
	// Any state other than deep selects freeze here, without the warning load_config gives.
	if (opts->state)
		ds.deep = strcmp(opts->state, "deep") == 0;
	if (opts->for_seconds >= 1) {
		// test_end is in wall-clock seconds since the epoch; a for_seconds of 0 or less leaves the
		// run as configured.
		ds.test_end = g_get_real_time() / G_USEC_PER_SEC + opts->for_seconds;
		ds.boot_grace = 0;
		ds.enabled = TRUE;
	}
}

guint seconds_to_ms(guint64 seconds)
{
	guint64 ms = seconds * 1000;
	// E.g. 120 seconds gives 120000 ms; a value whose milliseconds exceed G_MAXUINT is clamped to
	// it.
	return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}
