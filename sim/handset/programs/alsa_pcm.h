// A user-space ALSA client over the handset's files, as alsa-lib's hw
// plugin speaks to the kernel: the real uapi structures and ioctl numbers.
#pragma once

#include <linux/ioctl.h>
#include <sound/asound.h>

#include "fs/user.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::programs {

// A parameter space with everything allowed, as snd_pcm_hw_params_any().
inline snd_pcm_hw_params hw_params_any()
{
	// Every mask bit is set and every interval spans 0 to UINT_MAX. An rmask of all ones asks the
	// kernel to refine every parameter.
	snd_pcm_hw_params p;
	std::memset(&p, 0, sizeof(p));
	for (auto &m : p.masks)
		std::memset(m.bits, 0xff, sizeof(m.bits));
	for (auto &i : p.intervals) {
		i.min = 0;
		i.max = UINT_MAX;
	}
	p.rmask = ~0U;
	return p;
}

inline void hw_set_mask(snd_pcm_hw_params &p, int var, unsigned value)
{
	// Leaves exactly one choice: value >> 5 picks the 32-bit word and value & 31 picks the bit, so
	// value 37 sets bit 5 of word 1.
	snd_mask &m = p.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
	std::memset(m.bits, 0, sizeof(m.bits));
	m.bits[value >> 5] = 1U << (value & 31);
}

inline void hw_set(snd_pcm_hw_params &p, int var, unsigned value)
{
	snd_interval &i = p.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
	// Clearing the interval first also drops any openmin, openmax or empty flags before it is
	// pinned to one integer.
	i = {};
	i.min = i.max = value;
	i.integer = 1;
}

