/*
 * The worker side of an attempt. count_thread reads /sys/power/wakeup_count into the job.
 * sleep_thread writes the count back and then the sleep state, wrapping both with the deep-sleep
 * hook and mem_sleep when deep is set. Results go into the job's err and slept fields, which the
 * main loop reads; only a failed count read makes a task fail.
 */
#include "sleep_job.h"

#include "daemon_state.h"
#include "small_files.h"
#include "system_bus.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

static void block_signals(void)
{
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void count_thread(GTask *task, gpointer, gpointer data, GCancellable *)
{
	block_signals();
	auto *job = static_cast<SleepJob *>(data);
	int fd = open("/sys/power/wakeup_count", O_RDONLY | O_CLOEXEC);
	ssize_t n = -1;
	// Taken right after open, so that a failed open reports its own errno.
	int err = errno;
	if (fd >= 0) {
		n = read(fd, job->count, sizeof(job->count) - 1);
		err = errno;
		close(fd);
	}
	if (n > 0) {
		job->count[n] = '\0';
		// Strips the trailing newline so the count can be written back exactly as it was read.
		g_strstrip(job->count);
		g_task_return_boolean(task, TRUE);
		return;
	}
	if (n == 0)
		err = EIO; // a kernel that answers with nothing
	g_task_return_new_error(task, G_IO_ERROR, g_io_error_from_errno(err), "wakeup_count: %s",
				n == 0 ? "no count" : g_strerror(err));
}

// Argument list: every word of deep_hook, then verb, then argument when given. It runs
// synchronously in the worker, and a failure only logs a warning.
void run_hook(const char *verb, const char *argument)
{
	if (!ds.deep_hook)
		return;
	g_autoptr(GPtrArray) argv = g_ptr_array_new();
	for (char **w = ds.deep_hook; *w; w++)
		g_ptr_array_add(argv, *w);
	g_ptr_array_add(argv, const_cast<char *>(verb));
	if (argument)
		g_ptr_array_add(argv, const_cast<char *>(argument));
	g_ptr_array_add(argv, nullptr);
	g_autoptr(GError) err = nullptr;
	int status = 0;
	if (!g_spawn_sync(nullptr, reinterpret_cast<char **>(argv->pdata), nullptr,
			  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
						   G_SPAWN_CHILD_INHERITS_STDIN),
			  nullptr, nullptr, nullptr, nullptr, &status, &err) ||
	    !g_spawn_check_wait_status(status, &err))
		g_warning("deep_hook %s: %s", verb, err->message);
}

// The clock alarm has fired already (its timer reads as ready).
static gboolean alarm_expired(int fd)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

static double boot_seconds(void)
{
	timespec ts{};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Order: prepare hook, mem_sleep set to deep, shutdown check, count written back (a stale one
// fails), alarm check, then the state write, which returns after the wake. mem_sleep goes back to
// s2idle and the resume hook gets the errno.
void sleep_thread(GTask *task, gpointer, gpointer data, GCancellable *)
{
	block_signals();
	auto *job = static_cast<SleepJob *>(data);

	if (job->deep) {
		run_hook("prepare", nullptr);
		job->err = write_whole("/sys/power/mem_sleep", "deep", 4);
		// When deep cannot be selected, the hook still gets resume with -1, and classify gets the
		// errno.
		if (job->err) {
			run_hook("resume", "-1");
			g_task_return_boolean(task, TRUE);
			return;
		}
	}

	// Checked from the worker right before the point of no return.
	if (system_stopping(ds.system_bus)) {
		job->err = ESHUTDOWN;
	} else {
		job->err = write_whole("/sys/power/wakeup_count", job->count, strlen(job->count));
		if (!job->err) {
			double before = boot_seconds();
			// A wake that came before the write would be lost to the
			// kernel's view: count it as cancelling this attempt.
			if (alarm_expired(job->alarm_fd))
				job->err = EBUSY;
			else if (job->deep)
				job->err = write_whole("/sys/power/state", "mem", 3);
			else
				job->err = write_whole("/sys/power/state", "freeze", 6);
			// CLOCK_BOOTTIME keeps counting while suspended, so the difference is the time spent
			// asleep.
			job->slept = boot_seconds() - before;
		}
	}

	if (job->deep) {
		char code[16];
		// The errno as decimal text, for example 0 after a normal wake.
		g_snprintf(code, sizeof(code), "%d", job->err);
		write_whole("/sys/power/mem_sleep", "s2idle", 6);
		run_hook("resume", code);
	}
	g_task_return_boolean(task, TRUE);
}
