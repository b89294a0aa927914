// Controls and the control device controlC%d: card info, element list,
// info, read and write.
#include <sound/control.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "sound_internal.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstring>

namespace vesk::sound {

// An open control device; subscribed files queue the card's control events.
struct CtlFile {
	snd_card *card;
	// Shared with the card's CardState and still held after the card is freed. Every operation
	// checks gone before it touches card.
	std::shared_ptr<CardShell> shell;
	// The module reference taken in ctl_open; ctl_release drops it.
	struct module *owner;
	bool subscribed = false;
	// Guarded by the card's ctl_files_lock. snd_ctl_notify merges by numid, so one element has at
	// most one queued event.
	std::deque<snd_ctl_event> events;
	wait_queue_head_t change_sleep;
};

namespace {

// A nonzero numid matches only on numid and ignores the other fields. A control with count above
// one is found only through its first numid. With numid 0, iface, device, subdevice, name and
// index must all match. The search is linear in the order controls were added and returns the
// first match.
snd_kcontrol *find_id(snd_card *card, const snd_ctl_elem_id &id)
{
	for (snd_kcontrol *k : state(card).controls) {
		if (id.numid) {
			if (k->id.numid == id.numid)
				return k;
			continue;
		}
		if (k->id.iface == id.iface && k->id.device == id.device && k->id.subdevice == id.subdevice &&
		    !std::strncmp((const char *)k->id.name, (const char *)id.name, sizeof(id.name)) &&
		    k->id.index == id.index)
			return k;
	}
	return nullptr;
}

// Adds the file to the card's ctl_files so that snd_ctl_notify and ctl_wake_all can reach it. A
// module reference is held for the file's lifetime; if it cannot be taken, the open fails with
// -EFAULT.
int ctl_open(struct inode *inode, struct file *file)
{
	auto it = area().minors.find(iminor(inode));
	if (it == area().minors.end())
		return -ENODEV;
	snd_card *card = it->second.card;
	if (card->module && !try_module_get(card->module))
		return -EFAULT;
	auto *f = new CtlFile{card, state(card).shell, card->module};
	init_waitqueue_head(&f->change_sleep);
	unsigned long flags;
	spin_lock_irqsave(&state(card).ctl_files_lock, flags);
	state(card).ctl_files.push_back(f);
	spin_unlock_irqrestore(&state(card).ctl_files_lock, flags);
	file->private_data = f;
	return 0;
}

// Once the card is gone its CardState may already be freed, so the list is left alone. The module
// reference and the CtlFile are dropped in either case.
int ctl_release(struct inode *, struct file *file)
{
	auto *f = static_cast<CtlFile *>(file->private_data);
	if (!f->shell->gone) {
		CardState &st = state(f->card);
		unsigned long flags;
		spin_lock_irqsave(&st.ctl_files_lock, flags);
		st.ctl_files.erase(std::remove(st.ctl_files.begin(), st.ctl_files.end(), f), st.ctl_files.end());
		spin_unlock_irqrestore(&st.ctl_files_lock, flags);
	}
	if (f->owner)
		module_put(f->owner);
	delete f;
	return 0;
}

// Every string is copied with snprintf, so it is cut to the user field's size and always
// NUL-terminated.
int card_info(snd_card *card, void __user *arg)
{
	struct snd_ctl_card_info info = {};
	info.card = card->number;
	std::snprintf((char *)info.id, sizeof(info.id), "%s", card->id);
	std::snprintf((char *)info.driver, sizeof(info.driver), "%s", card->driver);
	std::snprintf((char *)info.name, sizeof(info.name), "%s", card->shortname);
	std::snprintf((char *)info.longname, sizeof(info.longname), "%s", card->longname);
	std::snprintf((char *)info.mixername, sizeof(info.mixername), "%s", card->mixername);
	std::snprintf((char *)info.components, sizeof(info.components), "%s", card->components);
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// count is always the total number of controls. used counts the ids copied, starting at offset and
// stopping at space. For example, 5 controls with offset 3 and space 10 give used 2. An offset
// past the end gives used 0.
int elem_list(snd_card *card, void __user *arg)
{
	struct snd_ctl_elem_list list;
	if (copy_from_user(&list, arg, sizeof(list)))
		return -EFAULT;
	auto &controls = state(card).controls;
	list.count = (unsigned)controls.size();
	list.used = 0;
	for (unsigned i = list.offset; i < controls.size() && list.used < list.space; i++) {
		if (copy_to_user(&list.pids[list.used], &controls[i]->id, sizeof(snd_ctl_elem_id)))
			return -EFAULT;
		list.used++;
	}
	return copy_to_user(arg, &list, sizeof(list)) ? -EFAULT : 0;
}

int elem_info(snd_card *card, void __user *arg)
{
	struct snd_ctl_elem_info info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	// The user's id is used only for the lookup. The whole struct is then cleared, so only what
	// the control's info callback fills goes back.
	snd_kcontrol *k = find_id(card, info.id);
	if (!k)
		return -ENOENT;
	std::memset(&info, 0, sizeof(info));
	info.id = k->id;
	int ret = k->info(k, &info);
	if (ret < 0)
		return ret;
	// id and access are set again after the callback, so the reply always carries the control's
	// own values whatever the callback wrote.
	info.id = k->id;
	info.access = k->access;
	info.owner = -1;
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// Reads (get) or writes (put) one element for user space.
int elem_value(snd_card *card, void __user *arg, bool write)
{
	auto *value = (struct snd_ctl_elem_value *)kzalloc(sizeof(struct snd_ctl_elem_value), GFP_KERNEL);
	if (!value)
		return -ENOMEM;
	int ret = 0;
	// The direction selects the required access bit. A control without that bit, or without the
	// matching get or put callback, gives -EPERM.
	unsigned int access = write ? SNDRV_CTL_ELEM_ACCESS_WRITE : SNDRV_CTL_ELEM_ACCESS_READ;
	if (copy_from_user(value, arg, sizeof(*value))) {
		ret = -EFAULT;
	} else if (snd_kcontrol *k = find_id(card, value->id); !k) {
		ret = -ENOENT;
	} else if (!(k->access & access) || !(write ? (void *)k->put : (void *)k->get)) {
		ret = -EPERM;
	} else {
		value->id = k->id;
		if (write) {
			// Writes run under the card's controls_lock; reads do not take it.
			mutex_lock(&card->controls_lock);
			ret = k->put(k, value);
			mutex_unlock(&card->controls_lock);
		} else {
			ret = k->get(k, value);
		}
		// The value is copied back only when the callback returned a non-negative result, and a
		// positive result from put reaches the caller as 0.
		if (ret >= 0)
			ret = copy_to_user(arg, value, sizeof(*value)) ? -EFAULT : 0;
	}
	kfree(value);
	return ret;
}

long ctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *f = static_cast<CtlFile *>(file->private_data);
	// After disconnect every command, known or not, fails with -ENODEV. Commands not listed below
	// give -ENOTTY.
	if (f->shell->gone)
		return -ENODEV;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case SNDRV_CTL_IOCTL_PVERSION:
		return put_user(SNDRV_CTL_VERSION, (int __user *)argp);
	case SNDRV_CTL_IOCTL_CARD_INFO:
		return card_info(f->card, argp);
	case SNDRV_CTL_IOCTL_ELEM_LIST:
		return elem_list(f->card, argp);
	case SNDRV_CTL_IOCTL_ELEM_INFO:
		return elem_info(f->card, argp);
	case SNDRV_CTL_IOCTL_ELEM_READ:
		return elem_value(f->card, argp, false);
	case SNDRV_CTL_IOCTL_ELEM_WRITE:
		return elem_value(f->card, argp, true);
	case SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS: {
		int subscribe;
		if (get_user(subscribe, (int __user *)argp))
			return -EFAULT;
		// A negative argument only asks for the current setting, written back as 1 or 0. Zero
		// unsubscribes and drops any queued events; any other value subscribes.
		if (subscribe < 0)
			return put_user(f->subscribed ? 1 : 0, (int __user *)argp);
		unsigned long flags;
		// snd_ctl_notify reads subscribed and appends to events under this same lock.
		spin_lock_irqsave(&state(f->card).ctl_files_lock, flags);
		f->subscribed = subscribe != 0;
		if (!f->subscribed)
			f->events.clear();
		spin_unlock_irqrestore(&state(f->card).ctl_files_lock, flags);
		return 0;
	}
	}
	return -ENOTTY;
}

// Whole events only; a blocking read waits for one.
ssize_t ctl_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *f = static_cast<CtlFile *>(file->private_data);
	if (f->shell->gone)
		return -ENODEV;
	if (!f->subscribed)
		return -EBADFD;
	// Events are never split: a buffer smaller than one event gives -EINVAL.
	if (count < sizeof(snd_ctl_event))
		return -EINVAL;
	if (f->events.empty()) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// Sleeps until an event arrives or the card is gone. A signal gives -ERESTARTSYS.
		// ctl_wake_all at disconnect wakes the sleeper so that it returns -ENODEV.
		if (wait_event_interruptible(f->change_sleep, !f->events.empty() || f->shell->gone))
			return -ERESTARTSYS;
		if (f->shell->gone)
			return -ENODEV;
	}
	ssize_t done = 0;
	// Copies as many whole events as fit, so a buffer of two and a half events takes at most two.
	// The lock is released before each user copy, because a user copy may fault and sleep.
	while (count - (size_t)done >= sizeof(snd_ctl_event)) {
		snd_ctl_event ev;
		unsigned long flags;
		spin_lock_irqsave(&state(f->card).ctl_files_lock, flags);
		bool have = !f->events.empty();
		if (have) {
			ev = f->events.front();
			f->events.pop_front();
		}
		spin_unlock_irqrestore(&state(f->card).ctl_files_lock, flags);
		if (!have)
			break;
		if (copy_to_user(buf + done, &ev, sizeof(ev)))
			return done ? done : -EFAULT;
		done += (ssize_t)sizeof(snd_ctl_event);
	}
	return done;
}

