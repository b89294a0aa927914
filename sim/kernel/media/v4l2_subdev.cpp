// Subdevices: initialisation, the active state and its lock, and
// /dev/v4l-subdevN with format, enumeration, selection and control ioctls
// and a TRY state per open file.
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-ioctl.h>
#include <media/v4l2-subdev.h>

#include "media_internal.h"

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Gives one pad config per pad, and one even when num_pads is 0. lock is an external lock to
// share; null makes the state use its embedded mutex. init_state runs under that lock; if it
// fails, everything is freed and ERR_PTR is returned. A failed allocation returns null, so callers
// test with IS_ERR_OR_NULL.
struct v4l2_subdev_state *state_alloc(struct v4l2_subdev *sd, struct mutex *lock)
{
	auto *state = static_cast<struct v4l2_subdev_state *>(kzalloc(sizeof(struct v4l2_subdev_state), GFP_KERNEL));
	if (!state)
		return nullptr;
	mutex_init(&state->_lock);
	state->lock = lock ? lock : &state->_lock;
	state->sd = sd;
	u16 n = sd->entity.num_pads ? sd->entity.num_pads : 1;
	state->pads = static_cast<struct v4l2_subdev_pad_config *>(kcalloc(n, sizeof(*state->pads), GFP_KERNEL));
	if (!state->pads) {
		kfree(state);
		return nullptr;
	}
	if (sd->internal_ops && sd->internal_ops->init_state) {
		mutex_lock(state->lock);
		int ret = sd->internal_ops->init_state(sd, state);
		mutex_unlock(state->lock);
		if (ret) {
			kfree(state->pads);
			kfree(state);
			return static_cast<struct v4l2_subdev_state *>(ERR_PTR(ret));
		}
	}
	return state;
}

// Accepts null and ERR_PTR values. Only the embedded mutex is destroyed; an external lock stays
// with its owner.
void state_free(struct v4l2_subdev_state *state)
{
	if (IS_ERR_OR_NULL(state))
		return;
	mutex_destroy(&state->_lock);
	kfree(state->pads);
	kfree(state);
}

struct v4l2_subdev *sd_of(struct file *file)
{
	return vdev_to_v4l2_subdev(video_devdata(file));
}

// Each open gets its own TRY state, initialised by the driver's init_state under that state's own
// mutex. private_data points at the embedded v4l2_fh, which other entry points turn back into the
// subdev handle with container_of. If the driver's open hook fails, everything is undone in
// reverse and its error returned.
int subdev_open(struct file *file)
{
	struct video_device *vdev = video_devdata(file);
	struct v4l2_subdev *sd = vdev_to_v4l2_subdev(vdev);
	if (!sd)
		return -ENODEV;
	auto *fh = static_cast<struct v4l2_subdev_fh *>(kzalloc(sizeof(struct v4l2_subdev_fh), GFP_KERNEL));
	if (!fh)
		return -ENOMEM;
	struct v4l2_subdev_state *state = state_alloc(sd, nullptr);
	if (IS_ERR_OR_NULL(state)) {
		kfree(fh);
		// A null state means the allocation failed (-ENOMEM); an ERR_PTR carries init_state's
		// error.
		return state ? (int)PTR_ERR(state) : -ENOMEM;
	}
	fh->state = state;
	v4l2_fh_init(&fh->vfh, vdev);
	v4l2_fh_add(&fh->vfh);
	file->private_data = &fh->vfh;
	if (sd->internal_ops && sd->internal_ops->open)
		if (int ret = sd->internal_ops->open(sd, fh)) {
			v4l2_fh_del(&fh->vfh);
			v4l2_fh_exit(&fh->vfh);
			state_free(state);
			kfree(fh);
			file->private_data = nullptr;
			return ret;
		}
	return 0;
}

