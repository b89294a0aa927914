// Sound cards: numbers, the /dev/snd nodes, /proc/asound/cards, and the
// disconnect that leaves open files with -ENODEV.
#include <sound/core.h>
#include <sound/pcm.h>
#include <linux/cdev.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "fs/chrdev.h"
#include "fs/procfs.h"
#include "sound_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vesk::sound {

// Returns the one SoundArea held by the Kernel. The card slots, the minor map and the flags for
// the character region and /proc/asound/cards all live there, so every function in these files
// shares it.
SoundArea &area()
{
	return Kernel::get().area<SoundArea>();
}

// Recovers the CardState that snd_card_new stored in card->vesk. It is valid only from
// snd_card_new until snd_card_free deletes it.
CardState &state(snd_card *card)
{
	return *static_cast<CardState *>(card->vesk);
}

namespace {

// Builds the /proc/asound/cards text again on each read. It writes two lines per registered card
// in slot order and skips empty or unregistered slots. With no such card it returns the fixed
// no-soundcards line.
std::string cards_text()
{
	std::string out;
	char line[160];
	for (int i = 0; i < SNDRV_CARDS; i++) {
		snd_card *c = area().cards[i];
		if (!c || !c->registered)
			continue;
		std::snprintf(line, sizeof(line), "%2i [%-15s]: %s - %s\n", i, c->id, c->driver, c->shortname);
		out += line;
		std::snprintf(line, sizeof(line), "                      %s\n", c->longname);
		out += line;
	}
	return out.empty() ? "--- no soundcards ---\n" : out;
}

// Hands the open file to the control or PCM file operations of its minor.
int snd_open(struct inode *inode, struct file *file)
{
	auto &minors = area().minors;
	auto it = minors.find(iminor(inode));
	// A minor that disconnect has already erased, or a card marked as shutting down, fails with
	// -ENODEV before any driver open runs.
	if (it == minors.end() || it->second.card->shutdown)
		return -ENODEV;
	const struct file_operations *fops =
		it->second.type == MinorType::Control ? &snd_ctl_f_ops : &snd_pcm_f_ops;
	// Replacing f_op sends every later read, ioctl and release on this file straight to the
	// control or PCM operations. The open chosen here sets private_data.
	file->f_op = fops;
	return fops->open(inode, file);
}

const struct file_operations snd_fops = {
	.owner = nullptr,
	.open = snd_open,
};

// Claims all 256 minors of SOUND_MAJOR and adds one cdev for them on the first call. Later calls
// return 0 at once. Each flag is set only after its step succeeds.
int ensure_region()
{
	SoundArea &a = area();
	if (a.region)
		return 0;
	int ret = register_chrdev_region(MKDEV(SOUND_MAJOR, 0), 256, "alsa");
	if (ret)
		return ret;
	a.region = true;
	cdev_init(&a.cdev, &snd_fops);
	ret = cdev_add(&a.cdev, MKDEV(SOUND_MAJOR, 0), 256);
	if (ret)
		return ret;
	a.cdev_added = true;
	return 0;
}

// Keeps only alphanumeric characters of xid, up to the id size minus one, so "USB-Audio" becomes
// "USBAudio". A null or empty xid gives "card". If nothing is left, as with "--", the id becomes
// "card" followed by the card number.
void set_id(snd_card *card, const char *xid)
{
	const char *src = xid && *xid ? xid : "card";
	size_t n = 0;
	for (; *src && n < sizeof(card->id) - 1; src++)
		if (std::isalnum((unsigned char)*src))
			card->id[n++] = *src;
	card->id[n] = 0;
	if (!n)
		std::snprintf(card->id, sizeof(card->id), "card%d", card->number);
}

} // namespace

} // namespace vesk::sound

using namespace vesk::sound;

// Takes the first free slot, or only slot idx when idx is not negative. A taken or out-of-range
// idx gives -ENODEV. The extra_size bytes follow the card in the same zeroed allocation and become
// private_data; a negative size counts as zero. The control minor is mapped now, but its device
// node appears only at snd_card_register.
int snd_card_new(struct device *parent, int idx, const char *xid, struct module *module, int extra_size,
		 struct snd_card **card_ret)
{
	*card_ret = nullptr;
	if (extra_size < 0)
		extra_size = 0;
	SoundArea &a = area();
	// /proc/asound/cards is created with the first card and is not removed by any function here.
	if (!a.proc_cards) {
		vesk::proc::create("asound/cards", cards_text);
		a.proc_cards = true;
	}
	int number = -1;
	for (int i = 0; i < SNDRV_CARDS; i++) {
		if (!a.cards[i] && (idx < 0 || idx == i)) {
			number = i;
			break;
		}
	}
	if (number < 0)
		return -ENODEV;
	int ret = ensure_region();
	if (ret)
		return ret;
	auto *card = (snd_card *)kzalloc(sizeof(snd_card) + extra_size, GFP_KERNEL);
	if (!card)
		return -ENOMEM;
	card->number = number;
	card->dev = parent;
	card->module = module;
	if (extra_size)
		card->private_data = (char *)card + sizeof(snd_card);
	mutex_init(&card->controls_lock);
	card->vesk = new CardState;
	set_id(card, xid);
	a.cards[number] = card;
	a.minors[control_minor(number)] = {card, MinorType::Control, nullptr};
	*card_ret = card;
	return 0;
}

