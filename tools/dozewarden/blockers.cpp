/*
 * Finds what holds the handset awake by asking sources in a fixed order: the system login
 * manager's inhibitors, the session manager, the modem service's voice calls, the kernel's sound
 * PCM status files, then Bluetooth media transports and HCI links. blocker returns the first
 * source's text, and later sources are then not queried. D-Bus queries go through call, and a null
 * reply counts as nothing blocking. Returned texts are GLib-allocated, and the queries use the
 * buses kept in ds.
 */
#include "blockers.h"

#include "daemon_state.h"
#include "log_text.h"

#include <cstring>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int call_timeout_ms = 2000;

static GVariant *call(GDBusConnection *bus, const char *dest, const char *path, const char *iface,
		      const char *method, GVariant *args, const char *reply_type,
		      GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE)
{
	// Errors are dropped: a failed call, a timeout or a reply not matching reply_type all give
	// null.
	return g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
					   G_VARIANT_TYPE(reply_type), flags, call_timeout_ms,
					   nullptr, nullptr);
}

static gboolean what_has_sleep(const char *what)
{
	// what is a colon-separated list; "shutdown:sleep" splits into shutdown and sleep and matches,
	// and whole-word matching keeps a name that merely contains sleep from counting.
	g_auto(GStrv) parts = g_strsplit(what, ":", -1);
	return g_strv_contains(parts, "sleep");
}

static char *logind_inhibitor(void)
{
	g_autoptr(GVariant) reply =
		call(ds.system_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
		     "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, "(a(ssssuu))");
	if (!reply)
		return nullptr;
	g_autoptr(GVariantIter) it = nullptr;
	g_variant_get(reply, "(a(ssssuu))", &it);
	const char *what, *who, *why, *mode;
	guint32 uid, pid;
	// The &s strings point into reply, so the text is built before reply is freed on return; only
	// block-mode inhibitors count, and the first one covering sleep is named.
	while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
		if (strcmp(mode, "block") == 0 && what_has_sleep(what)) {
			// who and why come from any local process
			g_autofree char *who_p = printable(who);
			g_autofree char *why_p = printable(why);
			return g_strdup_printf("%s (%s)", who_p, why_p);
		}
	}
	return nullptr;
}

static char *session_inhibitor(void)
{
	if (!ds.session_bus)
		return nullptr;
	g_autoptr(GVariant) reply =
		call(ds.session_bus, "org.gnome.SessionManager", "/org/gnome/SessionManager",
		     "org.gnome.SessionManager", "IsInhibited", g_variant_new("(u)", 4u), "(b)");
	if (!reply)
		return nullptr;
	gboolean inhibited;
	g_variant_get(reply, "(b)", &inhibited);
	return inhibited ? g_strdup("an app's session inhibitor") : nullptr;
}

static gboolean call_is_live(const char *path)
{
	g_autoptr(GVariant) reply =
		call(ds.system_bus, "org.freedesktop.ModemManager1", path,
		     "org.freedesktop.DBus.Properties", "Get",
		     g_variant_new("(ss)", "org.freedesktop.ModemManager1.Call", "State"), "(v)");
	if (!reply)
		return FALSE;
	g_autoptr(GVariant) state = nullptr;
	g_variant_get(reply, "(v)", &state);
	// A state that isn't an int32, or equals 7, counts as not live, as does a failed property
	// read.
	return g_variant_is_of_type(state, G_VARIANT_TYPE_INT32) &&
	       g_variant_get_int32(state) != 7;
}

// Asks a service's object manager for its objects and calls test on the
// properties of each one carrying iface, until test returns TRUE.
template <typename Test>
static gboolean any_managed_object(const char *service, const char *root, const char *iface,
				   Test test)
{
	g_autoptr(GVariant) reply =
		call(ds.system_bus, service, root, "org.freedesktop.DBus.ObjectManager",
		     "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", G_DBUS_CALL_FLAGS_NO_AUTO_START);
	if (!reply)
		return FALSE;
	g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
	GVariantIter it;
	g_variant_iter_init(&it, objects);
	GVariant *ifaces;
	while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", nullptr, &ifaces)) {
		// owned takes the reference to ifaces, so it is released each round and on the early
		// return.
		g_autoptr(GVariant) owned = ifaces;
		g_autoptr(GVariant) props =
			g_variant_lookup_value(ifaces, iface, G_VARIANT_TYPE("a{sv}"));
		if (props && test(props))
			return TRUE;
	}
	return FALSE;
}

