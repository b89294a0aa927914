/*
 * Acts as a D-Bus peer on a bus connection of its own. A connection filter takes each incoming
 * method call, and dispatch() records it and picks a MockReply from the property table or the
 * handler table. The filter then answers at once, answers later from the mock's own main-loop
 * thread, holds the call for release_held(), or drops it. The tables, the call record and the held
 * list are shared with the test thread under mu_.
 */
#include "mock_bus.h"

#include <stdexcept>
#include <utility>

MockReply MockReply::value(GVariant *tuple)
{
	MockReply r;
	// The tuple is usually a fresh floating value from g_variant_new; taking the reference leaves
	// the reply owning exactly one, which the destructor drops.
	r.body = g_variant_take_ref(tuple);
	return r;
}

MockReply::MockReply(const MockReply &o)
	: body(o.body ? g_variant_ref(o.body) : nullptr), error(o.error), message(o.message),
	  delay_ms(o.delay_ms), never(o.never), held(o.held)
{
}

MockReply::MockReply(MockReply &&o) noexcept
	: body(std::exchange(o.body, nullptr)), error(std::move(o.error)),
	  message(std::move(o.message)), delay_ms(o.delay_ms), never(o.never), held(o.held)
{
}

// Taking the argument by value routes both copy and move assignment through here, and the old
// body, swapped into o, is released by o's destructor.
MockReply &MockReply::operator=(MockReply o) noexcept
{
	std::swap(body, o.body);
	error = std::move(o.error);
	message = std::move(o.message);
	delay_ms = o.delay_ms;
	never = o.never;
	held = o.held;
	return *this;
}

MockReply::~MockReply()
{
	if (body)
		g_variant_unref(body);
}

MockReply MockReply::fail(const char *name, const char *message)
{
	MockReply r;
	r.error = name;
	r.message = message;
	return r;
}

MockReply MockReply::silent()
{
	MockReply r;
	r.never = true;
	return r;
}

// Rvalue-qualified so the modifiers chain on a temporary, as in MockReply::value(t).after(50).
MockReply MockReply::hold() &&
{
	held = true;
	return std::move(*this);
}

MockReply MockReply::after(int ms) &&
{
	delay_ms = ms;
	return std::move(*this);
}

MockBus::MockBus(const std::string &address)
{
	GError *err = nullptr;
	conn_ = g_dbus_connection_new_for_address_sync(
		address.c_str(),
		static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
						  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, &err);
	if (!conn_) {
		std::string msg = err->message;
		g_error_free(err);
		throw std::runtime_error("mock bus: " + msg);
	}
	g_dbus_connection_set_exit_on_close(conn_, FALSE);
	ctx_ = g_main_context_new();
	loop_ = g_main_loop_new(ctx_, FALSE);
	// The loop runs a private context made thread-default in this thread, so the timeout sources
	// that delayed replies attach to ctx_ fire here rather than on the test's thread.
	thread_ = std::thread([this] {
		g_main_context_push_thread_default(ctx_);
		g_main_loop_run(loop_);
		g_main_context_pop_thread_default(ctx_);
	});
	g_dbus_connection_add_filter(conn_, filter, this, nullptr);
}

MockBus::~MockBus()
{
	// Closing first keeps new calls from reaching the filter; held calls are then dropped
	// unanswered, each giving back the reference the filter kept.
	close();
	for (auto &[call, reply] : held_)
		g_object_unref(call);
	// A quit before the thread reached g_main_loop_run() would be lost and
	// the join below would wait for ever; a source on the loop's context is
	// seen whenever the loop starts.
	GSource *quit = g_idle_source_new();
	g_source_set_callback(
		quit,
		[](gpointer loop) {
			g_main_loop_quit(static_cast<GMainLoop *>(loop));
			return G_SOURCE_REMOVE;
		},
		loop_, nullptr);
	g_source_attach(quit, ctx_);
	g_source_unref(quit);
	thread_.join();
	g_main_loop_unref(loop_);
	g_main_context_unref(ctx_);
	g_object_unref(conn_);
}

void MockBus::close()
{
	if (!g_dbus_connection_is_closed(conn_))
		g_dbus_connection_close_sync(conn_, nullptr, nullptr);
}