// The driver's close hook runs first, while the handle and TRY state still exist, and is skipped
// when sd is null. The handle's teardown happens either way.
int subdev_close(struct file *file)
{
	struct video_device *vdev = video_devdata(file);
	struct v4l2_subdev *sd = vdev_to_v4l2_subdev(vdev);
	auto *vfh = static_cast<struct v4l2_fh *>(file->private_data);
	auto *fh = container_of(vfh, struct v4l2_subdev_fh, vfh);
	if (sd && sd->internal_ops && sd->internal_ops->close)
		sd->internal_ops->close(sd, fh);
	v4l2_fh_del(vfh);
	v4l2_fh_exit(vfh);
	state_free(fh->state);
	kfree(fh);
	file->private_data = nullptr;
	return 0;
}

// Result of pick; active is true only for the subdevice-wide state.
struct Picked {
	struct v4l2_subdev_state *state;
	bool active;
};

// The state a call names: this file's TRY state or the subdevice's active one.
Picked pick(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh, u32 which)
{
	if (which == V4L2_SUBDEV_FORMAT_TRY)
		return {fh->state, false};
	return {sd->active_state, true};
}

// which and pad are checked before the op runs, e.g. on a two-pad subdevice pad 2 gives -EINVAL
// without reaching the driver. The chosen state's lock is held around the op. When the state is
// null, as for ACTIVE before init_finalize, the op runs unlocked with a null state.
long pad_call(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh, u32 which, u32 pad,
	      const std::function<int(struct v4l2_subdev_state *)> &op)
{
	if (which != V4L2_SUBDEV_FORMAT_TRY && which != V4L2_SUBDEV_FORMAT_ACTIVE)
		return -EINVAL;
	if (pad >= sd->entity.num_pads)
		return -EINVAL;
	Picked p = pick(sd, fh, which);
	if (p.state)
		mutex_lock(p.state->lock);
	int ret = op(p.state);
	if (p.state)
		mutex_unlock(p.state->lock);
	return ret;
}

