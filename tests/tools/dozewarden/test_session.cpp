// Following the active user's screensaver: session states and transitions.
#include "fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// The line logged once the daemon follows uid 4242, the uid used in the test user's bus paths
// below.
const std::string follows = "following the screen of uid 4242";

class Session : public DozewardenTest
{
protected:
	// The test user is seat0's active user, with a session bus.
	void user_with_bus(bool screensaver, bool active)
	{
		// With `screensaver` false no screensaver is set up on the bus. `active` gives its initial
		// state.
		sb->start_session_bus();
		if (screensaver)
			sb->set_screensaver(true, active);
		sb->set_active_user(test_uid);
	}
};
} // namespace

// With no active user, the screen's state is reported as unknown.
TEST_F(Session, NoActiveSessionCountsAsScreenUnknown)
{
	start();
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
}

TEST_F(Session, ScreensaverAlreadyActiveAtStart)
{
	// delay=60 puts any sleep a minute after the screen goes off, so no sleep attempt falls inside
	// these checks.
	sb->conf("[sleep]\ndelay=60\n");
	user_with_bus(true, true);
	start();
	int f = d->wait_line("Message", follows);
	ASSERT_GE(f, 0) << d->transcript();
	ASSERT_GE(d->wait_line("DEBUG", "screen off", f), 0) << d->transcript();
	EXPECT_EQ(status(), "screen off, nothing holds it");
}

TEST_F(Session, ScreensaverAbsentThenAppearsThenVanishes)
{
	sb->conf("[sleep]\ndelay=60\n");
	user_with_bus(false, false);
	start();
	ASSERT_GE(d->wait_line("Message", follows), 0) << d->transcript();
	EXPECT_EQ(status(), "screen on, nothing holds it");

	sb->set_screensaver(true, true);
	int off = d->wait_line("DEBUG", "screen off");
	ASSERT_GE(off, 0) << d->transcript();
	sb->set_screensaver(false, false);
	ASSERT_GE(d->wait_line("DEBUG", "screen on", off), 0) << d->transcript();
	EXPECT_EQ(status(), "screen on, nothing holds it");
}

TEST_F(Session, AnswerFromAVanishedScreensaverIsDropped)
{
	sb->conf("[sleep]\ndelay=60\n");
	sb->start_session_bus();
	sb->session().on("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive",
			 [](GVariant *) {
				 // `hold` keeps the reply back until `release_held`, so the screensaver can vanish
				 // while the answer is still pending.
				 return MockReply::value(g_variant_new("(b)", TRUE)).hold();
			 });
	sb->set_screensaver(true, true);
	sb->set_active_user(test_uid);
	start();
	ASSERT_GE(d->wait_line("Message", follows), 0) << d->transcript();
	// Waits until the daemon has asked, so the vanishing happens between the question and its
	// answer.
	ASSERT_TRUE(sb->session().wait_call("GetActive"));
	// the screensaver quits before its "active" reaches the daemon
	sb->set_screensaver(false, false);
	sb->session().release_held();
	// the first status line's IsInhibited reply comes after the GetActive
	// answer; the second shows what that answer did
	status();
	EXPECT_EQ(status(), "screen on, nothing holds it");
	EXPECT_EQ(d->find_line("DEBUG", "screen off"), -1) << d->transcript();
}

TEST_F(Session, ActiveChangedFollowsAndIgnoresOtherTypes)
{
	sb->conf("[sleep]\ndelay=60\n");
	user_with_bus(true, false);
	start();
	ASSERT_GE(d->wait_line("Message", follows), 0) << d->transcript();
	EXPECT_EQ(status(), "screen on, nothing holds it");

	// Both signals have the wrong argument types and must leave the screen on. Only a single
	// boolean switches it.
	sb->screensaver_active_changed(g_variant_new("(s)", "true"));
	sb->screensaver_active_changed(g_variant_new("(bb)", TRUE, TRUE));
	EXPECT_EQ(status(), "screen on, nothing holds it");
	sb->screensaver_active_changed(g_variant_new("(b)", TRUE));
	int off = d->wait_line("DEBUG", "screen off");
	ASSERT_GE(off, 0) << d->transcript();
	sb->screensaver_active_changed(g_variant_new("(b)", FALSE));
	ASSERT_GE(d->wait_line("DEBUG", "screen on", off), 0) << d->transcript();
}