void MockBus::own(const char *name)
{
	// Synchronous with a 5 s time-out, so by the time own() returns the name is owned or an
	// exception is on its way.
	GVariant *r = g_dbus_connection_call_sync(
		conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
		"RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
		G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
	if (!r)
		throw std::runtime_error(std::string("cannot own ") + name);
	g_variant_unref(r);
}

void MockBus::disown(const char *name)
{
	GVariant *r = g_dbus_connection_call_sync(
		conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
		"ReleaseName", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
		G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
}

void MockBus::on(const char *path, const char *iface, const char *member, Handler handler)
{
	std::lock_guard lock(mu_);
	handlers_[{path, iface, member}] = std::move(handler);
}

void MockBus::property_reply(const char *path, const char *iface, const char *name,
			     MockReply reply)
{
	std::lock_guard lock(mu_);
	props_[{path, iface, name}] = std::move(reply);
}

void MockBus::property(const char *path, const char *iface, const char *name, GVariant *value)
{
	property_reply(path, iface, name, MockReply::value(g_variant_new("(v)", value)));
}

void MockBus::emit(const char *path, const char *iface, const char *member, GVariant *params)
{
	// A null destination broadcasts the signal, and the flush sends it before emit() returns,
	// ahead of whatever the test does next.
	g_dbus_connection_emit_signal(conn_, nullptr, path, iface, member, params, nullptr);
	g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

std::vector<MockCall> MockBus::calls()
{
	std::lock_guard lock(mu_);
	return calls_;
}

bool MockBus::wait_call(const std::string &member, std::chrono::milliseconds limit)
{
	std::unique_lock lock(mu_);
	return cv_.wait_for(lock, limit, [&] {
		for (auto &c : calls_)
			if (c.member == member)
				return true;
		return false;
	});
}

void MockBus::release_held()
{
	// The list is taken out under the lock and answered outside it, so calls arriving meanwhile
	// can still be held; replies go out in the order the filter appended them.
	std::vector<std::pair<GDBusMessage *, MockReply>> held;
	{
		std::lock_guard lock(mu_);
		held.swap(held_);
	}
	for (auto &[call, reply] : held) {
		answer(call, std::move(reply));
		g_object_unref(call);
	}
}

MockReply MockBus::dispatch(GDBusMessage *call)
{
	std::string path = g_dbus_message_get_path(call) ?: "";
	std::string iface = g_dbus_message_get_interface(call) ?: "";
	std::string member = g_dbus_message_get_member(call) ?: "";
	GVariant *params = g_dbus_message_get_body(call);
	Handler handler;
	{
		std::lock_guard lock(mu_);
		// Every call is recorded and waiters woken before a reply is chosen, including calls that
		// end up unanswered.
		calls_.push_back({path, iface, member,
				  (g_dbus_message_get_flags(call) &
				   G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) != 0});
		cv_.notify_all();
		// For Properties.Get the key is the call's path plus the interface and property named in
		// its arguments, and a table entry wins over any handler registered for Get itself.
		if (iface == "org.freedesktop.DBus.Properties" && member == "Get" && params &&
		    g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
			const char *pi, *pn;
			g_variant_get(params, "(&s&s)", &pi, &pn);
			auto it = props_.find({path, pi, pn});
			if (it != props_.end())
				return it->second;
		}
		auto it = handlers_.find({path, iface, member});
		if (it != handlers_.end())
			handler = it->second;
	}
	// The handler was copied out and runs without mu_ held, so it may itself call on() or
	// property() without deadlocking.
	if (handler)
		return handler(params);
	return MockReply::fail("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

void MockBus::answer(GDBusMessage *call, MockReply reply)
{
	GDBusMessage *msg;
	if (!reply.error.empty())
		msg = g_dbus_message_new_method_error_literal(call, reply.error.c_str(),
							      reply.message.c_str());
	else {
		msg = g_dbus_message_new_method_reply(call);
		if (reply.body)
			g_dbus_message_set_body(msg, reply.body);
	}
	g_dbus_connection_send_message(conn_, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
				       nullptr);
	g_object_unref(msg);
}

namespace
{
struct Delayed {
	MockBus *bus;
	GDBusMessage *call;
	MockReply reply;
	void (MockBus::*answer)(GDBusMessage *, MockReply);
};
} // namespace

// GDBus gives the filter a reference to each message, and returning nullptr consumes it so the
// connection does nothing more with it. Each branch below either drops that reference or hands it
// to whoever answers later.
GDBusMessage *MockBus::filter(GDBusConnection *, GDBusMessage *msg, gboolean incoming,
			      gpointer data)
{
	auto *self = static_cast<MockBus *>(data);
	if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
		return msg;
	MockReply reply = self->dispatch(msg);
	if (reply.never) {
		g_object_unref(msg);
		return nullptr;
	}
	if (reply.held) {
		// The reference moves into held_, to be answered and released by release_held(), or only
		// released by the destructor.
		std::lock_guard lock(self->mu_);
		self->held_.emplace_back(msg, std::move(reply));
		return nullptr;
	}
	if (reply.delay_ms <= 0) {
		self->answer(msg, std::move(reply));
		g_object_unref(msg);
		return nullptr;
	}
	// The record carries the bus, the call and the reply into a timeout source on the mock's own
	// context. The destroy notify releases the call and frees the record whether or not the
	// timeout fired.
	auto *d = new Delayed{self, msg, std::move(reply), &MockBus::answer};
	GSource *src = g_timeout_source_new(d->reply.delay_ms);
	g_source_set_callback(
		src,
		[](gpointer p) -> gboolean {
			auto *d = static_cast<Delayed *>(p);
			(d->bus->*(d->answer))(d->call, std::move(d->reply));
			return G_SOURCE_REMOVE;
		},
		d,
		[](gpointer p) {
			auto *d = static_cast<Delayed *>(p);
			g_object_unref(d->call);
			delete d;
		});
	g_source_attach(src, self->ctx_);
	g_source_unref(src);
	return nullptr;
}