static char *voice_call(void)
{
	gboolean live = any_managed_object(
		"org.freedesktop.ModemManager1", "/org/freedesktop/ModemManager1",
		"org.freedesktop.ModemManager1.Modem.Voice", [](GVariant *props) -> gboolean {
			g_autoptr(GVariant) calls =
				g_variant_lookup_value(props, "Calls", G_VARIANT_TYPE("ao"));
			if (!calls)
				return FALSE;
			// Each call path costs its own property read, each one bounded by the timeout.
			gsize n = g_variant_n_children(calls);
			for (gsize i = 0; i < n; i++) {
				const char *path = nullptr;
				g_variant_get_child(calls, i, "&o", &path);
				if (call_is_live(path))
					return TRUE;
			}
			return FALSE;
		});
	return live ? g_strdup("a call") : nullptr;
}

static char *running_audio(void)
{
	glob_t g{};
	char *found = nullptr;
	if (glob("/proc/asound/card*/pcm*/sub*/status", 0, nullptr, &g) == 0) {
		// Stops at the first substream in RUNNING or DRAINING state; unreadable status files are
		// passed over.
		for (size_t i = 0; i < g.gl_pathc && !found; i++) {
			g_autofree char *text = nullptr;
			if (!g_file_get_contents(g.gl_pathv[i], &text, nullptr, nullptr))
				continue;
			if (!strstr(text, "state: RUNNING") && !strstr(text, "state: DRAINING"))
				continue;
			g_auto(GStrv) parts = g_strsplit(g.gl_pathv[i], "/", -1);
			// E.g. /proc/asound/card0/pcm0p/sub0/status splits with a leading empty part, so
			// parts[3] is card0 and parts[4] is pcm0p.
			found = g_strdup_printf("audio (%s %s)", parts[3], parts[4]);
		}
	}
	globfree(&g);
	return found;
}

char *blocker(void)
{
	char *text = logind_inhibitor();
	if (!text)
		text = session_inhibitor();
	if (!text)
		text = voice_call();
	if (!text)
		text = running_audio();
	if (!text)
		text = bt_blocker();
	return text;
}

static gboolean bluetooth_audio(void)
{
	return any_managed_object("org.bluez", "/", "org.bluez.MediaTransport1",
				  [](GVariant *props) -> gboolean {
					  const char *state = nullptr;
					  return g_variant_lookup(props, "State", "&s", &state) &&
						 strcmp(state, "active") == 0;
				  });
}

// The kernel's HCI connection-list layout (HCIGETCONNLIST).
struct hci_conn_record {
	guint16 handle;
	guint8 bdaddr[6];
	guint8 type;
	guint8 out;
	guint16 state;
	guint32 link_mode;
};
struct hci_conn_list {
	guint16 dev_id;
	guint16 conn_num;
	// Sixteen records, the capacity passed in conn_num.
	hci_conn_record conn[16];
};
// 2 + 6 + 1 + 1 + 2 + 4 bytes with no padding; any other size would misread every record after the
// first.
static_assert(sizeof(hci_conn_record) == 16);

static constexpr int af_bluetooth = 31;
static constexpr int btproto_hci = 1;
static constexpr unsigned long hcigetconnlist = 0x800448D4;

static gboolean voice_link(void)
{
	// Without Bluetooth sockets, opening fails and there is no link to report.
	int sk = socket(af_bluetooth, SOCK_RAW | SOCK_CLOEXEC, btproto_hci);
	if (sk < 0)
		return FALSE;
	gboolean found = FALSE;
	// Probes device ids 0 to 3; a failing ioctl, such as for a missing adapter, skips that id.
	for (guint16 dev = 0; dev < 4 && !found; dev++) {
		hci_conn_list list{};
		list.dev_id = dev;
		// conn_num goes in as the array's capacity and comes back as the number of records filled;
		// the MIN below keeps reads within conn.
		list.conn_num = 16;
		if (ioctl(sk, hcigetconnlist, &list) < 0 || list.conn_num == 0)
			continue;
		unsigned n = MIN(list.conn_num, 16u);
		for (unsigned i = 0; i < n; i++)
			if ((list.conn[i].type & ~2u) == 0)
				found = TRUE;
	}
	close(sk);
	return found;
}

char *bt_blocker(void)
{
	// Media transports are checked before raw links.
	if (bluetooth_audio())
		return g_strdup("Bluetooth audio");
	if (voice_link())
		return g_strdup("a Bluetooth call (SCO)");
	return nullptr;
}