TEST_F(Session, GetActiveFailureCountsAsScreenOn)
{
	sb->start_session_bus();
	sb->session().on("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive",
			 [](GVariant *) {
				 return MockReply::fail("org.gnome.ScreenSaver.Error.Failed",
							"locked\nout");
			 });
	sb->set_screensaver(true, true);
	sb->set_active_user(test_uid);
	start();
	// The newline in the peer's error text is logged escaped as \x0a.
	ASSERT_GE(d->wait_line("DEBUG", "GetActive: GDBus.Error:org.gnome.ScreenSaver.Error.Failed: "
					"locked\\x0aout"),
		  0)
		<< d->transcript();
	EXPECT_EQ(status(), "screen on, nothing holds it");
}

TEST_F(Session, SessionBusClosedMeansScreenOn)
{
	// poll=1 makes the daemon retry the lost bus every second.
	sb->conf("[sleep]\ndelay=60\npoll=1\n");
	user_with_bus(true, true);
	start();
	int off = d->wait_line("DEBUG", "screen off");
	ASSERT_GE(off, 0) << d->transcript();
	sb->stop_session_bus();
	int closed = d->wait_line("Message", "session bus of uid 4242 closed", off);
	ASSERT_GE(closed, 0) << d->transcript();
	EXPECT_GE(d->wait_line("DEBUG", "screen on", off), 0);
	// the next check finds no bus and keeps trying
	EXPECT_GE(d->wait_line("DEBUG",
			       "session bus of uid 4242: Could not connect: No such file or directory",
			       closed),
		  0)
		<< d->transcript();
	// With no bus found, the screen goes from on to unknown.
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
}

TEST_F(Session, UserLogsOutAndAnotherLogsIn)
{
	sb->conf("[sleep]\ndelay=60\npoll=1\n");
	user_with_bus(true, true);
	start();
	int off = d->wait_line("DEBUG", "screen off");
	ASSERT_GE(off, 0) << d->transcript();

	// uid 4343 has no session bus, so the screen counts as on and connecting fails. Switching back
	// to the test user follows its still-active screensaver, and the screen is off again.
	sb->set_active_user(other_uid);
	int on = d->wait_line("DEBUG", "screen on", off);
	ASSERT_GE(on, 0) << d->transcript();
	EXPECT_GE(d->wait_line("DEBUG",
			       "session bus of uid 4343: Could not connect: No such file or directory",
			       on),
		  0)
		<< d->transcript();

	sb->set_active_user(test_uid);
	int back = d->wait_line("Message", follows, on);
	ASSERT_GE(back, 0) << d->transcript();
	EXPECT_GE(d->wait_line("DEBUG", "screen off", back), 0) << d->transcript();
}

namespace
{
// `auth_reply` is empty when the bus says nothing at all.
struct SilentBus {
	const char *name;
	std::string auth_reply; // what the bus says before it falls silent
};

std::ostream &operator<<(std::ostream &os, const SilentBus &c)
{
	return os << c.name;
}

const SilentBus silent_buses[] = {
	{"no_answer_at_all", ""},
	// the handshake succeeds and Hello is never answered
	{"authenticates_then_silent", "OK 0123456789abcdef0123456789abcdef\r\n"},
};

class SilentSessionBus : public Session, public ::testing::WithParamInterface<SilentBus>
{
};
} // namespace

