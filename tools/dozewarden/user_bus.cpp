/*
 * Connects to a user's session bus as root, asynchronously. user_bus_connect checks that
 * /run/user/<uid>/bus is a socket owned by that uid. It switches the effective gid, groups and uid
 * to the user only around socket() and connect(), switches back, and checks the peer's
 * credentials. SASL EXTERNAL then runs by hand over the stream (AUTH sent, the OK line read, BEGIN
 * sent) before GDBus finishes the connection. A 2 s timer and the caller's cancellable both end
 * the attempt through give_up, and each failure after the handshake starts is returned through
 * fail.
 */
#include "user_bus.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

static constexpr guint connect_timeout_ms = 2000;

struct Identity {
	gid_t gid;
	std::vector<gid_t> groups;
};

// Looks up the user's primary gid and supplementary groups; the 16384-byte buffer holds the text
// of the passwd entry.
static gboolean user_identity(guint32 uid, Identity *id, GError **error)
{
	struct passwd pw, *res = nullptr;
	std::vector<char> buf(16384);
	if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
		g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "uid %u has no user entry", uid);
		return FALSE;
	}
	id->gid = pw.pw_gid;
	int n = 64;
	id->groups.resize(n);
	// When 64 slots are too few, getgrouplist returns -1 and sets n to the count it needs, and the
	// second call fills the grown vector.
	if (getgrouplist(pw.pw_name, pw.pw_gid, id->groups.data(), &n) < 0) {
		id->groups.resize(n);
		getgrouplist(pw.pw_name, pw.pw_gid, id->groups.data(), &n);
	}
	// n is the real count after either call.
	id->groups.resize(n);
	return TRUE;
}

[[noreturn]] static void cannot_become_root(int err)
{
	// A process that cannot regain root must not keep running as the user; abort() keeps the
	// noreturn promise on every path.
	g_error("cannot become root again: %s", g_strerror(err));
	abort();
}

// The process-wide switch lasts for socket() and a non-blocking connect() only.
static int connect_as_user(guint32 uid, const Identity &id, const char *path, GError **error)
{
	// Room for only 64 of root's groups: getgroups fails when there are more, and then no
	// connection is made.
	std::vector<gid_t> saved(64);
	int nsaved = getgroups(saved.size(), saved.data());
	if (nsaved < 0) {
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "getgroups: %s",
			    g_strerror(errno));
		return -1;
	}
	saved.resize(nsaved);

	// Groups and gid change while the effective uid is still 0, because afterwards the user could
	// not change them. setresgid changes only the effective gid, so the real and saved gids stay 0
	// for the way back.
	if (setgroups(id.groups.size(), id.groups.data()) < 0) {
		int e = errno;
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "setgroups %u: %s", uid,
			    g_strerror(e));
		return -1;
	}
	if (setresgid(-1, id.gid, -1) < 0) {
		int e = errno;
		if (setgroups(saved.size(), saved.data()) < 0)
			cannot_become_root(errno);
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "setegid %u: %s", id.gid,
			    g_strerror(e));
		return -1;
	}
	// When this fails, the gid and groups go back before the error is returned.
	if (setresuid(-1, uid, -1) < 0) {
		int e = errno;
		if (setresgid(-1, 0, -1) < 0 || setgroups(saved.size(), saved.data()) < 0)
			cannot_become_root(errno);
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "seteuid %u: %s", uid,
			    g_strerror(e));
		return -1;
	}

	// Non-blocking, so connect returns at once and the user identity lasts only these two calls.
	// Any errno from connect fails the attempt.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	int err = fd < 0 ? errno : 0;
	if (fd >= 0) {
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		g_strlcpy(addr.sun_path, path, sizeof(addr.sun_path));
		if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
			err = errno;
	}

	// The uid goes back first, since only with effective uid 0 can the gid and groups be restored.
	if (setresuid(-1, 0, -1) < 0)
		cannot_become_root(errno);
	if (setresgid(-1, 0, -1) < 0 || setgroups(saved.size(), saved.data()) < 0)
		cannot_become_root(errno);

	// Errors are reported only once root is fully restored.
	if (err) {
		if (fd >= 0)
			close(fd);
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not connect: %s",
			    g_strerror(err));
		return -1;
	}
	return fd;
}

static gboolean check_socket_owner(guint32 uid, const char *path, GError **error)
{
	struct stat st;
	// lstat does not follow a symlink at the path, so one there fails the S_ISSOCK test.
	if (lstat(path, &st) < 0) {
		int e = errno;
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "Could not connect: %s",
			    g_strerror(e));
		return FALSE;
	}
	if (!S_ISSOCK(st.st_mode) || st.st_uid != uid) {
		g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
			    "%s is not a socket of uid %u", path, uid);
		return FALSE;
	}
	return TRUE;
}