// Reports an error after disconnect and never reports readable while unsubscribed. Otherwise the
// file is readable whenever an event is queued.
__poll_t ctl_poll(struct file *file, poll_table *wait)
{
	auto *f = static_cast<CtlFile *>(file->private_data);
	if (f->shell->gone)
		return EPOLLERR;
	if (!f->subscribed)
		return 0;
	poll_wait(file, &f->change_sleep, wait);
	return f->events.empty() ? 0 : EPOLLIN | EPOLLRDNORM;
}

} // namespace

const struct file_operations snd_ctl_f_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = ctl_read,
	.poll = ctl_poll,
	.unlocked_ioctl = ctl_ioctl,
	.open = ctl_open,
	.release = ctl_release,
};

// Wakes every open control file of the card, so blocked readers recheck gone.
void ctl_wake_all(snd_card *card)
{
	for (CtlFile *f : state(card).ctl_files)
		wake_up_interruptible(&f->change_sleep);
}

// Frees the controls newest first. Each control's private_free runs, and jack controls free their
// jack that way.
void ctl_free_all(snd_card *card)
{
	auto &controls = state(card).controls;
	for (auto it = controls.rbegin(); it != controls.rend(); ++it)
		snd_ctl_free_one(*it);
	controls.clear();
}

} // namespace vesk::sound

