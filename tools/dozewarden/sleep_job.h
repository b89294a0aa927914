// The data of one sleep attempt, handed to the worker tasks.
#pragma once

#include <gio/gio.h>

struct SleepJob {
	guint32 generation;
	char count[32];
	gint32 err;
	double slept;
	gboolean deep;
	// the armed clock alarm: the state is never written once it has expired
	int alarm_fd;
};

// Workers: each blocks every signal in its own thread first, so that no
// signal interrupts a read or write of /sys/power.
void count_thread(GTask *task, gpointer source, gpointer job, GCancellable *cancel);
void sleep_thread(GTask *task, gpointer source, gpointer job, GCancellable *cancel);

// Run the deep-sleep hook with verb and, when given, argument (worker only).
void run_hook(const char *verb, const char *argument);