static gboolean check_peer(int fd, guint32 uid, GError **error)
{
	ucred cred{};
	socklen_t len = sizeof(cred);
	// SO_PEERCRED gives the credentials of the process that serves the socket, and they must match
	// the uid.
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
		int e = errno;
		g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "SO_PEERCRED: %s",
			    g_strerror(e));
		return FALSE;
	}
	if (cred.uid != uid) {
		g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
			    "the bus is served by uid %u, not %u", cred.uid, uid);
		return FALSE;
	}
	return TRUE;
}

// One connection attempt: SASL EXTERNAL by hand with the user's uid as the
// identity (GDBus would claim the real uid, 0, which the user's bus rightly
// rejects; its cross-namespace form cannot be asked for here), then GDBus
// takes over the authenticated stream and says Hello.
struct Attempt {
	// Owns the socket; give_up shuts it down.
	GSocketConnection *stream = nullptr;
	// Its own cancellable, kept separate so the timer can cancel without touching the caller's.
	GCancellable *cancel = nullptr; // ours: the caller's or the time-out cancels it
	gulong caller_handler = 0;
	GCancellable *caller = nullptr;
	guint timer = 0;
	gboolean timed_out = FALSE;
	// The AUTH line; it lives in the attempt so that it outlasts the asynchronous write.
	char hello[64];
	// The bus's reply, terminated after each read; got counts its bytes.
	char line[256];
	gsize got = 0;
};

// Task-data destructor, run when the last task reference goes. It removes a pending timer and the
// caller hook so that neither fires on a freed attempt.
static void attempt_free(gpointer p)
{
	auto *a = static_cast<Attempt *>(p);
	if (a->timer)
		g_source_remove(a->timer);
	if (a->caller_handler)
		g_cancellable_disconnect(a->caller, a->caller_handler);
	g_clear_object(&a->caller);
	g_clear_object(&a->cancel);
	g_clear_object(&a->stream);
	delete a;
}

// Ends the task with err, taking ownership of it, or with TIMED_OUT when the timer gave up, since
// err is then only the cancellation or shutdown the timer caused. It also drops the task reference
// that each step passes along.
static void fail(GTask *task, GError *err)
{
	auto *a = static_cast<Attempt *>(g_task_get_task_data(task));
	if (a->timed_out) {
		g_error_free(err);
		g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
					"Timeout was reached");
	} else {
		g_task_return_error(task, err);
	}
	g_object_unref(task);
}

static void on_connection(GObject *, GAsyncResult *res, gpointer data)
{
	auto *task = static_cast<GTask *>(data);
	auto *a = static_cast<Attempt *>(g_task_get_task_data(task));
	GError *err = nullptr;
	// On success the receiver owns the connection.
	GDBusConnection *conn = g_dbus_connection_new_finish(res, &err);
	if (!conn) {
		fail(task, err);
		return;
	}
	if (g_cancellable_is_cancelled(a->cancel)) {
		// done just as it was given up: its socket is shut down already
		g_object_unref(conn);
		fail(task, g_error_new(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
		return;
	}
	g_task_return_pointer(task, conn, g_object_unref);
	g_object_unref(task);
}

static void on_begin_sent(GObject *out, GAsyncResult *res, gpointer data)
{
	auto *task = static_cast<GTask *>(data);
	auto *a = static_cast<Attempt *>(g_task_get_task_data(task));
	GError *err = nullptr;
	if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, &err)) {
		fail(task, err);
		return;
	}
	// MESSAGE_BUS_CONNECTION makes GDBus send Hello; no authentication flags are given because
	// SASL is already done.
	g_dbus_connection_new(G_IO_STREAM(a->stream), nullptr,
			      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr, a->cancel,
			      on_connection, task);
}

static void read_reply(GTask *task);

static void on_reply_read(GObject *in, GAsyncResult *res, gpointer data)
{
	auto *task = static_cast<GTask *>(data);
	auto *a = static_cast<Attempt *>(g_task_get_task_data(task));
	GError *err = nullptr;
	gssize n = g_input_stream_read_finish(G_INPUT_STREAM(in), res, &err);
	if (n < 0) {
		fail(task, err);
		return;
	}
	if (n == 0) {
		fail(task, g_error_new(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED,
				       "the bus closed the connection"));
		return;
	}
	// For example, a 9-byte "OK 0123\r\n" arriving as reads of 4 and 5: after 4 there is no CRLF,
	// so another read; after 9 the CRLF is at offset 7 and end + 2 equals line + 9.
	a->got += n;
	a->line[a->got] = '\0';
	char *end = strstr(a->line, "\r\n");
	if (!end) {
		// Reached when the buffer holds 255 bytes and still has no CRLF.
		if (a->got + 1 >= sizeof(a->line)) {
			fail(task, g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
					       "overlong authentication reply"));
			return;
		}
		read_reply(task);
		return;
	}
	*end = '\0';
	// the bus sends nothing after OK until BEGIN, so no message bytes are lost
	// the bus's words go into the message as they came: whoever logs it
	// escapes the whole text once
	if (!g_str_has_prefix(a->line, "OK ") || end + 2 != a->line + a->got) {
		fail(task, g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
				       "authentication refused: %s", a->line));
		return;
	}
	GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(a->stream));
	// BEGIN ends SASL; from then on the stream carries D-Bus messages.
	g_output_stream_write_all_async(out, "BEGIN\r\n", 7, G_PRIORITY_DEFAULT, a->cancel,
					on_begin_sent, task);
}