using namespace vesk::sound;

// Under ctl_files_lock, each subscribed file gets one element event, or the mask is ORed into its
// pending event for the same numid. So a VALUE change and then an INFO change before a read reach
// the reader as one event with both bits. Unsubscribed files get nothing.
void snd_ctl_notify(struct snd_card *card, unsigned int mask, struct snd_ctl_elem_id *id)
{
	CardState &st = state(card);
	unsigned long flags;
	spin_lock_irqsave(&st.ctl_files_lock, flags);
	for (CtlFile *f : st.ctl_files) {
		if (!f->subscribed)
			continue;
		// A pending event of the same element takes the new bits.
		auto same = std::find_if(f->events.begin(), f->events.end(), [id](const snd_ctl_event &e) {
			return e.data.elem.id.numid == id->numid;
		});
		if (same != f->events.end()) {
			same->data.elem.mask |= mask;
		} else {
			snd_ctl_event ev = {};
			ev.type = SNDRV_CTL_EVENT_ELEM;
			ev.data.elem.mask = mask;
			ev.data.elem.id = *id;
			f->events.push_back(ev);
		}
		wake_up_interruptible(&f->change_sleep);
	}
	spin_unlock_irqrestore(&st.ctl_files_lock, flags);
}

// A count of 0 becomes 1 and an access of 0 becomes READWRITE. numid stays 0 until snd_ctl_add
// assigns one. The name is cut to the id's name size.
struct snd_kcontrol *snd_ctl_new1(const struct snd_kcontrol_new *knew, void *private_data)
{
	auto *k = (snd_kcontrol *)kzalloc(sizeof(snd_kcontrol), GFP_KERNEL);
	if (!k)
		return nullptr;
	k->id.iface = knew->iface;
	k->id.device = knew->device;
	k->id.subdevice = knew->subdevice;
	k->id.index = knew->index;
	if (knew->name)
		std::snprintf((char *)k->id.name, sizeof(k->id.name), "%s", knew->name);
	k->count = knew->count ? knew->count : 1;
	k->info = knew->info;
	k->get = knew->get;
	k->put = knew->put;
	k->private_value = knew->private_value;
	k->private_data = private_data;
	k->access = knew->access ? knew->access : SNDRV_CTL_ELEM_ACCESS_READWRITE;
	return k;
}

