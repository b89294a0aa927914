// The sleep blockers: what each check finds, their order, and how a check
// that fails, answers late or answers wrongly gives way to the next.
#include "fixture.h"

#include <sys/stat.h>

namespace
{
const char *const mm = "org.freedesktop.ModemManager1";
const char *const mm_path = "/org/freedesktop/ModemManager1";
const char *const om = "org.freedesktop.DBus.ObjectManager";
const char *const call_iface = "org.freedesktop.ModemManager1.Call";

// Registers a logind ListInhibitors handler on the system bus. The list text is copied into the
// handler, and each call parses it into a new reply, so a string literal passed in is enough.
void inhibitors(Sandbox &sb, const char *list)
{
	std::string text = list;
	sb.system().on("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors",
		       [text](GVariant *) {
			       return MockReply::value(g_variant_new_parsed(text.c_str()));
		       });
}

// Answers ListInhibitors with one fixed reply. The cases use it for an error, a reply of the wrong
// type and a late reply.
void logind_reply(Sandbox &sb, MockReply reply)
{
	sb.system().on("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors",
		       [reply](GVariant *) { return reply; });
}

// A modem with one voice interface listing these calls, each in its state.
void modem_calls(Sandbox &sb, std::vector<std::pair<std::string, GVariant *>> calls)
{
	// Owns the ModemManager name and serves one modem, Modem/0, with an empty Modem interface and
	// a Voice interface listing the given call paths. A call whose state is nullptr gets no State
	// property, so reading that call's state fails.
	auto &sys = sb.system();
	sys.own(mm);
	GVariantBuilder paths;
	g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
	for (auto &[path, state] : calls) {
		g_variant_builder_add(&paths, "o", path.c_str());
		if (state)
			sys.property(path.c_str(), call_iface, "State", state);
	}
	// %@ao splices the finished path array into the Calls variant.
	GVariant *objects = g_variant_new_parsed(
		"({objectpath '/org/freedesktop/ModemManager1/Modem/0': "
		"{'org.freedesktop.ModemManager1.Modem': @a{sv} {}, "
		"'org.freedesktop.ModemManager1.Modem.Voice': {'Calls': <%@ao>}}},)",
		g_variant_builder_end(&paths));
	// The reply is built once and captured by value, so every GetManagedObjects call gets the same
	// reply.
	MockReply reply = MockReply::value(objects);
	sys.on(mm_path, om, "GetManagedObjects", [reply](GVariant *) { return reply; });
}

// Owns org.bluez and serves one media transport at the root path with the given State. The state
// is pasted into the GVariant text, so it must not contain a quote.
void bluez_transport(Sandbox &sb, const char *state)
{
	sb.system().own("org.bluez");
	std::string text = std::string("({objectpath '/org/bluez/hci0/dev_00/fd0': "
				       "{'org.bluez.MediaTransport1': {'State': <'") +
			   state + "'>}}},)";
	sb.system().on("/", om, "GetManagedObjects", [text](GVariant *) {
		return MockReply::value(g_variant_new_parsed(text.c_str()));
	});
}

// Writes an ALSA-style PCM status file whose first line is "state: X".
void pcm_status(Sandbox &sb, const char *path, const char *state)
{
	sb.write_file(path, std::string("state: ") + state + "\nowner_pid   : 77\n");
}

// IsInhibited answers true only when inhibited is set and the flags argument is 4. Parameters of
// any other type leave flags at 0, which gives false. For example, (u 4) with inhibited true
// answers true, while (u 8) answers false.
void session_inhibited(Sandbox &sb, bool inhibited)
{
	sb.session().on("/org/gnome/SessionManager", "org.gnome.SessionManager", "IsInhibited",
			[inhibited](GVariant *params) {
				guint32 flags = 0;
				if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)")))
					g_variant_get(params, "(u)", &flags);
				return MockReply::value(g_variant_new("(b)", inhibited && flags == 4));
			});
}