// A second call returns 0 and changes nothing. An empty driver name is filled from the id. The
// function creates the controlC node and the proc id file, then registers the PCMs added so far;
// PCMs added later register themselves in snd_pcm_new. On failure registered stays false, but
// paths already created remain in the lists that disconnect empties.
int snd_card_register(struct snd_card *card)
{
	if (card->registered)
		return 0;
	CardState &st = state(card);
	if (!card->driver[0])
		std::snprintf(card->driver, sizeof(card->driver), "%s", card->id);
	std::string ctl = "snd/controlC" + std::to_string(card->number);
	int ret = vesk::fs::devtmpfs_create_node(ctl, MKDEV(SOUND_MAJOR, control_minor(card->number)), 0666);
	if (ret)
		return ret;
	st.nodes.push_back(ctl);
	std::string dir = "asound/card" + std::to_string(card->number);
	std::string id = card->id;
	// The id is captured by value, so the proc file keeps showing the id as it was at
	// registration.
	vesk::proc::create(dir + "/id", [id] { return id + "\n"; });
	st.procs.push_back(dir + "/id");
	for (snd_pcm *pcm : st.pcms) {
		ret = pcm_dev_register(pcm);
		if (ret)
			return ret;
	}
	card->registered = true;
	return 0;
}

// Runs once per card; repeated calls return at once. Setting gone first makes every open file's
// operations return -ENODEV. The function then wakes blocked control readers, releases open PCM
// substreams from their drivers and removes nodes and proc files newest first. Last it drops every
// minor of the card, so new opens fail.
void snd_card_disconnect(struct snd_card *card)
{
	if (!card)
		return;
	CardState &st = state(card);
	if (st.disconnected)
		return;
	st.disconnected = true;
	card->shutdown = true;
	st.shell->gone = true;
	ctl_wake_all(card);
	for (snd_pcm *pcm : st.pcms)
		pcm_dev_disconnect(pcm);
	for (auto it = st.nodes.rbegin(); it != st.nodes.rend(); ++it)
		vesk::fs::devtmpfs_delete_node(*it);
	st.nodes.clear();
	for (auto it = st.procs.rbegin(); it != st.procs.rend(); ++it)
		vesk::proc::remove(*it);
	st.procs.clear();
	SoundArea &a = area();
	// erase returns the following iterator, so entries can be removed during the walk.
	for (auto it = a.minors.begin(); it != a.minors.end();)
		it = it->second.card == card ? a.minors.erase(it) : std::next(it);
	card->registered = false;
}

void snd_card_disconnect_sync(struct snd_card *card)
{
	/* Open files were released from their drivers at the disconnect itself. */
	snd_card_disconnect(card);
}

// Disconnects first, which does nothing if it already happened. It then frees PCMs newest first,
// then the controls, then the driver's private data, and only then the CardState and the card
// itself. The slot is cleared only if it still points to this card.
int snd_card_free(struct snd_card *card)
{
	if (!card)
		return 0;
	snd_card_disconnect(card);
	CardState &st = state(card);
	for (auto it = st.pcms.rbegin(); it != st.pcms.rend(); ++it)
		pcm_free(*it);
	st.pcms.clear();
	ctl_free_all(card);
	if (card->private_free)
		card->private_free(card);
	SoundArea &a = area();
	if (a.cards[card->number] == card)
		a.cards[card->number] = nullptr;
	delete &st;
	kfree(card);
	return 0;
}

// Returns null for an index outside 0..SNDRV_CARDS-1, an empty slot, or a card that is not
// registered or has been disconnected, since disconnect clears registered.
struct snd_card *snd_card_ref(int idx)
{
	if (idx < 0 || idx >= SNDRV_CARDS)
		return nullptr;
	snd_card *c = area().cards[idx];
	return c && c->registered ? c : nullptr;
}
