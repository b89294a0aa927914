// A scriptable D-Bus peer: answers method calls from a table of handlers,
// with any reply type, an error, a delay or no reply at all.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct MockReply {
	GVariant *body = nullptr; // a tuple, one reference owned
	std::string error;        // D-Bus error name; empty for a normal reply
	std::string message;
	int delay_ms = 0;
	bool never = false; // leave the caller to its time-out
	bool held = false;  // kept until MockBus::release_held()

	static MockReply value(GVariant *tuple);
	static MockReply fail(const char *name, const char *message);
	static MockReply silent();
	MockReply hold() &&;
	MockReply after(int ms) &&;

	MockReply() = default;
	MockReply(const MockReply &o);
	MockReply(MockReply &&o) noexcept;
	MockReply &operator=(MockReply o) noexcept;
	~MockReply();
};

struct MockCall {
	std::string path, iface, member;
	bool no_auto_start;
};

class MockBus
{
public:
	using Handler = std::function<MockReply(GVariant *params)>;

	explicit MockBus(const std::string &address);
	~MockBus();
	MockBus(const MockBus &) = delete;
	MockBus &operator=(const MockBus &) = delete;

	void own(const char *name);
	void disown(const char *name);
	void on(const char *path, const char *iface, const char *member, Handler handler);
	// org.freedesktop.DBus.Properties.Get answers from this table ("(v)").
	void property(const char *path, const char *iface, const char *name, GVariant *value);
	void property_reply(const char *path, const char *iface, const char *name, MockReply reply);
	void emit(const char *path, const char *iface, const char *member, GVariant *params);
	std::vector<MockCall> calls();
	// Wait (bounded, for safety only) until a call of this member has come.
	bool wait_call(const std::string &member,
		       std::chrono::milliseconds limit = std::chrono::seconds(20));
	// Send the replies that were held back, in the order the calls came.
	void release_held();
	void close();

private:
	using Key = std::tuple<std::string, std::string, std::string>;
	static GDBusMessage *filter(GDBusConnection *, GDBusMessage *msg, gboolean incoming,
				    gpointer self);
	void answer(GDBusMessage *call, MockReply reply);
	MockReply dispatch(GDBusMessage *call);

	GDBusConnection *conn_ = nullptr;
	GMainContext *ctx_ = nullptr;
	GMainLoop *loop_ = nullptr;
	std::thread thread_;
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<std::pair<GDBusMessage *, MockReply>> held_;
	std::map<Key, Handler> handlers_;
	std::map<Key, MockReply> props_;
	std::vector<MockCall> calls_;
};
