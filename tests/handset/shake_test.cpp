// Every scenario the handset knows, run under many schedules: shaking must
// change nothing a user sees and raise no report, and a seed must replay.
#include "machine.h"
#include "options.h"
#include "pictures.h"
#include "scenario_registry.h"

#include "core/sched.h"
#include "seed_sweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace vesk;
using namespace vesk::handset;
namespace fs = std::filesystem;

// What user space sees of a run, and the schedule it took.
struct Outcome {
	int status = -1;
	std::vector<std::string> results;        // the scenario's own result lines
	std::map<std::string, std::string> files; // pictures and data written, byte for byte
	std::vector<std::string> problems;       // kernel reports, protocol violations
	uint64_t schedule = 0;

	bool operator==(const Outcome &o) const
	{
		return status == o.status && results == o.results && files == o.files && problems == o.problems;
	}
};

Outcome run(const Scenario &sc, uint64_t seed, bool shake)
{
	Outcome out;
	// ctest runs the cases of one scenario side by side: each process gets its own directory.
	fs::path dir = fs::path(::testing::TempDir()) /
		       ("shake-" + sc.name + "-" + std::to_string(seed) + "-" + std::to_string(::getpid()));
	fs::path sound = dir.string() + "-sound";
	fs::remove_all(dir);
	fs::remove_all(sound);
	fs::create_directories(dir);
	fs::create_directories(sound);
	KernelConfig config;
	config.seed = seed;
	config.shake = shake;
	config.firmware_dir = VESK_FIRMWARE_DIR; // as vesk-handset without --firmware
	config.cmdline = Options().cmdline;      // and without --cmdline
	{
		Machine m(config);
		m.kernel().report_hook = nullptr;
		std::string err;
		if (!m.load_board(VESK_BOARD_DTB, err) || m.boot()) {
			out.problems.push_back("boot failed: " + err);
			return out;
		}
		Options opts;
		opts.seed = seed;
		opts.shake = shake;
		opts.for_ns = 1'000'000'000ull;
		opts.png_dir = dir.string();
		// Sound files are not compared byte for byte: a call's recordings
		// depend on when user space gets to run. What the scenarios measure
		// in them is printed, and compared.
		opts.wav_dir = sound.string();
		::testing::internal::CaptureStdout();
		out.status = sc.run(m, opts);
		std::string printed = ::testing::internal::GetCapturedStdout();
		if (!sc.saves_pictures)
			save_pictures(m, opts.png_dir);
		std::istringstream lines(printed);
		// Lines that name a file name it in this run's own directory.
		for (std::string line; std::getline(lines, line);) {
			if (line.rfind(sc.name + ": ", 0) != 0)
				continue;
			for (const fs::path &d : {sound, dir})
				for (size_t at; (at = line.find(d.string())) != std::string::npos;)
					line.replace(at, d.string().size(), "DIR");
			out.results.push_back(line);
		}
		for (const auto &b : m.kernel().bugs())
			out.problems.push_back(describe(b));
		for (const auto &v : m.checker().take())
			out.problems.push_back(v.model + ": " + v.text);
		out.schedule = sched().trace_hash();
	}
	for (const auto &e : fs::directory_iterator(dir)) {
		std::ifstream in(e.path(), std::ios::binary);
		out.files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
	}
	fs::remove_all(dir);
	fs::remove_all(sound);
	return out;
}

class Shake : public ::testing::TestWithParam<std::string> {};

TEST_P(Shake, UserSeesTheSameUnderEverySeed)
{
	const Scenario *sc = find_scenario(GetParam());
	ASSERT_NE(sc, nullptr);
	Outcome calm = run(*sc, 1, false);
	EXPECT_EQ(calm.status, 0);
	EXPECT_TRUE(calm.problems.empty()) << calm.problems.front();
	EXPECT_FALSE(calm.results.empty());
	std::set<uint64_t> schedules;
	for (uint64_t seed = 1; seed <= vesk::test::shake_seeds(6); seed++) {
		Outcome shaken = run(*sc, seed, true);
		schedules.insert(shaken.schedule);
		EXPECT_EQ(shaken.status, calm.status) << "VESK seed " << seed;
		EXPECT_EQ(shaken.results, calm.results) << "VESK seed " << seed;
		for (const auto &[name, bytes] : calm.files)
			EXPECT_TRUE(shaken.files.count(name) && shaken.files.at(name) == bytes)
			    << name << " differs under seed " << seed;
		EXPECT_EQ(shaken.files.size(), calm.files.size()) << "VESK seed " << seed;
		for (const auto &p : shaken.problems)
			ADD_FAILURE() << "seed " << seed << ": " << p;
	}
	std::printf("%s: %u seeds, %zu distinct schedules\n", sc->name.c_str(), vesk::test::shake_seeds(6), schedules.size());
	RecordProperty("distinct_schedules", (int)schedules.size());
}

TEST_P(Shake, ASeedReplaysExactly)
{
	// Replay is a property of the scheduler, not of memory: the sanitizer pass
	// leaves it to the default one and spends its time on the sweep.
	if (const char *r = std::getenv("VESK_SHAKE_REPLAY"); r && std::string(r) == "0")
		GTEST_SKIP() << "replay checked in the default run";
	const Scenario *sc = find_scenario(GetParam());
	ASSERT_NE(sc, nullptr);
	Outcome first = run(*sc, 5, true);
	Outcome again = run(*sc, 5, true);
	EXPECT_EQ(first.schedule, again.schedule);
	EXPECT_TRUE(first == again);
}

std::vector<std::string> scenario_names()
{
	std::vector<std::string> names;
	for (const auto &s : scenarios())
		names.push_back(s.name);
	return names;
}

INSTANTIATE_TEST_SUITE_P(Handset, Shake, ::testing::ValuesIn(scenario_names()),
			 [](const auto &info) {
				 std::string name = info.param;
				 for (char &c : name)
					 if (!isalnum((unsigned char)c))
						 c = '_';
				 return name;
			 });

} // namespace
