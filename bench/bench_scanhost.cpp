// scanhost's panel output on the booted handset: frame starts per idle
// virtual minute with psr on (limit 0) and per picture update (2), and the
// real time one virtual minute of a 60 Hz page-flip loop takes.
#include "machine.h"
#include "wiring/display.h"

#include "core/sched.h"
#include "drm_user.h"
#include "module/loader.h"

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace vesk;
using namespace vesk::handset;
using namespace vesk::bench;

// A handset whose panel attach has built the card, with a client on it.
struct Handset {
	// The machine is made with the struct, before start boots it, and the destructor below drops
	// it last.
	std::unique_ptr<Machine> m = std::make_unique<Machine>();
	DisplayOutput *out = nullptr;
	std::unique_ptr<test::DrmUser> user;
	uint32_t crtc = 0, plane = 0;

	// Boots the board, loads scanhost and frontpane, finds the decon0 model and opens a client
	// with atomic mode on. It returns "" or the reason it failed, which set_up turns into a
	// skipped run. Each benchmark builds a fresh Handset per iteration.
	std::string start()
	{
		if (std::string err = boot_board(*m); !err.empty())
			return err;
		if (modprobe("scanhost") || modprobe("frontpane"))
			return "loading the display modules failed";
		out = dynamic_cast<DisplayOutput *>(m->model("decon0"));
		user = std::make_unique<test::DrmUser>();
		if (!out || user->fd < 0)
			return "no card";
		user->set_cap(DRM_CLIENT_CAP_ATOMIC, 1);
		auto r = user->resources();
		// at(0) throws when the card has no CRTC or no plane, instead of yielding a bad id.
		crtc = r.crtcs.at(0);
		plane = r.planes.at(0);
		m->run_for(SECOND / 10);
		return {};
	}
	// A full-screen picture on the panel, a second after it went up.
	test::DumbBuffer show_picture()
	{
		test::DumbBuffer b;
		// A 1080 by 2280 XRGB8888 buffer of one colour; show puts it on the first plane and CRTC
		// at full size.
		user->create_buffer(1080, 2280, DRM_FORMAT_XRGB8888, 0x00336699, &b);
		user->show(plane, crtc, b.fb_id, 1080, 2280);
		m->run_for(SECOND);
		return b;
	}
	// Closes the client's fd through the client's own user handle, then drops the client before
	// the machine it runs on.
	~Handset()
	{
		if (user)
			user->user.close(user->fd);
		user.reset();
		m.reset();
	}
};

void BM_IdleMinuteWithPsr(benchmark::State &state)
{
	uint64_t frames = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		h.show_picture();
		// Frames are counted as a difference from here, so the boot and the second after the
		// picture went up are left out.
		uint64_t f = h.out->frames_started();
		h.m->run_for(60 * SECOND);
		frames += h.out->frames_started() - f;
	}
	// kAvgIterations divides by the iteration count; with Iterations(1) below it is the one run's
	// frame count. limit is reported beside it as the target.
	state.counters["frames_per_idle_min"] = benchmark::Counter((double)frames, benchmark::Counter::kAvgIterations);
	state.counters["limit"] = 0;
}

void BM_FramesPerUpdate(benchmark::State &state)
{
	const int updates = 100;
	uint64_t frames = 0, n = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		test::DumbBuffer b = h.show_picture();
		uint64_t f = h.out->frames_started();
		for (int i = 0; i < updates; i++) {
			// Each update marks a 64 by 64 corner of the shown buffer dirty and lets a quarter
			// virtual second pass, so 100 updates span 25 virtual seconds.
			h.user->dirty(b.fb_id, {{0, 0, 64, 64}});
			h.m->run_for(SECOND / 4);
		}
		frames += h.out->frames_started() - f;
		n += updates;
	}
	// For example 150 frames over 100 updates gives 1.5, under the limit of 2.
	state.counters["frames_per_update"] = (double)frames / (double)n;
	state.counters["limit"] = 2;
}

void BM_FlipLoop60HzVirtualMinute(benchmark::State &state)
{
	double real_s = 0;
	uint64_t flips = 0, frames = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		test::DumbBuffer b[2];
		for (auto &buf : b)
			h.user->create_buffer(1080, 2280, DRM_FORMAT_XRGB8888, 0x00808080, &buf);
		// b[0] is shown first and i starts at 1, so the first flip goes to b[1] and the flips
		// alternate from there.
		h.user->show(h.plane, h.crtc, b[0].fb_id, 1080, 2280);
		uint64_t f = h.out->frames_started();
		uint64_t end = sched().now() + 60 * SECOND;
		auto t0 = std::chrono::steady_clock::now();
		// Ends once virtual time is a minute past its start, or at the first failed flip, poll
		// timeout or failed event read; flips counts only flips whose event arrived.
		for (uint64_t i = 1; sched().now() < end; i++) {
			if (h.user->page_flip(h.crtc, b[i % 2].fb_id, i))
				break;
			drm_event_vblank ev;
			if (h.user->user.poll(h.user->fd, POLLIN, 100) <= 0 || h.user->read_event(&ev) <= 0)
				break;
			flips++;
		}
		// Only the flip loop is timed in real seconds; the boot and buffer setup happen before t0.
		real_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		frames += h.out->frames_started() - f;
	}
	state.counters["real_s_per_virtual_min"] = benchmark::Counter(real_s, benchmark::Counter::kAvgIterations);
	state.counters["flips"] = benchmark::Counter((double)flips, benchmark::Counter::kAvgIterations);
	state.counters["frames"] = benchmark::Counter((double)frames, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_IdleMinuteWithPsr)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FramesPerUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FlipLoop60HzVirtualMinute)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
