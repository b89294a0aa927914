// The one record that the daemon's main-loop thread owns.
#pragma once

#include <gio/gio.h>

struct DaemonState {
	// settings
	gboolean enabled;
	gboolean aod_clock;
	guint32 delay;
	guint32 wake_hold;
	guint32 wifi_hold;
	guint32 aod_hold;
	guint32 boot_grace;
	guint32 poll;
	char *before_sleep;
	char *after_sleep;
	gboolean deep;
	char **deep_hook;

	// run-time state
	GMainLoop *main_loop;
	GDBusConnection *system_bus;
	GDBusConnection *session_bus;
	guint32 session_uid;
	guint32 ss_watch_id;
	guint32 ss_signal_id;
	// counts the screensaver's appearances and vanishings: a GetActive
	// answer from before the latest one is stale
	guint32 ss_owner_changes;
	gboolean screen_off;
	gboolean shutting_down;
	guint32 try_source;
	gint64 hold_until;
	gboolean busy;
	guint32 generation;
	int alarm_fd = -1;
	gboolean before_pending;
	gboolean after_pending;
	GSubprocess *before_proc;
	gint64 before_deadline;
	gint64 test_end;
	char *held;
	guint32 aod_parts;
	double slept_total;

	// a session-bus connection under way (cancelled when the user changes)
	GCancellable *sess_connecting;
	guint32 connecting_uid;
	// a session check that waited for a worker to finish
	gboolean session_check_deferred;
};

extern DaemonState ds;

// Replace an owned text by a copy of another (or none).
void set_text(char **field, const char *value);