// Works on the kernel copy of the argument. On a read-only node, S_FMT and S_SELECTION return
// -EPERM unless which is TRY, which affects only this file's state.
long subdev_do_ioctl(struct file *file, unsigned int cmd, void *arg)
{
	struct video_device *vdev = video_devdata(file);
	struct v4l2_subdev *sd = sd_of(file);
	if (!sd)
		return -ENODEV;
	auto *vfh = static_cast<struct v4l2_fh *>(file->private_data);
	auto *fh = container_of(vfh, struct v4l2_subdev_fh, vfh);
	bool ro = vdev->flags & (1UL << V4L2_FL_SUBDEV_RO_DEVNODE);
	struct v4l2_ctrl_handler *hdl = sd->ctrl_handler;

	switch (cmd) {
	case VIDIOC_SUBDEV_QUERYCAP: {
		auto *cap = static_cast<struct v4l2_subdev_capability *>(arg);
		// Only the version and the read-only capability bit are reported.
		memset(cap, 0, sizeof(*cap));
		cap->version = LINUX_VERSION_CODE;
		cap->capabilities = (ro ? V4L2_SUBDEV_CAP_RO_SUBDEV : 0);
		return 0;
	}
	case VIDIOC_SUBDEV_G_FMT: {
		auto *f = static_cast<struct v4l2_subdev_format *>(arg);
		memset(f->reserved, 0, sizeof(f->reserved));
		// Cleared so fields the driver leaves unset read as zero.
		memset(&f->format, 0, sizeof(f->format));
		return pad_call(sd, fh, f->which, f->pad,
				[&](struct v4l2_subdev_state *st) { return v4l2_subdev_call(sd, pad, get_fmt, st, f); });
	}
	case VIDIOC_SUBDEV_S_FMT: {
		auto *f = static_cast<struct v4l2_subdev_format *>(arg);
		if (f->which != V4L2_SUBDEV_FORMAT_TRY && ro)
			return -EPERM;
		memset(f->reserved, 0, sizeof(f->reserved));
		return pad_call(sd, fh, f->which, f->pad,
				[&](struct v4l2_subdev_state *st) { return v4l2_subdev_call(sd, pad, set_fmt, st, f); });
	}
	case VIDIOC_SUBDEV_ENUM_MBUS_CODE: {
		auto *c = static_cast<struct v4l2_subdev_mbus_code_enum *>(arg);
		memset(c->reserved, 0, sizeof(c->reserved));
		return pad_call(sd, fh, c->which, c->pad, [&](struct v4l2_subdev_state *st) {
			return v4l2_subdev_call(sd, pad, enum_mbus_code, st, c);
		});
	}
	case VIDIOC_SUBDEV_ENUM_FRAME_SIZE: {
		auto *fse = static_cast<struct v4l2_subdev_frame_size_enum *>(arg);
		memset(fse->reserved, 0, sizeof(fse->reserved));
		return pad_call(sd, fh, fse->which, fse->pad, [&](struct v4l2_subdev_state *st) {
			return v4l2_subdev_call(sd, pad, enum_frame_size, st, fse);
		});
	}
	case VIDIOC_SUBDEV_G_SELECTION:
	case VIDIOC_SUBDEV_S_SELECTION: {
		auto *sel = static_cast<struct v4l2_subdev_selection *>(arg);
		if (cmd == VIDIOC_SUBDEV_S_SELECTION && sel->which != V4L2_SUBDEV_FORMAT_TRY && ro)
			return -EPERM;
		memset(sel->reserved, 0, sizeof(sel->reserved));
		return pad_call(sd, fh, sel->which, sel->pad, [&](struct v4l2_subdev_state *st) {
			// One lambda serves both commands; cmd decides get or set while the lock is held.
			return cmd == VIDIOC_SUBDEV_G_SELECTION ? v4l2_subdev_call(sd, pad, get_selection, st, sel)
								: v4l2_subdev_call(sd, pad, set_selection, st, sel);
		});
	}
	case VIDIOC_SUBSCRIBE_EVENT:
		// Subscribing goes through the control helper, while unsubscribe and dequeue use the
		// generic event functions on this file's handle.
		return v4l2_ctrl_subscribe_event(vfh, static_cast<struct v4l2_event_subscription *>(arg));
	case VIDIOC_UNSUBSCRIBE_EVENT:
		return v4l2_event_unsubscribe(vfh, static_cast<struct v4l2_event_subscription *>(arg));
	case VIDIOC_DQEVENT:
		return v4l2_event_dequeue(vfh, static_cast<struct v4l2_event *>(arg), file->f_flags & O_NONBLOCK);
	case VIDIOC_LOG_STATUS:
		return v4l2_subdev_call(sd, core, log_status);
	default: {
		// Control commands are tried first; whatever returns -ENOIOCTLCMD is passed to the
		// driver's core ioctl hook.
		long ret = vesk::media::ctrl_ioctl(vfh, hdl, cmd, arg);
		return ret == -ENOIOCTLCMD ? v4l2_subdev_call(sd, core, ioctl, cmd, arg) : ret;
	}
	}
}

// Copies like video_ioctl2 but takes no node lock. For the three extended-control commands, a
// count above 1024 gives -EINVAL. Otherwise the user's control array is copied into a vector and
// swapped into cs->controls for the call, then copied back and the user pointer restored. The
// struct is copied out on success, and also on failure for those three commands.
long subdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	size_t size = _IOC_SIZE(cmd);
	std::vector<unsigned char> karg(size ? size : 1);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	if ((_IOC_DIR(cmd) & _IOC_WRITE) && size && copy_from_user(karg.data(), uarg, size))
		return -EFAULT;
	// Extended controls carry an array of their own.
	std::vector<struct v4l2_ext_control> ctrls;
	struct v4l2_ext_control __user *user_ctrls = nullptr;
	bool ext = cmd == VIDIOC_G_EXT_CTRLS || cmd == VIDIOC_S_EXT_CTRLS || cmd == VIDIOC_TRY_EXT_CTRLS;
	if (ext) {
		auto *cs = reinterpret_cast<struct v4l2_ext_controls *>(karg.data());
		if (cs->count > 1024)
			return -EINVAL;
		ctrls.resize(cs->count);
		user_ctrls = cs->controls;
		if (cs->count && copy_from_user(ctrls.data(), user_ctrls, cs->count * sizeof(ctrls[0])))
			return -EFAULT;
		cs->controls = ctrls.data();
	}
	long ret = subdev_do_ioctl(file, cmd, karg.data());
	if (ext) {
		auto *cs = reinterpret_cast<struct v4l2_ext_controls *>(karg.data());
		if (!ctrls.empty() && copy_to_user(user_ctrls, ctrls.data(), ctrls.size() * sizeof(ctrls[0])))
			return -EFAULT;
		cs->controls = user_ctrls;
	}
	if ((ret == 0 || ext) && (_IOC_DIR(cmd) & _IOC_READ) && size && copy_to_user(uarg, karg.data(), size))
		return -EFAULT;
	return ret;
}