static void read_reply(GTask *task)
{
	auto *a = static_cast<Attempt *>(g_task_get_task_data(task));
	GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(a->stream));
	// Reads into the free rest of line, keeping one byte back for the terminator.
	g_input_stream_read_async(in, a->line + a->got, sizeof(a->line) - 1 - a->got,
				  G_PRIORITY_DEFAULT, a->cancel, on_reply_read, task);
}

static void on_auth_sent(GObject *out, GAsyncResult *res, gpointer data)
{
	auto *task = static_cast<GTask *>(data);
	GError *err = nullptr;
	if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, &err)) {
		fail(task, err);
		return;
	}
	read_reply(task);
}

// GDBus says Hello from a thread of its own, bounded only by its 25 s call
// time-out and deaf to any cancellable: shutting the socket down ends that
// call at once (closing the descriptor would not wake its reader).
static void give_up(Attempt *a)
{
	// Cancelling first makes every pending step finish with CANCELLED.
	g_cancellable_cancel(a->cancel);
	g_socket_shutdown(g_socket_connection_get_socket(a->stream), TRUE, TRUE, nullptr);
}

static gboolean on_timeout(gpointer data)
{
	auto *a = static_cast<Attempt *>(data);
	// Zeroed because the source ends here, so attempt_free must not remove it again.
	a->timer = 0;
	a->timed_out = TRUE;
	give_up(a);
	return G_SOURCE_REMOVE;
}

static void on_caller_cancelled(GCancellable *, gpointer data)
{
	give_up(static_cast<Attempt *>(data));
}

void user_bus_connect(guint32 uid, GCancellable *cancellable, GAsyncReadyCallback callback,
		      gpointer user_data)
{
	// The task is handed to each step's callback in turn and unreffed in fail or on_connection.
	GTask *task = g_task_new(nullptr, cancellable, callback, user_data);
	g_autofree char *path = g_strdup_printf("/run/user/%u/bus", uid);
	GError *err = nullptr;
	Identity id;
	// The socket's owner is checked before any switch of identity.
	if (!check_socket_owner(uid, path, &err) || !user_identity(uid, &id, &err)) {
		g_task_return_error(task, err);
		g_object_unref(task);
		return;
	}
	int fd = connect_as_user(uid, id, path, &err);
	if (fd < 0) {
		g_task_return_error(task, err);
		g_object_unref(task);
		return;
	}
	if (!check_peer(fd, uid, &err)) {
		close(fd);
		g_task_return_error(task, err);
		g_object_unref(task);
		return;
	}
	// On success the GSocket owns fd.
	GSocket *sock = g_socket_new_from_fd(fd, &err);
	if (!sock) {
		close(fd);
		g_task_return_error(task, err);
		g_object_unref(task);
		return;
	}

	auto *a = new Attempt;
	a->stream = g_socket_connection_factory_create_connection(sock);
	g_object_unref(sock);
	a->cancel = g_cancellable_new();
	if (cancellable) {
		a->caller = G_CANCELLABLE(g_object_ref(cancellable));
		a->caller_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_caller_cancelled),
							  a, nullptr);
	}
	// The 2 s cover the whole handshake, Hello included.
	a->timer = g_timeout_add(connect_timeout_ms, on_timeout, a);
	g_task_set_task_data(task, a, attempt_free);

	// "\0AUTH EXTERNAL <hex digits of the uid's decimal text>\r\n"
	g_autofree char *uid_text = g_strdup_printf("%u", uid);
	GString *hex = g_string_new(nullptr);
	for (const char *p = uid_text; *p; p++)
		g_string_append_printf(hex, "%02x", static_cast<unsigned char>(*p));
	// %c with 0 puts the leading NUL byte at the front, and len counts it, so the write sends it
	// even though the buffer reads as an empty string.
	int len = g_snprintf(a->hello, sizeof(a->hello), "%cAUTH EXTERNAL %s\r\n", 0, hex->str);
	g_string_free(hex, TRUE);
	GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(a->stream));
	g_output_stream_write_all_async(out, a->hello, len, G_PRIORITY_DEFAULT, a->cancel,
					on_auth_sent, task);
}

GDBusConnection *user_bus_connect_finish(GAsyncResult *result, GError **error)
{
	// A new connection reference, or nullptr with the error set, such as CANCELLED or TIMED_OUT.
	return static_cast<GDBusConnection *>(g_task_propagate_pointer(G_TASK(result), error));
}
