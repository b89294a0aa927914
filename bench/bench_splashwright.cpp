// splashwright apply on a full-size (64 MiB) up_param image with all three pictures replaced,
// against a plain read, write and read-back of the same file, and its peak memory against
// three images of the partition.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// 64 MiB: the size the image is padded to and the unit of peak_vs_3L.
constexpr size_t partition_length = 64 << 20;

struct Child {
	int status;
	double seconds;
	long peak_kib;
};

// Runs argv as a child with stdout sent to /dev/null and waits for it. status is the exit code, -1
// when the child did not exit normally, and 127 when exec failed. seconds is wall time from before
// fork to after the wait; peak_kib is ru_maxrss, which Linux reports in KiB.
Child run(const std::vector<std::string> &argv)
{
	auto start = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		std::vector<char *> args;
		for (const std::string &arg : argv)
			args.push_back(const_cast<char *>(arg.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	wait4(pid, &status, 0, &usage);
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took.count(), usage.ru_maxrss};
}

void must(const std::vector<std::string> &argv)
{
	if (run(argv).status != 0)
		throw std::runtime_error("failed: " + argv[0]);
}

// Fills length bytes with xorshift words from the seed, so each file differs from the others but
// is the same on every run. One word past length/4 covers a length that is not a multiple of 4.
void write_noise(const std::string &path, size_t length, uint32_t seed)
{
	std::vector<uint32_t> words(length / 4 + 1);
	uint32_t state = seed * 2654435761u + 1;
	for (uint32_t &w : words) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		w = state;
	}
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(words.data()),
		   static_cast<std::streamsize>(length));
}

// An archive that fills most of the partition, so that the write covers most of it too.
struct Workspace {
	// Archives five noise files of 4+40+2+1+6 = 53 MiB and pads the archive with zeros to 64 MiB.
	// A blocking factor of 1 keeps tar from padding to its default record size. The new logo is
	// 1000 bytes shorter and svb_orange 5000 bytes longer than the old ones; booting_warning keeps
	// its size.
	Workspace()
	{
		char pattern[] = "/tmp/bench_splashwright.XXXXXX";
		if (!mkdtemp(pattern))
			throw std::runtime_error("mkdtemp");
		dir = pattern;
		original = dir + "/up_param.orig";
		image = dir + "/up_param.img";
		std::string source = dir + "/source", pictures_dir = dir + "/pictures";
		must({"mkdir", "-p", source, pictures_dir});
		write_noise(source + "/logo.jpg", 4 << 20, 1);
		write_noise(source + "/param.bin", 40 << 20, 2);
		write_noise(source + "/svb_orange.jpg", 2 << 20, 3);
		write_noise(source + "/booting_warning.jpg", 1 << 20, 4);
		write_noise(source + "/tail.bin", 6 << 20, 5);
		must({"tar", "--format=ustar", "--blocking-factor=1", "-C", source, "-cf", original,
		      "logo.jpg", "param.bin", "svb_orange.jpg", "booting_warning.jpg",
		      "tail.bin"});
		std::filesystem::resize_file(original, partition_length);
		write_noise(pictures_dir + "/logo.jpg", (4 << 20) - 1000, 6);
		write_noise(pictures_dir + "/svb_orange.jpg", (2 << 20) + 5000, 7);
		write_noise(pictures_dir + "/booting_warning.jpg", 1 << 20, 8);
		pictures = pictures_dir;
	}
	// Removes the whole temporary tree, archive and pictures included.
	~Workspace() { std::filesystem::remove_all(dir); }

	// Each iteration starts from a fresh copy, so apply never sees an image it has already
	// changed.
	void restore() const
	{
		std::filesystem::copy_file(original, image,
					   std::filesystem::copy_options::overwrite_existing);
	}

	std::string dir;
	std::string original;
	std::string image;
	std::string pictures;
};

void BM_ApplyAllThreeOn64MiB(benchmark::State &state)
{
	Workspace space;
	double tool_seconds = 0, plain_seconds = 0;
	long peak_kib = 0;
	for (auto _ : state) {
		// The restore and the dd and cmp baseline run with timing paused; under manual time only
		// SetIterationTime counts.
		state.PauseTiming();
		space.restore();
		// dd rewrites the image onto itself in 1 MiB blocks, without truncating and with fsync,
		// then cmp reads it back against the original.
		Child plain = run({"sh", "-c",
				   "dd if=\"$0\" of=\"$0\" bs=1M conv=notrunc,fsync status=none && "
				   "cmp \"$0\" \"$1\"",
				   space.image, space.original});
		if (plain.status != 0)
			state.SkipWithError("dd and cmp failed");
		state.ResumeTiming();
		Child tool = run({SPLASHWRIGHT_BIN, "apply", space.image, space.pictures});
		if (tool.status != 0)
			state.SkipWithError("apply failed");
		state.SetIterationTime(tool.seconds);
		tool_seconds += tool.seconds;
		plain_seconds += plain.seconds;
		peak_kib = std::max(peak_kib, tool.peak_kib);
	}
	// ru_maxrss is in KiB: 150000 KiB is 153600000 bytes, about 146.5 MiB and 0.76 of the 3 × 64
	// MiB = 201326592-byte bound.
	double peak = static_cast<double>(peak_kib) * 1024;
	// Above 1 means apply took longer in total than the baseline over the same iterations; 0 when
	// no baseline time was recorded.
	state.counters["vs_dd_cmp"] = plain_seconds > 0 ? tool_seconds / plain_seconds : 0;
	state.counters["dd_cmp_ms"] =
	    plain_seconds * 1000 / static_cast<double>(state.iterations());
	state.counters["peak_MiB"] = peak / (1 << 20);
	state.counters["peak_vs_3L"] = peak / (3.0 * partition_length);
}

BENCHMARK(BM_ApplyAllThreeOn64MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
