// Text from peers reaches the log with every control character escaped by
// the daemon itself: GLib escapes for standard error, but its journal writer
// (used under systemd) passes the message on as it is.
#include "fake_journal.h"
#include "fixture.h"

namespace
{
struct Writer {
	const char *name;
	bool journal;
};

std::ostream &operator<<(std::ostream &os, const Writer &w)
{
	return os << w.name;
}

const Writer writers[] = {{"stderr", false}, {"journal", true}};

// C0, DEL and C1 controls, as UTF-8 bytes.
bool has_control(const std::string &text)
{
	for (size_t i = 0; i < text.size(); i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c == 0x7f)
			return true;
		if (c == 0xc2 && i + 1 < text.size() &&
		    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
		    static_cast<unsigned char>(text[i + 1]) < 0xa0)
			return true;
	}
	return false;
}

class PeerText : public DozewardenTest, public ::testing::WithParamInterface<Writer>
{
protected:
	void TearDown() override
	{
		DozewardenTest::TearDown();
		journal.reset();
	}

	void start_daemon()
	{
		if (!GetParam().journal) {
			start();
			return;
		}
		// standard output and error on journald's stream socket, as a
		// service manager sets them up
		journal = std::make_unique<FakeJournal>();
		int fd = journal->connect_stream();
		d = sb->start({"--verbose"}, {}, false, fd);
		close(fd);
	}

	LogStore &log()
	{
		if (journal)
			return *journal;
		return *d;
	}

	std::string status_line()
	{
		size_t from = log().lines().size();
		d->signal(SIGUSR1);
		int i = log().wait_line_prefix("Message", "screen ", from);
		return i < 0 ? "(no status line)\n" + log().transcript() : log().lines()[i].text;
	}

	std::unique_ptr<FakeJournal> journal;
};
} // namespace

TEST_P(PeerText, EveryControlCharacterEscaped)
{
	sb->conf("[sleep]\ndelay=60\npoll=1\n");
	// a sleep inhibitor whose who holds a CSI and whose why a NEL
	sb->system().on("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
			"ListInhibitors", [](GVariant *) {
				GVariantBuilder b;
				g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssuu)"));
				g_variant_builder_add(&b, "(ssssuu)", "sleep", "Ed\u009b2Jitor",
						      "Sav\u0085ing", "block", 0u, 1u);
				return MockReply::value(g_variant_new("(a(ssssuu))", &b));
			});
	// the first user's bus refuses the daemon with such text, the second
	// user's screensaver fails with it
	sb->start_hanging_session_bus(other_uid, "REJECTED \u009b2J\x1b[0m\r\n");
	sb->start_session_bus(test_uid);
	sb->session().on("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive",
			 [](GVariant *) {
				 return MockReply::fail("org.gnome.ScreenSaver.Error.Failed",
							"locked\u009bout\u0085");
			 });
	sb->set_screensaver(true, true);
	sb->set_active_user(other_uid);
	start_daemon();

	EXPECT_GE(log().wait_line("DEBUG", "session bus of uid 4343: authentication refused: "
					   "REJECTED \\u009b2J\\x1b[0m"),
		  0)
		<< log().transcript();
	sb->set_active_user(test_uid);
	EXPECT_GE(log().wait_line("DEBUG", "GetActive: GDBus.Error:org.gnome.ScreenSaver.Error."
					   "Failed: locked\\u009bout\\u0085"),
		  0)
		<< log().transcript();
	EXPECT_EQ(status_line(), "screen on, held by Ed\\u009b2Jitor (Sav\\u0085ing)");
	for (auto &l : log().lines())
		EXPECT_FALSE(has_control(l.text)) << l.text;
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0) << log().transcript();
	if (journal) {
		EXPECT_EQ(journal->stream_text(), "");
	}
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, PeerText, ::testing::ValuesIn(writers),
			 [](const auto &info) { return std::string(info.param.name); });
