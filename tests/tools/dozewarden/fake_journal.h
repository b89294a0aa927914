// journald as a service started by systemd meets it: standard output and
// error connected to the stream socket /run/systemd/journal/stdout, which
// makes GLib send each log record as fields to /run/systemd/journal/socket.
#pragma once

#include "log_store.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

using JournalEntry = std::map<std::string, std::string>;

class FakeJournal : public LogStore
{
public:
	// Binds both sockets under /run (the sandbox's own).
	FakeJournal();
	~FakeJournal();
	FakeJournal(const FakeJournal &) = delete;
	FakeJournal &operator=(const FakeJournal &) = delete;

	// A new connection to the stream socket, for a service's standard output
	// and error; the caller closes it once the service has it.
	int connect_stream();
	// Every record, fields as sent; the log lines (LogStore) hold those of
	// the domain "dozewarden", MESSAGE with the level from PRIORITY.
	std::vector<JournalEntry> entries();
	// What came on the stream connections (output outside the log).
	std::string stream_text();

private:
	void serve();
	void record(const char *data, size_t len);

	int native_ = -1;
	int stream_ = -1;
	int stop_[2] = {-1, -1};
	std::thread thread_;
	std::mutex mu_;
	std::vector<JournalEntry> entries_;
	std::string stream_text_;
};
