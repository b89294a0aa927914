/*
 * Follows seat0's active user and whether that user's screensaver is active. session_check polls
 * logind. When the user differs from the one followed, it drops the old session bus and starts an
 * asynchronous connection as the new user; on_connected then subscribes to ActiveChanged and
 * watches the screensaver's name. Every screen change goes through set_screen_off, which schedules
 * the first attempt when the screen goes off, and bumps generation and runs after_sleep when it
 * comes on. Losing the bus, the screensaver or the user, or a failed GetActive, counts as the
 * screen being on.
 */
#include "session.h"

#include "daemon_state.h"
#include "config.h"
#include "log_text.h"
#include "sleep_cycle.h"
#include "user_bus.h"

#include <cstring>

static constexpr int call_timeout_ms = 2000;

// Synchronous Properties.Get on logind with a 2 s limit. It returns the unwrapped value, owned by
// the caller, or nullptr on any failure, and the error itself is discarded.
static GVariant *get_property(const char *path, const char *iface, const char *name)
{
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
		ds.system_bus, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties",
		"Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
		G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
	if (!reply)
		return nullptr;
	GVariant *v = nullptr;
	g_variant_get(reply, "(v)", &v);
	return v;
}

// seat0's active user; FALSE when there is none or logind does not answer.
static gboolean active_user(guint32 *uid)
{
	g_autoptr(GVariant) session =
		get_property("/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
			     "ActiveSession");
	// ActiveSession is a pair of session id and object path; the path "/" means seat0 has no
	// session.
	if (!session || !g_variant_is_of_type(session, G_VARIANT_TYPE("(so)")))
		return FALSE;
	const char *path = nullptr;
	g_variant_get(session, "(&s&o)", nullptr, &path);
	if (!path || strcmp(path, "/") == 0)
		return FALSE;
	g_autoptr(GVariant) user = get_property(path, "org.freedesktop.login1.Session", "User");
	if (!user || !g_variant_is_of_type(user, G_VARIANT_TYPE("(uo)")))
		return FALSE;
	// User is a pair of uid and user object path; only the uid is kept.
	g_variant_get(user, "(u&o)", uid, nullptr);
	return TRUE;
}

// Starts after_sleep without waiting for it; the child keeps running after the GSubprocess
// reference is dropped. A parse failure and a spawn failure both reach the one warning through
// err.
static void run_after_sleep(void)
{
	if (!ds.after_sleep)
		return;
	g_autoptr(GError) err = nullptr;
	g_auto(GStrv) argv = nullptr;
	if (g_shell_parse_argv(ds.after_sleep, nullptr, &argv, &err)) {
		g_autoptr(GSubprocess) proc =
			g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &err);
		if (proc) {
			g_debug("screen on: running %s", ds.after_sleep);
			return;
		}
	}
	g_warning("after_sleep: %s", err->message);
}

void set_screen_off(gboolean off)
{
	// Normalised so that any nonzero value compares equal to TRUE in the duplicate check below.
	off = !!off;
	if (ds.screen_off == off)
		return;
	ds.screen_off = off;
	g_debug("screen %s", off ? "off" : "on");
	if (off) {
		// Each off period arms before_sleep once; try_sleep starts it only after the delay and the
		// other gates.
		ds.before_pending = ds.before_sleep != nullptr;
		// First attempt after delay seconds, for example delay 30 gives a 30000 ms timer for
		// try_sleep.
		schedule(seconds_to_ms(ds.delay));
		return;
	}
	// A new generation marks any attempt already inside a worker as stale: on_count and classify
	// compare job->generation with it.
	ds.generation++;
	cancel_try();
	// after_pending is set only once before_sleep has actually started, so after_sleep runs only
	// in pairs with it.
	if (ds.after_pending) {
		ds.after_pending = FALSE;
		run_after_sleep();
	}
}

// Undoes follow: the name watch, the signal subscription, the closed handler (matched by &ds as
// its data), and then the reference. Each id is zeroed, so a second call does nothing.
void drop_session_bus(void)
{
	if (ds.ss_watch_id) {
		g_bus_unwatch_name(ds.ss_watch_id);
		ds.ss_watch_id = 0;
	}
	if (ds.ss_signal_id) {
		g_dbus_connection_signal_unsubscribe(ds.session_bus, ds.ss_signal_id);
		ds.ss_signal_id = 0;
	}
	if (ds.session_bus) {
		g_signal_handlers_disconnect_matched(ds.session_bus, G_SIGNAL_MATCH_DATA, 0, 0,
						     nullptr, nullptr, &ds);
		g_clear_object(&ds.session_bus);
	}
}

static void on_sess_closed(GDBusConnection *, gboolean, GError *, gpointer)
{
	g_message("session bus of uid %u closed", ds.session_uid);
	// Acts only while a bus is still followed.
	if (ds.session_bus) {
		drop_session_bus();
		set_screen_off(FALSE);
	}
}

static void on_active_changed(GDBusConnection *, const char *, const char *, const char *,
			      const char *, GVariant *params, gpointer)
{
	// A malformed ActiveChanged is ignored rather than read.
	if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)")))
		return;
	gboolean active;
	g_variant_get(params, "(b)", &active);
	// An active screensaver means the screen is off.
	set_screen_off(active);
}