inline const snd_interval &hw_get(const snd_pcm_hw_params &p, int var)
{
	return p.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

inline bool hw_mask_has(const snd_pcm_hw_params &p, int var, unsigned value)
{
	const snd_mask &m = p.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
	return m.bits[value >> 5] & (1U << (value & 31));
}

struct PcmConfig {
	snd_pcm_format_t format = SNDRV_PCM_FORMAT_S32_LE;
	unsigned channels = 2;
	unsigned rate = 48000;
	unsigned period_frames = 480;
	unsigned periods = 4;
	snd_pcm_access_t access = SNDRV_PCM_ACCESS_RW_INTERLEAVED;
};

// One open PCM; every call returns what the system call returned (0 or -errno).
class AlsaPcm {
public:
	AlsaPcm(User &user, const std::string &path, bool nonblock = false) : user_(user)
	{
		// A failed open leaves fd_ negative, and ok() reports that. The negative value is what
		// callers print as the error.
		fd_ = user_.open(path, O_RDWR | (nonblock ? O_NONBLOCK : 0));
	}
	~AlsaPcm() { close(); }
	AlsaPcm(const AlsaPcm &) = delete;
	AlsaPcm &operator=(const AlsaPcm &) = delete;

	int fd() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	int close()
	{
		// Closing twice is harmless: after the first call fd_ is -1 and later calls return 0.
		int ret = fd_ >= 0 ? user_.close(fd_) : 0;
		fd_ = -1;
		return ret;
	}
	long ioctl(unsigned long cmd, void *arg = nullptr) { return user_.ioctl(fd_, (unsigned)cmd, arg); }

	long refine(snd_pcm_hw_params &p) { return ioctl(SNDRV_PCM_IOCTL_HW_REFINE, &p); }
	// Pins access, format, channels, rate, period size and period count. Every other parameter is
	// left open for the kernel to choose.
	snd_pcm_hw_params params_for(const PcmConfig &c)
	{
		snd_pcm_hw_params p = hw_params_any();
		hw_set_mask(p, SNDRV_PCM_HW_PARAM_ACCESS, (unsigned)c.access);
		hw_set_mask(p, SNDRV_PCM_HW_PARAM_FORMAT, (unsigned)c.format);
		hw_set(p, SNDRV_PCM_HW_PARAM_CHANNELS, c.channels);
		hw_set(p, SNDRV_PCM_HW_PARAM_RATE, c.rate);
		hw_set(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, c.period_frames);
		hw_set(p, SNDRV_PCM_HW_PARAM_PERIODS, c.periods);
		return p;
	}
	long set_params(const PcmConfig &c, snd_pcm_hw_params *out = nullptr)
	{
		snd_pcm_hw_params p = params_for(c);
		// The kernel writes the refined parameters back into p, and out receives them even when
		// the call fails.
		long ret = ioctl(SNDRV_PCM_IOCTL_HW_PARAMS, &p);
		if (out)
			*out = p;
		if (ret == 0) {
			// config_ and frame_bytes_ change only when the kernel accepts the parameters.
			// sw_params() and frame_bytes() therefore reflect the last accepted configuration.
			config_ = c;
			// S16_LE takes 2 bytes per sample and every other format is counted as 4, so S32_LE
			// stereo gives 8 bytes per frame.
			int width = c.format == SNDRV_PCM_FORMAT_S16_LE ? 2 : 4;
			frame_bytes_ = (unsigned)width * c.channels;
		}
		return ret;
	}
	long sw_params(snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t stop_threshold = 0)
	{
		snd_pcm_sw_params sw = {};
		// Uses the config from the last successful set_params(). By default the stream stops once
		// the whole buffer has been consumed, which is 480 × 4 = 1920 frames with the default
		// config.
		sw.avail_min = config_.period_frames;
		sw.start_threshold = start_threshold;
		sw.stop_threshold = stop_threshold ? stop_threshold : config_.period_frames * config_.periods;
		sw.period_step = 1;
		return ioctl(SNDRV_PCM_IOCTL_SW_PARAMS, &sw);
	}
	long prepare() { return ioctl(SNDRV_PCM_IOCTL_PREPARE); }
	long start() { return ioctl(SNDRV_PCM_IOCTL_START); }
	long drop() { return ioctl(SNDRV_PCM_IOCTL_DROP); }
	long drain() { return ioctl(SNDRV_PCM_IOCTL_DRAIN); }
	long status(snd_pcm_status &st) { return ioctl(SNDRV_PCM_IOCTL_STATUS, &st); }
	snd_pcm_state_t state()
	{
		snd_pcm_status st = {};
		// A failed status call gives state -1, which matches no real PCM state.
		return status(st) == 0 ? st.state : (snd_pcm_state_t)-1;
	}
	// Frames written or -errno, as snd_pcm_writei() sees it.
	long writei(const void *buf, unsigned long frames)
	{
		snd_xferi x = {};
		x.buf = const_cast<void *>(buf);
		x.frames = frames;
		long ret = ioctl(SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x);
		// On success the kernel's frame count is in x.result rather than the return value, and it
		// can be lower than requested.
		return ret < 0 ? ret : x.result;
	}
	long readi(void *buf, unsigned long frames)
	{
		snd_xferi x = {};
		x.buf = buf;
		x.frames = frames;
		long ret = ioctl(SNDRV_PCM_IOCTL_READI_FRAMES, &x);
		return ret < 0 ? ret : x.result;
	}
	long sync_ptr(snd_pcm_sync_ptr &sp) { return ioctl(SNDRV_PCM_IOCTL_SYNC_PTR, &sp); }
	unsigned frame_bytes() const { return frame_bytes_; }
	const PcmConfig &config() const { return config_; }

private:
	User &user_;
	int fd_ = -1;
	PcmConfig config_;
	unsigned frame_bytes_ = 0;
};

// The control device: elements by name.
class AlsaCtl {
public:
	AlsaCtl(User &user, const std::string &path) : user_(user) { fd_ = user_.open(path, O_RDWR); }
	~AlsaCtl()
	{
		if (fd_ >= 0)
			user_.close(fd_);
	}
	AlsaCtl(const AlsaCtl &) = delete;
	AlsaCtl &operator=(const AlsaCtl &) = delete;
	bool ok() const { return fd_ >= 0; }
	long ioctl(unsigned long cmd, void *arg) { return user_.ioctl(fd_, (unsigned)cmd, arg); }
	std::vector<std::string> names()
	{
		snd_ctl_elem_list list = {};
		// The first call only learns how many elements exist, since space is 0. The second call
		// fills ids. If the first call fails, the count stays 0 and the result is empty.
		ioctl(SNDRV_CTL_IOCTL_ELEM_LIST, &list);
		std::vector<snd_ctl_elem_id> ids(list.count);
		list.space = list.count;
		list.pids = ids.data();
		ioctl(SNDRV_CTL_IOCTL_ELEM_LIST, &list);
		std::vector<std::string> out;
		for (unsigned i = 0; i < list.used; i++)
			out.emplace_back((const char *)ids[i].name);
		return out;
	}
	static snd_ctl_elem_id elem_id(const std::string &name, snd_ctl_elem_iface_t iface = SNDRV_CTL_ELEM_IFACE_MIXER)
	{
		snd_ctl_elem_id id = {};
		id.iface = iface;
		// Copies at most one byte less than the field, and id was zeroed, so the name always ends
		// in a terminator; longer names are cut short.
		std::strncpy((char *)id.name, name.c_str(), sizeof(id.name) - 1);
		return id;
	}
	// The value, or -errno; jacks are card elements (SNDRV_CTL_ELEM_IFACE_CARD).
	long get(const std::string &name, snd_ctl_elem_iface_t iface = SNDRV_CTL_ELEM_IFACE_MIXER)
	{
		snd_ctl_elem_value v = {};
		v.id = elem_id(name, iface);
		long ret = ioctl(SNDRV_CTL_IOCTL_ELEM_READ, &v);
		// Only the first integer value is returned, which fits single-valued switches and volumes.
		return ret < 0 ? ret : v.value.integer.value[0];
	}
	long set(const std::string &name, long value)
	{
		snd_ctl_elem_value v = {};
		// Writes always address a mixer element, unlike get(), which can read card elements.
		v.id = elem_id(name);
		v.value.integer.value[0] = value;
		return ioctl(SNDRV_CTL_IOCTL_ELEM_WRITE, &v);
	}

private:
	User &user_;
	int fd_ = -1;
};

} // namespace vesk::programs