// Registers the handle's wait queue with poll and reports EPOLLPRI while events are queued.
// v4l2_event_queue_fh wakes that queue when an event arrives.
__poll_t subdev_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *vfh = static_cast<struct v4l2_fh *>(file->private_data);
	poll_wait(file, &vfh->wait, wait);
	return v4l2_event_pending(vfh) ? EPOLLPRI : 0;
}

} // namespace

// File operations given to each subdevice node by __v4l2_device_register_subdev_nodes.
const struct v4l2_file_operations v4l2_subdev_fops = {
	.owner = nullptr,
	.poll = subdev_poll,
	.unlocked_ioctl = subdev_ioctl,
	.open = subdev_open,
	.release = subdev_close,
};

// The name starts empty, so v4l2_device_register_subdev refuses the subdevice until the driver
// sets one. entity.name points into sd->name, so later name changes show through.
void v4l2_subdev_init(struct v4l2_subdev *sd, const struct v4l2_subdev_ops *ops)
{
	INIT_LIST_HEAD(&sd->list);
	INIT_LIST_HEAD(&sd->async_list);
	INIT_LIST_HEAD(&sd->async_subdev_endpoint_list);
	sd->ops = ops;
	sd->v4l2_dev = nullptr;
	sd->flags = 0;
	sd->name[0] = 0;
	sd->grp_id = 0;
	sd->dev_priv = nullptr;
	sd->host_priv = nullptr;
	sd->entity.name = sd->name;
	sd->entity.obj_type = MEDIA_ENTITY_TYPE_V4L2_SUBDEV;
	sd->entity.function = MEDIA_ENT_F_V4L2_SUBDEV_UNKNOWN;
	sd->enabled_streams = 0;
}

// Creates the active state, locked by sd->state_lock when the driver set one and by the state's
// own mutex otherwise. The name and key arguments are ignored. v4l2_subdev_cleanup frees the
// state.
int __v4l2_subdev_init_finalize(struct v4l2_subdev *sd, const char *, struct lock_class_key *)
{
	struct v4l2_subdev_state *state = state_alloc(sd, sd->state_lock);
	if (IS_ERR_OR_NULL(state))
		return state ? (int)PTR_ERR(state) : -ENOMEM;
	sd->active_state = state;
	return 0;
}

// active_state is nulled after freeing, so a second call does nothing and the lock helpers see no
// state.
void v4l2_subdev_cleanup(struct v4l2_subdev *sd)
{
	state_free(sd->active_state);
	sd->active_state = nullptr;
}

// When a state exists, it returns with that state's lock held, and the caller releases it with
// v4l2_subdev_unlock_state. Before finalize it returns null and locks nothing.
struct v4l2_subdev_state *v4l2_subdev_lock_and_get_active_state(struct v4l2_subdev *sd)
{
	if (sd->active_state)
		mutex_lock(sd->active_state->lock);
	return sd->active_state;
}

// For callers that already hold the lock; lockdep_assert_held checks this when lock debugging is
// on.
struct v4l2_subdev_state *v4l2_subdev_get_locked_active_state(struct v4l2_subdev *sd)
{
	if (sd->active_state)
		lockdep_assert_held(sd->active_state->lock);
	return sd->active_state;
}

void v4l2_subdev_lock_state(struct v4l2_subdev_state *state)
{
	mutex_lock(state->lock);
}

void v4l2_subdev_unlock_state(struct v4l2_subdev_state *state)
{
	mutex_unlock(state->lock);
}