// One blocker scenario. With session_bus set, the test starts the session bus and makes test_uid
// the active user before setup runs.
struct BlockerCase {
	const char *name;
	bool session_bus;
	std::function<void(Sandbox &)> setup;
	// held is the text expected after "held by ".
	std::string held; // empty: nothing holds it
};

std::ostream &operator<<(std::ostream &os, const BlockerCase &c)
{
	return os << c.name;
}

// A single block-mode inhibitor on "shutdown:sleep" from "Updater", which the daemon reports as
// "Updater (Installing)".
const char *const updater =
	"([('shutdown:sleep', 'Updater', 'Installing', 'block', uint32 0, uint32 1)],)";

// The precedence cases fix the check order: logind, then the session inhibitor, then a call, then
// ALSA audio, then Bluetooth. A check that errs, times out or returns the wrong type passes on to
// the next check.
const BlockerCase blocker_cases[] = {
	{"nothing", false, [](Sandbox &) {}, ""},
	{"logind_block_sleep", false, [](Sandbox &sb) { inhibitors(sb, updater); },
	 "Updater (Installing)"},
	{"logind_delay_mode", false,
	 [](Sandbox &sb) {
		 // Delay-mode inhibitors do not hold the sleep.
		 inhibitors(sb, "([('shutdown:sleep', 'Updater', 'Installing', 'delay', uint32 0, "
				"uint32 1)],)");
	 },
	 ""},
	{"logind_idle_only", false,
	 [](Sandbox &sb) {
		 // An inhibitor that covers only "idle" does not hold the sleep.
		 inhibitors(sb, "([('idle', 'Player', 'Video', 'block', uint32 0, uint32 1)],)");
	 },
	 ""},
	{"logind_first_matching_entry", false,
	 [](Sandbox &sb) {
		 // A is skipped because it covers only "idle". B's "sleeper:sleep" includes sleep, so B is
		 // reported ahead of C.
		 inhibitors(sb, "([('idle', 'A', 'a', 'block', uint32 0, uint32 1),"
				" ('sleeper:sleep', 'B', 'b', 'block', uint32 0, uint32 1),"
				" ('sleep', 'C', 'c', 'block', uint32 0, uint32 1)],)");
	 },
	 "B (b)"},
	{"logind_text_escaped", false,
	 [](Sandbox &sb) {
		 // Control characters in the who and why strings are shown as \xNN and backslashes are
		 // doubled. An inhibitor's text therefore cannot start a forged line in the status.
		 inhibitors(sb, "([('sleep', 'Evil\\nawake: forged', 'tab\\there\\\\', 'block', "
				"uint32 0, uint32 1)],)");
	 },
	 "Evil\\x0aawake: forged (tab\\x09here\\\\)"},
	{"logind_error_then_next", true,
	 [](Sandbox &sb) {
		 logind_reply(sb, MockReply::fail("org.freedesktop.DBus.Error.AccessDenied", "no"));
		 session_inhibited(sb, true);
	 },
	 "an app's session inhibitor"},
	{"logind_wrong_type_then_next", true,
	 [](Sandbox &sb) {
		 // A four-field tuple does not match logind's six-field signature, so the reply is treated
		 // as wrong-typed.
		 logind_reply(sb, MockReply::value(g_variant_new_parsed(
					  "([('sleep', 'W', 'w', 'block')],)")));
		 session_inhibited(sb, true);
	 },
	 "an app's session inhibitor"},
	{"logind_timeout_then_next", true,
	 [](Sandbox &sb) {
		 // well past the daemon's 2 s, even when it runs late
		 logind_reply(sb, MockReply::value(g_variant_new_parsed(updater)).after(8000));
		 // A delay of 8000 ms lets the daemon's 2 s limit expire first.
		 session_inhibited(sb, true);
	 },
	 "an app's session inhibitor"},
	{"session_inhibitor", true, [](Sandbox &sb) { session_inhibited(sb, true); },
	 "an app's session inhibitor"},
	{"session_not_inhibited", true, [](Sandbox &sb) { session_inhibited(sb, false); }, ""},
	{"session_silent_then_next", true,
	 [](Sandbox &sb) {
		 // The session manager never answers, so the daemon gives up on it and moves on to the
		 // call check.
		 sb.session().on("/org/gnome/SessionManager", "org.gnome.SessionManager",
				 "IsInhibited", [](GVariant *) { return MockReply::silent(); });
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(3)}});
	 },
	 "a call"},
	{"call_ringing", false,
	 [](Sandbox &sb) {
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(3)}});
	 },
	 "a call"},
	{"call_state_zero", false,
	 [](Sandbox &sb) {
		 // State 0 still counts as a live call. Only state 7, in the next case, does not.
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(0)}});
	 },
	 "a call"},
	{"call_terminated", false,
	 [](Sandbox &sb) {
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(7)}});
	 },
	 ""},
	{"call_state_wrong_type", false,
	 [](Sandbox &sb) {
		 // A State of uint32 instead of int32 is ignored, not taken as state 3.
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_uint32(3)}});
	 },
	 ""},
	{"call_state_failing_is_skipped", false,
	 [](Sandbox &sb) {
		 // Call/1 has no State to read. The daemon skips it and finds Call/2 in state 4.
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", nullptr},
				  {"/org/freedesktop/ModemManager1/Call/2", g_variant_new_int32(4)}});
	 },
	 "a call"},
	{"modem_wrong_reply_then_next", false,
	 [](Sandbox &sb) {
		 sb.system().own(mm);
		 sb.system().on(mm_path, om, "GetManagedObjects", [](GVariant *) {
			 // An a{sv} where a{oa{sa{sv}}} is expected makes the modem check give way to the
			 // audio check.
			 return MockReply::value(g_variant_new_parsed("(@a{sv} {},)"));
		 });
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "RUNNING");
	 },
	 "audio (card0 pcm0p)"},
	{"audio_capture_on_card1", false,
	 [](Sandbox &sb) {
		 // PREPARED does not hold the sleep. The holder's name comes from the card and pcm
		 // directories, here card1 pcm0c for capture.
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "PREPARED");
		 pcm_status(sb, "/proc/asound/card1/pcm0c/sub0/status", "RUNNING");
	 },
	 "audio (card1 pcm0c)"},
	{"audio_draining", false,
	 [](Sandbox &sb) { pcm_status(sb, "/proc/asound/card0/pcm3p/sub1/status", "DRAINING"); },
	 "audio (card0 pcm3p)"},
	{"audio_closed_and_prepared", false,
	 [](Sandbox &sb) {
		 // A "closed" status and a SETUP state both leave the sleep free.
		 sb.write_file("/proc/asound/card0/pcm0p/sub0/status", "closed\n");
		 pcm_status(sb, "/proc/asound/card0/pcm1p/sub0/status", "SETUP");
	 },
	 ""},
	{"audio_unreadable_is_skipped", false,
	 [](Sandbox &sb) {
		 // Writing a file under status/ turns status into a directory, so it cannot be read as a
		 // file and is skipped.
		 sb.write_file("/proc/asound/card0/pcm0p/sub0/status/x", "");
		 pcm_status(sb, "/proc/asound/card0/pcm1p/sub0/status", "RUNNING");
	 },
	 "audio (card0 pcm1p)"},
	{"bluetooth_audio", false, [](Sandbox &sb) { bluez_transport(sb, "active"); },
	 "Bluetooth audio"},
	{"bluetooth_idle", false, [](Sandbox &sb) { bluez_transport(sb, "idle"); }, ""},
	{"precedence_all_present", true,
	 [](Sandbox &sb) {
		 inhibitors(sb, updater);
		 session_inhibited(sb, true);
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(3)}});
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "RUNNING");
		 bluez_transport(sb, "active");
	 },
	 "Updater (Installing)"},
	{"precedence_without_logind", true,
	 [](Sandbox &sb) {
		 session_inhibited(sb, true);
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(3)}});
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "RUNNING");
		 bluez_transport(sb, "active");
	 },
	 "an app's session inhibitor"},
	{"precedence_call_before_audio", false,
	 [](Sandbox &sb) {
		 modem_calls(sb, {{"/org/freedesktop/ModemManager1/Call/1", g_variant_new_int32(3)}});
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "RUNNING");
		 bluez_transport(sb, "active");
	 },
	 "a call"},
	{"precedence_audio_before_bluetooth", false,
	 [](Sandbox &sb) {
		 pcm_status(sb, "/proc/asound/card0/pcm0p/sub0/status", "RUNNING");
		 bluez_transport(sb, "active");
	 },
	 "audio (card0 pcm0p)"},
	{"session_check_skipped_without_bus", false,
	 [](Sandbox &sb) {
		 // an inhibiting session manager, but on a bus that nobody's session uses
		 sb.start_session_bus();
		 // No user is made active, so no session points at this bus, and the daemon does not ask
		 // it.
		 session_inhibited(sb, true);
	 },
	 ""},
};