TEST_P(SilentSessionBus, GivenUpAndRetriedWhileTheLoopRuns)
{
	const std::string timeout = "session bus of uid 4242: Timeout was reached";
	sb->conf("[sleep]\npoll=1\n");
	sb->start_hanging_session_bus(test_uid, GetParam().auth_reply);
	sb->set_active_user(test_uid);
	start();
	// the main loop answers while the connection waits for its answer
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
	int first = d->wait_line("DEBUG", timeout);
	ASSERT_GE(first, 0) << d->transcript();
	// the daemon closed its end when it gave up, and the next poll tried anew
	std::string log;
	// Polls every 5 ms, up to 4000 times (20 s), for "accepted", "closed", "accepted". The 25
	// characters compared below are exactly that text (9 + 7 + 9).
	for (int i = 0; i < 4000 && log.rfind("accepted\nclosed\naccepted\n", 0) != 0; i++) {
		usleep(5000);
		log = sb->hanging_bus_log();
	}
	EXPECT_EQ(log.substr(0, 25), "accepted\nclosed\naccepted\n");
	// A second timeout after the first confirms that the retry hangs and is given up on as well.
	ASSERT_GE(d->wait_line("DEBUG", timeout, first + 1), 0) << d->transcript();
	EXPECT_EQ(status(), "screen unknown (no session), nothing holds it");
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0) << d->transcript();
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, SilentSessionBus, ::testing::ValuesIn(silent_buses),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, RefusesABusSocketNotOwnedByTheUser)
{
	sb->start_session_bus();
	// the other user's socket path leads to the test user's bus
	mkdir("/run/user/4343", 0700);
	ASSERT_EQ(link("/run/user/4242/bus", "/run/user/4343/bus"), 0);
	sb->set_active_user(other_uid);
	start();
	EXPECT_GE(d->wait_line("DEBUG", "session bus of uid 4343: /run/user/4343/bus is not a "
					"socket of uid 4343"),
		  0)
		<< d->transcript();
	// A refused bus must never be followed.
	EXPECT_EQ(d->find_line("Message", "following the screen of uid 4343"), -1);
}

TEST_F(Session, RefusesABusServedByAnotherUser)
{
	// root listens on a socket that the user owns
	mkdir("/run/user/4242", 0700);
	ASSERT_EQ(chown("/run/user/4242", test_uid, test_uid), 0);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/run/user/4242/bus");
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(listen(fd, 4), 0);
	ASSERT_EQ(chown("/run/user/4242/bus", test_uid, test_uid), 0);
	sb->set_active_user(test_uid);
	start();
	EXPECT_GE(d->wait_line("DEBUG",
			       "session bus of uid 4242: the bus is served by uid 0, not 4242"),
		  0)
		<< d->transcript();
	// Closed only after the check, so the socket stays bound while the daemon connects.
	close(fd);
}

TEST_F(Session, BeforeAndAfterSleepCommandsPairUp)
{
	// boot_grace=0 and delay=0 make the daemon act as soon as the screen goes off. The commands
	// append to one file, so the order of their lines shows the pairing.
	sb->conf("[sleep]\nboot_grace=0\ndelay=0\n"
		 "before_sleep=/bin/sh -c 'echo before >> /run/sandbox/hooks'\n"
		 "after_sleep=/bin/sh -c 'echo after >> /run/sandbox/hooks'\n");
	user_with_bus(true, true);
	start();
	ASSERT_GE(d->wait_line("DEBUG", "screen off"), 0) << d->transcript();
	ASSERT_EQ(wait_file("/run/sandbox/hooks", "before\n"), "before\n");
	sb->set_screensaver(true, false);
	int on = d->wait_line("DEBUG", "screen on: running /bin/sh -c 'echo after >> "
				       "/run/sandbox/hooks'");
	ASSERT_GE(on, 0) << d->transcript();
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0);
	// After SIGTERM the file must still hold exactly one before and one after.
	EXPECT_EQ(wait_file("/run/sandbox/hooks", "before\nafter\n"), "before\nafter\n");
}

TEST_F(Session, QuitWithTheScreenOffRunsTheAfterSleepCommand)
{
	// The screen stays off until SIGTERM, so only quitting can run after_sleep. It is logged as a
	// "screen on" transition.
	sb->conf("[sleep]\nboot_grace=0\ndelay=0\n"
		 "before_sleep=/bin/sh -c 'echo before > /run/sandbox/before'\n"
		 "after_sleep=/bin/sh -c 'echo after > /run/sandbox/after'\n");
	user_with_bus(true, true);
	start();
	ASSERT_EQ(wait_file("/run/sandbox/before", "before\n"), "before\n");
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0) << d->transcript();
	EXPECT_GE(d->wait_line("DEBUG", "screen on: running /bin/sh -c 'echo after > "
					"/run/sandbox/after'"),
		  0)
		<< d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/after", "after\n"), "after\n");
}