// data is the ss_owner_changes value at the moment GetActive was sent.
static void on_get_active(GObject *src, GAsyncResult *res, gpointer data)
{
	g_autoptr(GError) err = nullptr;
	g_autoptr(GVariant) reply =
		g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
	// an answer from a bus that is no longer followed, or about a screensaver
	// that has vanished (or come back) since, changes nothing
	if (G_DBUS_CONNECTION(src) != ds.session_bus ||
	    GPOINTER_TO_UINT(data) != ds.ss_owner_changes)
		return;
	// A failed GetActive counts as the screen being on.
	if (!reply) {
		g_autofree char *msg = printable(err->message);
		g_debug("GetActive: %s", msg);
		set_screen_off(FALSE);
		return;
	}
	gboolean active;
	g_variant_get(reply, "(b)", &active);
	set_screen_off(active);
}

// A new owner of the name: the counter goes up so that replies to earlier calls are dropped, and
// the new call is tagged with the new count. For example, appear (1), vanish (2), appear (3): only
// the reply tagged 3 is used.
static void on_ss_appeared(GDBusConnection *conn, const char *, const char *, gpointer)
{
	ds.ss_owner_changes++;
	g_dbus_connection_call(conn, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
			       "org.gnome.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
			       G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, on_get_active,
			       GUINT_TO_POINTER(ds.ss_owner_changes));
}

static void on_ss_vanished(GDBusConnection *, const char *, gpointer)
{
	ds.ss_owner_changes++;
	set_screen_off(FALSE);
}

// Takes over the caller's reference to conn. With exit_on_close off, a closed user bus does not
// end the daemon; on_sess_closed runs instead.
static void follow(GDBusConnection *conn, guint32 uid)
{
	ds.session_bus = conn;
	ds.session_uid = uid;
	g_dbus_connection_set_exit_on_close(conn, FALSE);
	g_signal_connect(conn, "closed", G_CALLBACK(on_sess_closed), &ds);
	ds.ss_signal_id = g_dbus_connection_signal_subscribe(
		conn, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
		"/org/gnome/ScreenSaver", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_active_changed,
		nullptr, nullptr);
	// The watcher reports the name's current state at once, so a screensaver that is already
	// running gets its first GetActive from on_ss_appeared.
	ds.ss_watch_id = g_bus_watch_name_on_connection(conn, "org.gnome.ScreenSaver",
							G_BUS_NAME_WATCHER_FLAGS_NONE,
							on_ss_appeared, on_ss_vanished, nullptr, nullptr);
	g_message("following the screen of uid %u", uid);
}

static void on_connected(GObject *, GAsyncResult *res, gpointer data)
{
	auto uid = GPOINTER_TO_UINT(data);
	g_autoptr(GError) err = nullptr;
	GDBusConnection *conn = user_bus_connect_finish(res, &err);
	// Cancelled means stop_connecting has already cleared sess_connecting and may have started a
	// newer attempt; clearing it here would lose that one.
	if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
		return; // given up for another user; the state belongs to that attempt
	// The attempt is over, whatever its outcome.
	g_clear_object(&ds.sess_connecting);
	if (!conn) {
		g_autofree char *msg = printable(err->message);
		g_debug("session bus of uid %u: %s", uid, msg);
		return;
	}
	follow(conn, uid);
}

static void stop_connecting(void)
{
	if (!ds.sess_connecting)
		return;
	g_cancellable_cancel(ds.sess_connecting);
	g_clear_object(&ds.sess_connecting);
}

// Leaves things as they are when the same user is already followed or already being connected.
// Otherwise it drops the old bus (counting the screen as on) and cancels any connection under way
// before looking at the new user.
gboolean session_check(gpointer)
{
	guint32 uid = 0;
	gboolean have_user = active_user(&uid);

	if (ds.session_bus && have_user && uid == ds.session_uid)
		return G_SOURCE_CONTINUE;
	if (ds.sess_connecting && have_user && uid == ds.connecting_uid)
		return G_SOURCE_CONTINUE;
	if (ds.session_bus) {
		drop_session_bus();
		set_screen_off(FALSE);
	}
	stop_connecting();
	// No active user, for example on the login screen: nothing is followed until the next poll.
	if (!have_user)
		return G_SOURCE_CONTINUE;

	// The uid switch below is process-wide; a worker may be writing
	// /sys/power, which must stay root's.
	if (ds.busy) {
		// run_deferred_session_check repeats this check when each worker finishes.
		ds.session_check_deferred = TRUE;
		g_debug("session bus of uid %u: waiting for the sleep worker", uid);
		return G_SOURCE_CONTINUE;
	}
	ds.sess_connecting = g_cancellable_new();
	ds.connecting_uid = uid;
	// The result arrives in on_connected, with the uid carried as its user data.
	user_bus_connect(uid, ds.sess_connecting, on_connected, GUINT_TO_POINTER(uid));
	return G_SOURCE_CONTINUE;
}

void run_deferred_session_check(void)
{
	if (!ds.session_check_deferred || ds.busy)
		return;
	// Cleared before the check, so a check that is deferred again sets the flag afresh.
	ds.session_check_deferred = FALSE;
	session_check(nullptr);
}