// Uses the same bound as state_alloc, so pad 0 is valid even when num_pads is 0. With num_pads 2,
// pads 0 and 1 work and pad 2 gives null.
struct v4l2_mbus_framefmt *v4l2_subdev_state_get_format(struct v4l2_subdev_state *state, unsigned int pad)
{
	if (!state || pad >= (state->sd->entity.num_pads ? state->sd->entity.num_pads : 1u))
		return nullptr;
	return &state->pads[pad].format;
}

struct v4l2_rect *v4l2_subdev_state_get_crop(struct v4l2_subdev_state *state, unsigned int pad)
{
	if (!state || pad >= (state->sd->entity.num_pads ? state->sd->entity.num_pads : 1u))
		return nullptr;
	return &state->pads[pad].crop;
}

// Copies the stored format of the given pad from the given state; a null state or an out-of-range
// pad gives -EINVAL.
int v4l2_subdev_get_fmt(struct v4l2_subdev *, struct v4l2_subdev_state *state, struct v4l2_subdev_format *format)
{
	struct v4l2_mbus_framefmt *fmt = v4l2_subdev_state_get_format(state, format->pad);
	if (!fmt)
		return -EINVAL;
	format->format = *fmt;
	return 0;
}

namespace {

// Only source pads accept stream changes. The mask holds one bit per stream, and an empty mask
// succeeds without calling the driver. enabled_streams changes only when the driver's hook
// succeeds, and the check and update happen under the active state's lock.
int change_streams(struct v4l2_subdev *sd, u32 pad, u64 streams_mask, bool enable)
{
	if (pad >= sd->entity.num_pads || !(sd->entity.pads[pad].flags & MEDIA_PAD_FL_SOURCE))
		return -EINVAL;
	if (!streams_mask)
		return 0;
	if (!sd->ops->pad || !(enable ? sd->ops->pad->enable_streams : sd->ops->pad->disable_streams))
		return -ENOIOCTLCMD;
	struct v4l2_subdev_state *state = v4l2_subdev_lock_and_get_active_state(sd);
	int ret;
	u64 enabled = sd->enabled_streams & streams_mask;
	// Enabling fails with -EALREADY if any requested stream is already on, and disabling if any is
	// already off. With enabled 0b01: enable 0b11 gives -EALREADY, disable 0b11 gives -EALREADY,
	// and disable 0b01 reaches the driver.
	if (enable ? enabled != 0 : enabled != streams_mask)
		ret = -EALREADY;
	else if (enable)
		ret = sd->ops->pad->enable_streams(sd, state, pad, streams_mask);
	else
		ret = sd->ops->pad->disable_streams(sd, state, pad, streams_mask);
	if (!ret) {
		if (enable)
			sd->enabled_streams |= streams_mask;
		else
			sd->enabled_streams &= ~streams_mask;
	}
	if (state)
		v4l2_subdev_unlock_state(state);
	return ret;
}

} // namespace

int v4l2_subdev_enable_streams(struct v4l2_subdev *sd, u32 pad, u64 streams_mask)
{
	return change_streams(sd, pad, streams_mask, true);
}

int v4l2_subdev_disable_streams(struct v4l2_subdev *sd, u32 pad, u64 streams_mask)
{
	return change_streams(sd, pad, streams_mask, false);
}

// Maps a plain on/off request to stream 0 of the first source pad; a subdevice with no source pad
// gets -EINVAL.
int v4l2_subdev_s_stream_helper(struct v4l2_subdev *sd, int enable)
{
	u32 pad = 0;
	while (pad < sd->entity.num_pads && !(sd->entity.pads[pad].flags & MEDIA_PAD_FL_SOURCE))
		pad++;
	if (pad == sd->entity.num_pads)
		return -EINVAL;
	return enable ? v4l2_subdev_enable_streams(sd, pad, BIT_ULL(0))
		      : v4l2_subdev_disable_streams(sd, pad, BIT_ULL(0));
}

// Accepts every link.
int v4l2_subdev_link_validate(struct media_link *)
{
	return 0;
}