class Blockers : public DozewardenTest, public ::testing::WithParamInterface<BlockerCase>
{
};
} // namespace

TEST_P(Blockers, StatusLineNamesTheFirstHolder)
{
	// In session cases the bus exists and test_uid is active before setup installs mocks on
	// session(). Waiting for the "following the screen" line makes sure the daemon has picked that
	// session before status() is read.
	const BlockerCase &c = GetParam();
	if (c.session_bus) {
		sb->start_session_bus();
		sb->set_active_user(test_uid);
	}
	c.setup(*sb);
	start();
	if (c.session_bus) {
		ASSERT_GE(d->wait_line("Message", "following the screen of uid 4242"), 0)
			<< d->transcript();
	}
	// Without an active session the daemon reports the screen as unknown. With the mock session it
	// reports the screen as on.
	std::string screen = c.session_bus ? "screen on, " : "screen unknown (no session), ";
	EXPECT_EQ(status(), screen + (c.held.empty() ? "nothing holds it" : "held by " + c.held));

}

INSTANTIATE_TEST_SUITE_P(Dozewarden, Blockers, ::testing::ValuesIn(blocker_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(DozewardenTest, ModemManagerAndBlueZAreNeverStarted)
{
	// Both services could be activated on this bus; the daemon must not.
	for (const char *name : {"org.freedesktop.ModemManager1", "org.bluez"}) {
		// Each service file makes activation append its name to /run/sandbox/activated. The file's
		// appearing shows that the bus started that service.
		std::string file = sb->service_dir() + "/" + name + ".service";
		sb->write_file(file, std::string("[D-BUS Service]\nName=") + name +
					     "\nExec=/bin/sh -c 'echo " + name +
					     " >> /run/sandbox/activated'\n");
	}
	start();
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
	struct stat st;
	// stat fails as long as no service has been activated.
	EXPECT_NE(stat("/run/sandbox/activated", &st), 0) << "a service was started";

	// the same call without the flag does start it: the set-up is sound
	g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
		sb->system_address().c_str(),
		static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
						  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, nullptr);
	ASSERT_NE(bus, nullptr);
	// This call omits the no-auto-start flag, so the bus activates org.bluez. The reply itself is
	// not checked; only the file written by the activation matters.
	GVariant *r = g_dbus_connection_call_sync(
		bus, "org.bluez", "/",
		"org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, nullptr,
		G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
	// The file must hold exactly "org.bluez\n", so only the service just called was started.
	EXPECT_EQ(wait_file("/run/sandbox/activated", "org.bluez\n"), "org.bluez\n");
}

TEST_F(DozewardenTest, ModemManagerCallsCarryNoAutoStart)
{
	// Both names are owned, so the daemon's GetManagedObjects calls reach the mocks and are
	// recorded with their flags.
	modem_calls(*sb, {});
	bluez_transport(*sb, "idle");
	start();
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
	// The test expects exactly two GetManagedObjects calls, and each must carry no_auto_start.
	int flagged = 0;
	for (auto &c : sb->system().calls())
		if (c.member == "GetManagedObjects") {
			EXPECT_TRUE(c.no_auto_start) << c.path;
			flagged++;
		}
	EXPECT_EQ(flagged, 2);
}