void snd_ctl_free_one(struct snd_kcontrol *kcontrol)
{
	if (!kcontrol)
		return;
	if (kcontrol->private_free)
		kcontrol->private_free(kcontrol);
	kfree(kcontrol);
}

// Takes ownership of kcontrol: every failure frees it, so the caller must not touch it after an
// error. A null control gives -ENOMEM, which passes on a failed snd_ctl_new1. The duplicate check
// ignores numid. numids are given out in consecutive ranges: with next_numid 5 and count 3, the
// control gets 5 and the next control starts at 8.
int snd_ctl_add(struct snd_card *card, struct snd_kcontrol *kcontrol)
{
	if (!kcontrol)
		return -ENOMEM;
	if (!card || !kcontrol->info) {
		snd_ctl_free_one(kcontrol);
		return -EINVAL;
	}
	snd_ctl_elem_id id = kcontrol->id;
	id.numid = 0;
	if (find_id(card, id)) {
		dev_err(card->dev, "control %i:%i:%i:%s:%i is already present\n", id.iface, id.device,
			id.subdevice, id.name, id.index);
		snd_ctl_free_one(kcontrol);
		return -EBUSY;
	}
	CardState &st = state(card);
	kcontrol->id.numid = st.next_numid;
	st.next_numid += kcontrol->count;
	st.controls.push_back(kcontrol);
	return 0;
}

// Matches a mixer control by name, with device, subdevice and index all 0.
struct snd_kcontrol *snd_ctl_find_id_mixer(struct snd_card *card, const char *name)
{
	snd_ctl_elem_id id = {};
	id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
	std::snprintf((char *)id.name, sizeof(id.name), "%s", name);
	return find_id(card, id);
}

// Describes one boolean value in the range 0 to 1; the control argument is not used.
int snd_ctl_boolean_mono_info(struct snd_kcontrol *, struct snd_ctl_elem_info *uinfo)
{
	uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
	uinfo->count = 1;
	uinfo->value.integer.min = 0;
	uinfo->value.integer.max = 1;
	return 0;
}
