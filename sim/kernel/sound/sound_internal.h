// The stand-in's bookkeeping behind sound cards: device numbers, open files,
// controls, PCM devices and the ASoC registry.
#pragma once

#include <sound/control.h>
#include <sound/pcm.h>
#include <sound/soc.h>
#include <linux/cdev.h>

#include "core/kernel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::sound {

constexpr unsigned int SOUND_MAJOR = 116;

struct CtlFile;

// What outlives the card for files still open on it.
struct CardShell {
	bool gone = false;
};

struct CardState {
	std::shared_ptr<CardShell> shell = std::make_shared<CardShell>();
	std::vector<snd_kcontrol *> controls;
	unsigned int next_numid = 1;
	std::vector<CtlFile *> ctl_files; // open control devices
	spinlock_t ctl_files_lock = __SPIN_LOCK_UNLOCKED(ctl_files_lock);
	std::vector<snd_pcm *> pcms;
	std::vector<std::string> nodes;  // under /dev
	std::vector<std::string> procs;  // under /proc, removed in reverse
	bool disconnected = false;
};

enum class MinorType { Control, Playback, Capture };

struct Minor {
	snd_card *card;
	MinorType type;
	snd_pcm *pcm; // PCM minors
};

struct SoundArea : Area {
	snd_card *cards[SNDRV_CARDS] = {};
	std::map<unsigned int, Minor> minors;
	bool region = false;
	struct cdev cdev = {};
	bool cdev_added = false;
	bool proc_cards = false;
	uint64_t periods_elapsed = 0; // period notifications from drivers, for measurements
};

SoundArea &area();
// Period notifications since the machine started.
uint64_t periods_elapsed();
CardState &state(snd_card *card);

// Minor numbers as the kernel's static layout has them.
inline unsigned int control_minor(int card) { return (unsigned)card * 32; }
inline unsigned int pcm_minor(int card, int device, int stream)
{
	return (unsigned)card * 32 + (stream == SNDRV_PCM_STREAM_PLAYBACK ? 16 : 24) + (unsigned)device;
}

// File operations of the two kinds of node.
extern const struct file_operations snd_ctl_f_ops;
extern const struct file_operations snd_pcm_f_ops;

// PCM device life: nodes and /proc files at card registration, streams
// released from their driver at disconnect, memory at free.
int pcm_dev_register(snd_pcm *pcm);
void pcm_dev_disconnect(snd_pcm *pcm);
void pcm_free(snd_pcm *pcm);
void ctl_free_all(snd_card *card);
// Wakes readers of the card's control devices (it is going away).
void ctl_wake_all(snd_card *card);

// Parameters.
void hw_constraints_init(snd_pcm_substream *substream);
int hw_constraints_complete(snd_pcm_substream *substream);
int hw_refine(snd_pcm_substream *substream, snd_pcm_hw_params *params);
int hw_params_choose(snd_pcm_substream *substream, snd_pcm_hw_params *params);
void hw_constraints_free(snd_pcm_runtime *runtime);

// Position and state (stream lock held).
int update_hw_ptr(snd_pcm_substream *substream, bool in_interrupt);
snd_pcm_uframes_t avail(snd_pcm_substream *substream);
void set_state(snd_pcm_substream *substream, snd_pcm_state_t state);
int pcm_start(snd_pcm_substream *substream, snd_pcm_state_t state);
void sync_stop(snd_pcm_substream *substream);
// Releases an open substream from its driver (drop, hw_free, close).
void release_substream(snd_pcm_substream *substream);

const char *state_name(snd_pcm_state_t state);
const char *access_name(snd_pcm_access_t access);

// Managed buffers.
int lib_malloc_pages(snd_pcm_substream *substream, size_t size);
void lib_free_pages(snd_pcm_substream *substream);
void preallocate_free(snd_pcm_substream *substream);

} // namespace vesk::sound
