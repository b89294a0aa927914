// Controls: handlers, standard and custom controls, the user ioctls on them
// (read-only controls refuse writes with -EACCES, s_ctrl runs only when a
// value changes), control-event subscription and the link frequency of a
// subdevice's pad.
#include <linux/string.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <media/media-entity.h>
#include <media/v4l2-common.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-subdev.h>

#include "media_internal.h"

#include <cstring>

namespace {

// One row of the built-in control table: the name, type and flags that the standard constructors
// give a known id.
struct StdCtrl {
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	u32 flags;
};

const StdCtrl std_ctrls[] = {
	{V4L2_CID_LINK_FREQ, "Link Frequency", V4L2_CTRL_TYPE_INTEGER_MENU, 0},
	{V4L2_CID_PIXEL_RATE, "Pixel Rate", V4L2_CTRL_TYPE_INTEGER64, V4L2_CTRL_FLAG_READ_ONLY},
	{V4L2_CID_HBLANK, "Horizontal Blanking", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_VBLANK, "Vertical Blanking", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_EXPOSURE, "Exposure", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_ANALOGUE_GAIN, "Analogue Gain", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_DIGITAL_GAIN, "Digital Gain", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_TEST_PATTERN, "Test Pattern", V4L2_CTRL_TYPE_MENU, 0},
	{V4L2_CID_HFLIP, "Horizontal Flip", V4L2_CTRL_TYPE_BOOLEAN, 0},
	{V4L2_CID_VFLIP, "Vertical Flip", V4L2_CTRL_TYPE_BOOLEAN, 0},
	{V4L2_CID_CAMERA_ORIENTATION, "Camera Orientation", V4L2_CTRL_TYPE_MENU, V4L2_CTRL_FLAG_READ_ONLY},
	{V4L2_CID_CAMERA_SENSOR_ROTATION, "Camera Sensor Rotation", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_READ_ONLY},
	{V4L2_CID_MPEG_VIDEO_H264_SEI_FRAME_PACKING, "H264 Enable Frame Packing SEI", V4L2_CTRL_TYPE_BOOLEAN, 0},
	{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY, "Display Delay", V4L2_CTRL_TYPE_INTEGER, 0},
	{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY_ENABLE, "Display Delay Enable", V4L2_CTRL_TYPE_BOOLEAN, 0},
};

// Orientation names indexed by menu value, ending in a null entry. The fwnode helper passes
// V4L2_CAMERA_ORIENTATION_EXTERNAL as the maximum, so indices 0 to 2 are the valid ones.
const char *const orientation_menu[] = {"Front", "Back", "External", nullptr};

// Linear search of the table; ids missing from it get nullptr, and the constructors turn that into
// -EINVAL.
const StdCtrl *std_ctrl(u32 id)
{
	for (const auto &c : std_ctrls)
		if (c.id == id)
			return &c;
	return nullptr;
}

bool is_menu(const struct v4l2_ctrl *c)
{
	return c->type == V4L2_CTRL_TYPE_MENU || c->type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

bool is_64(const struct v4l2_ctrl *c)
{
	return c->type == V4L2_CTRL_TYPE_INTEGER64;
}

// 64-bit controls keep their value in val64 and all other types in val; every read of the current
// value goes through here so the right field is used.
s64 cur_value(const struct v4l2_ctrl *c)
{
	return is_64(c) ? c->cur.val64 : c->cur.val;
}

// Errors are sticky: once the handler holds an error, every later constructor returns nullptr
// without touching it, so a driver can add all its controls and check hdl->error once at the end.
// Both the working and current values start at def. Controls are appended, so list order is
// creation order.
struct v4l2_ctrl *new_ctrl(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id, const char *name,
			   enum v4l2_ctrl_type type, s64 min, s64 max, u64 step, s64 def, u32 flags,
			   const s64 *qmenu_int, const char *const *qmenu, u64 skip, void *priv)
{
	if (hdl->error)
		return nullptr;
	bool menu = type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
	// Booleans always span 0..1 in steps of 1, whatever range the caller passed.
	if (type == V4L2_CTRL_TYPE_BOOLEAN) {
		min = 0;
		max = 1;
		step = 1;
	}
	if (menu)
		step = 1;
	// A step of 0 is accepted only for menus, whose step was already forced to 1. Missing menu
	// name or value arrays and duplicate ids are rejected here as well.
	if (min > max || def < min || def > max || (!menu && step == 0) ||
	    (type == V4L2_CTRL_TYPE_INTEGER_MENU && !qmenu_int) || (type == V4L2_CTRL_TYPE_MENU && !qmenu) ||
	    v4l2_ctrl_find(hdl, id)) {
		// A duplicate id reports -EEXIST; every other rejection reports -ERANGE.
		hdl->error = v4l2_ctrl_find(hdl, id) ? -EEXIST : -ERANGE;
		return nullptr;
	}
	auto *c = static_cast<struct v4l2_ctrl *>(kzalloc(sizeof(struct v4l2_ctrl), GFP_KERNEL));
	if (!c) {
		hdl->error = -ENOMEM;
		return nullptr;
	}
	c->handler = hdl;
	c->ops = ops;
	c->id = id;
	c->name = name;
	c->type = type;
	c->minimum = min;
	c->maximum = max;
	c->step = step;
	c->default_value = def;
	c->flags = flags;
	c->qmenu_int = qmenu_int;
	c->qmenu = qmenu;
	c->menu_skip_mask = skip;
	c->priv = priv;
	if (is_64(c))
		c->cur.val64 = c->val64 = def;
	else
		c->cur.val = c->val = (s32)def;
	list_add_tail(&c->node, &hdl->ctrls);
	return c;
}

// The value as the control would store it, or an error.
int validate(const struct v4l2_ctrl *c, s64 *v)
{
	// Menu values are checked but never changed. Booleans are folded to 0 or 1. Every other type,
	// including 64-bit, is clamped and then rounded to the nearest step counted from the minimum.
	switch (c->type) {
	case V4L2_CTRL_TYPE_MENU:
	case V4L2_CTRL_TYPE_INTEGER_MENU:
		if (*v < c->minimum || *v > c->maximum)
			return -ERANGE;
		// The skip mask has 64 bits, so indices from 64 upward are never skipped.
		if (*v < 64 && (c->menu_skip_mask & (1ULL << *v)))
			return -EINVAL;
		if (c->type == V4L2_CTRL_TYPE_MENU && c->qmenu && !c->qmenu[*v])
			return -EINVAL;
		return 0;
	case V4L2_CTRL_TYPE_BOOLEAN:
		*v = !!*v;
		return 0;
	default: {
		s64 x = clamp_val(*v, c->minimum, c->maximum);
		u64 off = (u64)(x - c->minimum);
		// Rounds half up to a multiple of step. With min 0, max 10, step 4: 9 gives (9+2)/4*4 = 8;
		// 10 gives 12, which is over the maximum, so the next line drops it to 8.
		off = (off + c->step / 2) / c->step * c->step;
		x = c->minimum + (s64)off;
		if (x > c->maximum)
			x -= (s64)c->step;
		*v = x;
		return 0;
	}
	}
}

// Stores a value: s_ctrl runs only when it differs from the current one.
int set_locked(struct v4l2_ctrl *c, s64 v)
{
	if (int ret = validate(c, &v))
		return ret;
	// A value equal to the current one after rounding succeeds without calling s_ctrl.
	if (v == cur_value(c))
		return 0;
	if (is_64(c))
		c->val64 = v;
	else
		c->val = (s32)v;
	// While s_ctrl runs, the working value holds the new value and is_new marks it. The current
	// value changes only when s_ctrl succeeds, so a failed s_ctrl leaves the old value in cur.
	c->is_new = true;
	int ret = c->ops && c->ops->s_ctrl ? c->ops->s_ctrl(c) : 0;
	c->is_new = false;
	if (ret)
		return ret;
	if (is_64(c))
		c->cur.val64 = v;
	else
		c->cur.val = (s32)v;
	return 0;
}

s64 get_locked(struct v4l2_ctrl *c)
{
	// Volatile controls are read from the driver on each get. The working value is seeded with the
	// current one before the call. If g_volatile_ctrl fails, the stored current value is returned
	// instead.
	if ((c->flags & V4L2_CTRL_FLAG_VOLATILE) && c->ops && c->ops->g_volatile_ctrl) {
		c->val64 = cur_value(c);
		if (!c->ops->g_volatile_ctrl(c))
			return is_64(c) ? c->val64 : c->val;
	}
	return cur_value(c);
}

} // namespace

// The size hint, lock class and name are ignored. The handler locks its own mutex through
// hdl->lock.
int v4l2_ctrl_handler_init_class(struct v4l2_ctrl_handler *hdl, unsigned int, struct lock_class_key *, const char *)
{
	mutex_init(&hdl->_lock);
	hdl->lock = &hdl->_lock;
	INIT_LIST_HEAD(&hdl->ctrls);
	hdl->error = 0;
	return 0;
}

void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl)
{
	// A null handler, or one whose list was never initialised (next still null in zeroed memory),
	// is left alone.
	if (!hdl || !hdl->ctrls.next)
		return;
	struct v4l2_ctrl *c, *n;
	list_for_each_entry_safe(c, n, &hdl->ctrls, node) {
		list_del(&c->node);
		kfree(c);
	}
	mutex_destroy(&hdl->_lock);
}

// Pushes each control's current value through s_ctrl, in creation order, so the hardware matches
// the stored values. Read-only controls and controls without s_ctrl are skipped. The first error
// stops the loop, and the controls after it stay unapplied. The caller must hold the handler lock.
int __v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl)
{
	struct v4l2_ctrl *c;
	list_for_each_entry(c, &hdl->ctrls, node) {
		if ((c->flags & V4L2_CTRL_FLAG_READ_ONLY) || !c->ops || !c->ops->s_ctrl)
			continue;
		if (is_64(c))
			c->val64 = c->cur.val64;
		else
			c->val = c->cur.val;
		c->is_new = true;
		int ret = c->ops->s_ctrl(c);
		c->is_new = false;
		if (ret)
			return ret;
	}
	return 0;
}

int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl)
{
	if (!hdl)
		return 0;
	mutex_lock(hdl->lock);
	int ret = __v4l2_ctrl_handler_setup(hdl);
	mutex_unlock(hdl->lock);
	return ret;
}

struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id, s64 min,
				    s64 max, u64 step, s64 def)
{
	const StdCtrl *s = std_ctrl(id);
	// Only non-menu table ids are accepted; menus have to go through the menu constructors.
	if (!s || s->type == V4L2_CTRL_TYPE_MENU || s->type == V4L2_CTRL_TYPE_INTEGER_MENU) {
		// An earlier error is kept in place of -EINVAL, so the first failure is the one reported.
		hdl->error = hdl->error ? hdl->error : -EINVAL;
		return nullptr;
	}
	return new_ctrl(hdl, ops, id, s->name, s->type, min, max, step, def, s->flags, nullptr, nullptr, 0, nullptr);
}

struct v4l2_ctrl *v4l2_ctrl_new_std_menu_items(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
					       u32 id, u8 max, u64 mask, u8 def, const char *const *qmenu)
{
	const StdCtrl *s = std_ctrl(id);
	if (!s || s->type != V4L2_CTRL_TYPE_MENU || !qmenu) {
		hdl->error = hdl->error ? hdl->error : -EINVAL;
		return nullptr;
	}
	return new_ctrl(hdl, ops, id, s->name, s->type, 0, max, 1, def, s->flags, nullptr, qmenu, mask, nullptr);
}

struct v4l2_ctrl *v4l2_ctrl_new_std_menu(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id,
					 u8 max, u64 mask, u8 def)
{
	if (id != V4L2_CID_CAMERA_ORIENTATION) {
		hdl->error = hdl->error ? hdl->error : -EINVAL;
		return nullptr;
	}
	// The orientation menu is the only standard menu this function can build, and it always uses
	// the built-in names.
	return v4l2_ctrl_new_std_menu_items(hdl, ops, id, max, mask, def, orientation_menu);
}

struct v4l2_ctrl *v4l2_ctrl_new_int_menu(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id,
					 u8 max, u8 def, const s64 *qmenu_int)
{
	const StdCtrl *s = std_ctrl(id);
	if (!s || s->type != V4L2_CTRL_TYPE_INTEGER_MENU) {
		hdl->error = hdl->error ? hdl->error : -EINVAL;
		return nullptr;
	}
	// Integer menus always start at index 0 with a step of 1; the values come straight from
	// qmenu_int.
	return new_ctrl(hdl, ops, id, s->name, s->type, 0, max, 1, def, s->flags, qmenu_int, nullptr, 0, nullptr);
}

struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_config *cfg, void *priv)
{
	const StdCtrl *s = std_ctrl(cfg->id);
	// For ids in the table, the table's name and type fill in whatever the config leaves unset;
	// unknown ids default to an integer type but must carry a name.
	const char *name = cfg->name ? cfg->name : s ? s->name : nullptr;
	enum v4l2_ctrl_type type = cfg->type ? cfg->type : s ? s->type : V4L2_CTRL_TYPE_INTEGER;
	if (!name) {
		hdl->error = hdl->error ? hdl->error : -EINVAL;
		return nullptr;
	}
	return new_ctrl(hdl, cfg->ops, cfg->id, name, type, cfg->min, cfg->max, cfg->step, cfg->def,
			cfg->flags | (s ? s->flags : 0), cfg->qmenu_int, cfg->qmenu, cfg->menu_skip_mask, priv);
}

struct v4l2_ctrl *v4l2_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id)
{
	// Linear search by id, so lookups cost time proportional to the number of controls. It returns
	// nullptr for a null or uninitialised handler.
	if (!hdl || !hdl->ctrls.next)
		return nullptr;
	struct v4l2_ctrl *c;
	list_for_each_entry(c, &hdl->ctrls, node)
		if (c->id == id)
			return c;
	return nullptr;
}

void v4l2_ctrl_lock(struct v4l2_ctrl *ctrl)
{
	mutex_lock(ctrl->handler->lock);
}

void v4l2_ctrl_unlock(struct v4l2_ctrl *ctrl)
{
	mutex_unlock(ctrl->handler->lock);
}

s32 v4l2_ctrl_g_ctrl(struct v4l2_ctrl *ctrl)
{
	// Only 32-bit controls may be read here; a 64-bit control warns and returns 0 without taking
	// the lock.
	if (WARN_ON(is_64(ctrl)))
		return 0;
	v4l2_ctrl_lock(ctrl);
	s32 v = (s32)get_locked(ctrl);
	v4l2_ctrl_unlock(ctrl);
	return v;
}

s64 v4l2_ctrl_g_ctrl_int64(struct v4l2_ctrl *ctrl)
{
	if (WARN_ON(!is_64(ctrl)))
		return 0;
	v4l2_ctrl_lock(ctrl);
	s64 v = get_locked(ctrl);
	v4l2_ctrl_unlock(ctrl);
	return v;
}

int __v4l2_ctrl_s_ctrl(struct v4l2_ctrl *ctrl, s32 val)
{
	// The double-underscore setters assume the caller already holds the handler lock; the plain
	// setters take and release it themselves.
	lockdep_assert_held(ctrl->handler->lock);
	return set_locked(ctrl, val);
}

int v4l2_ctrl_s_ctrl(struct v4l2_ctrl *ctrl, s32 val)
{
	v4l2_ctrl_lock(ctrl);
	int ret = set_locked(ctrl, val);
	v4l2_ctrl_unlock(ctrl);
	return ret;
}

int __v4l2_ctrl_s_ctrl_int64(struct v4l2_ctrl *ctrl, s64 val)
{
	lockdep_assert_held(ctrl->handler->lock);
	return set_locked(ctrl, val);
}

int v4l2_ctrl_s_ctrl_int64(struct v4l2_ctrl *ctrl, s64 val)
{
	v4l2_ctrl_lock(ctrl);
	int ret = set_locked(ctrl, val);
	v4l2_ctrl_unlock(ctrl);
	return ret;
}

int __v4l2_ctrl_modify_range(struct v4l2_ctrl *ctrl, s64 min, s64 max, u64 step, s64 def)
{
	lockdep_assert_held(ctrl->handler->lock);
	// All checks happen before any field changes, so a rejected range leaves the control as it
	// was.
	if (min > max || def < min || def > max || (!is_menu(ctrl) && !step))
		return -ERANGE;
	ctrl->minimum = min;
	ctrl->maximum = max;
	ctrl->step = step;
	ctrl->default_value = def;
	// Non-menu values are clamped into the new range: a current 50 with a new maximum of 40
	// becomes 40. A menu value that falls outside the range, or lands on a skipped entry, resets
	// to def. s_ctrl then runs only if the value changed.
	s64 v = cur_value(ctrl);
	if (validate(ctrl, &v))
		v = def;
	return set_locked(ctrl, v);
}

int v4l2_ctrl_modify_range(struct v4l2_ctrl *ctrl, s64 min, s64 max, u64 step, s64 def)
{
	v4l2_ctrl_lock(ctrl);
	int ret = __v4l2_ctrl_modify_range(ctrl, min, max, step, def);
	v4l2_ctrl_unlock(ctrl);
	return ret;
}

int v4l2_queryctrl(struct v4l2_ctrl_handler *hdl, struct v4l2_queryctrl *qc)
{
	u32 id = qc->id & V4L2_CTRL_ID_MASK;
	bool next = qc->id & V4L2_CTRL_FLAG_NEXT_CTRL;
	struct v4l2_ctrl *found = nullptr, *c;
	mutex_lock(hdl->lock);
	list_for_each_entry(c, &hdl->ctrls, node) {
		// With NEXT_CTRL the search keeps the smallest id strictly greater than the requested one,
		// whatever the list order. Without it, the search stops at the exact id.
		if (next ? (c->id > id && (!found || c->id < found->id)) : c->id == id) {
			found = c;
			if (!next)
				break;
		}
	}
	if (!found) {
		mutex_unlock(hdl->lock);
		return -EINVAL;
	}
	memset(qc, 0, sizeof(*qc));
	qc->id = found->id;
	strscpy(reinterpret_cast<char *>(qc->name), found->name, sizeof(qc->name));
	qc->type = found->type;
	qc->flags = found->flags;
	// The query struct has only 32-bit range fields, so 64-bit controls report all zeros.
	if (!is_64(found)) {
		qc->minimum = (s32)found->minimum;
		qc->maximum = (s32)found->maximum;
		qc->step = (s32)found->step;
		qc->default_value = (s32)found->default_value;
	} else {
		qc->minimum = 0;
		qc->maximum = 0;
		qc->step = 0;
		qc->default_value = 0;
	}
	mutex_unlock(hdl->lock);
	return 0;
}

int v4l2_querymenu(struct v4l2_ctrl_handler *hdl, struct v4l2_querymenu *qm)
{
	// Runs without the handler lock.
	struct v4l2_ctrl *c = v4l2_ctrl_find(hdl, qm->id);
	if (!c || !is_menu(c))
		return -EINVAL;
	u32 index = qm->index;
	if ((s64)index < c->minimum || (s64)index > c->maximum)
		return -EINVAL;
	if (index < 64 && (c->menu_skip_mask & (1ULL << index)))
		return -EINVAL;
	qm->reserved = 0;
	if (c->type == V4L2_CTRL_TYPE_MENU) {
		// A MENU entry that is null or an empty string is reported as invalid, so callers can step
		// over gaps in the menu.
		if (!c->qmenu || !c->qmenu[index] || !c->qmenu[index][0])
			return -EINVAL;
		strscpy(reinterpret_cast<char *>(qm->name), c->qmenu[index], sizeof(qm->name));
	} else {
		qm->value = c->qmenu_int[index];
	}
	return 0;
}

int v4l2_g_ctrl(struct v4l2_ctrl_handler *hdl, struct v4l2_control *ctrl)
{
	struct v4l2_ctrl *c = v4l2_ctrl_find(hdl, ctrl->id);
	if (!c || is_64(c))
		return -EINVAL;
	if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY)
		return -EACCES;
	mutex_lock(hdl->lock);
	ctrl->value = (s32)get_locked(c);
	mutex_unlock(hdl->lock);
	return 0;
}

int v4l2_s_ctrl(struct v4l2_fh *, struct v4l2_ctrl_handler *hdl, struct v4l2_control *ctrl)
{
	struct v4l2_ctrl *c = v4l2_ctrl_find(hdl, ctrl->id);
	if (!c || is_64(c))
		return -EINVAL;
	if (c->flags & V4L2_CTRL_FLAG_READ_ONLY)
		return -EACCES;
	mutex_lock(hdl->lock);
	int ret = set_locked(c, ctrl->value);
	// On success the caller gets back the stored value after rounding, for example 8 for a request
	// of 9 on a step-4 control starting at 0.
	if (!ret)
		ctrl->value = c->cur.val;
	mutex_unlock(hdl->lock);
	return ret;
}

namespace {

// A first pass, made before the lock is taken, checks that every id exists and, for try and set,
// that none is read-only. A bad entry fails the whole call before any value is touched.
int ext_ctrls(struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs, int mode)
{
	// mode 0: get, 1: try, 2: set
	for (u32 i = 0; i < cs->count; i++) {
		struct v4l2_ctrl *c = v4l2_ctrl_find(hdl, cs->controls[i].id);
		if (!c || (mode && (c->flags & V4L2_CTRL_FLAG_READ_ONLY))) {
			// A set that fails this pre-check reports count as the error index, which means no
			// control was applied; get and try report the offending entry's index.
			cs->error_idx = mode == 2 ? cs->count : i;
			return c ? -EACCES : -EINVAL;
		}
	}
	mutex_lock(hdl->lock);
	int ret = 0;
	// Stops at the first failing entry. For a set, the entries before error_idx have already been
	// applied and stay applied.
	for (u32 i = 0; i < cs->count && !ret; i++) {
		struct v4l2_ext_control *e = &cs->controls[i];
		struct v4l2_ctrl *c = v4l2_ctrl_find(hdl, e->id);
		if (mode == 0) {
			s64 v = get_locked(c);
			if (is_64(c))
				e->value64 = v;
			else
				e->value = (s32)v;
			continue;
		}
		s64 v = is_64(c) ? e->value64 : e->value;
		ret = mode == 1 ? validate(c, &v) : set_locked(c, v);
		if (ret)
			cs->error_idx = i;
	}
	mutex_unlock(hdl->lock);
	return ret;
}

} // namespace

int v4l2_g_ext_ctrls(struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs)
{
	return ext_ctrls(hdl, cs, 0);
}

int v4l2_try_ext_ctrls(struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs)
{
	return ext_ctrls(hdl, cs, 1);
}

int v4l2_s_ext_ctrls(struct v4l2_fh *, struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs)
{
	return ext_ctrls(hdl, cs, 2);
}

// Only control events are accepted, and only for ids that exist in the file handle's handler.
int v4l2_ctrl_subscribe_event(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub)
{
	if (sub->type != V4L2_EVENT_CTRL)
		return -EINVAL;
	if (!v4l2_ctrl_find(fh->ctrl_handler, sub->id))
		return -EINVAL;
	return v4l2_event_subscribe(fh, sub, 0, nullptr);
}

s64 __v4l2_get_link_freq_ctrl(struct v4l2_ctrl_handler *handler, unsigned int mul, unsigned int div)
{
	s64 freq;
	struct v4l2_ctrl *ctrl = v4l2_ctrl_find(handler, V4L2_CID_LINK_FREQ);
	// The current index of the link-frequency menu selects the frequency from the integer menu.
	if (ctrl) {
		struct v4l2_querymenu qm = {};
		qm.id = V4L2_CID_LINK_FREQ;
		qm.index = (u32)v4l2_ctrl_g_ctrl(ctrl);
		if (v4l2_querymenu(handler, &qm))
			return -ENOENT;
		freq = qm.value;
	} else {
		if (!mul || !div)
			return -ENOENT;
		ctrl = v4l2_ctrl_find(handler, V4L2_CID_PIXEL_RATE);
		if (!ctrl)
			return -ENOENT;
		// Estimate from the pixel rate: a rate of 200000000 with mul 10 and div 4 gives 500000000.
		// If mul or div is zero, -ENOENT is returned before this point.
		freq = (s64)((u64)v4l2_ctrl_g_ctrl_int64(ctrl) * mul / div);
		pr_warn("%s: Link frequency estimated using pixel rate: result might be inaccurate\n", __func__);
	}
	// A zero or negative frequency from either source becomes -EINVAL.
	return freq > 0 ? freq : -EINVAL;
}

s64 v4l2_get_link_freq(const struct media_pad *pad, unsigned int mul, unsigned int div)
{
	// Only subdevice entities carry a control handler to read, so every other entity type reports
	// -ENOENT.
	if (!pad || pad->entity->obj_type != MEDIA_ENTITY_TYPE_V4L2_SUBDEV)
		return -ENOENT;
	struct v4l2_subdev *sd = media_entity_to_v4l2_subdev(pad->entity);
	return __v4l2_get_link_freq_ctrl(sd->ctrl_handler, mul, div);
}

long vesk::media::ctrl_ioctl(struct v4l2_fh *fh, struct v4l2_ctrl_handler *hdl, unsigned int cmd, void *arg)
{
	// Control ioctls on a file without a handler get -ENOTTY. Every other command gets
	// -ENOIOCTLCMD, which tells the caller this dispatcher does not handle it.
	switch (cmd) {
	case VIDIOC_QUERYCTRL:
	case VIDIOC_QUERYMENU:
	case VIDIOC_G_CTRL:
	case VIDIOC_S_CTRL:
	case VIDIOC_G_EXT_CTRLS:
	case VIDIOC_S_EXT_CTRLS:
	case VIDIOC_TRY_EXT_CTRLS:
		if (!hdl)
			return -ENOTTY;
		break;
	default:
		return -ENOIOCTLCMD;
	}
	switch (cmd) {
	case VIDIOC_QUERYCTRL:
		return v4l2_queryctrl(hdl, static_cast<struct v4l2_queryctrl *>(arg));
	case VIDIOC_QUERYMENU:
		return v4l2_querymenu(hdl, static_cast<struct v4l2_querymenu *>(arg));
	case VIDIOC_G_CTRL:
		return v4l2_g_ctrl(hdl, static_cast<struct v4l2_control *>(arg));
	case VIDIOC_S_CTRL:
		return v4l2_s_ctrl(fh, hdl, static_cast<struct v4l2_control *>(arg));
	case VIDIOC_G_EXT_CTRLS:
		return v4l2_g_ext_ctrls(hdl, static_cast<struct v4l2_ext_controls *>(arg));
	case VIDIOC_S_EXT_CTRLS:
		return v4l2_s_ext_ctrls(fh, hdl, static_cast<struct v4l2_ext_controls *>(arg));
	default:
		// Only VIDIOC_TRY_EXT_CTRLS can reach this point.
		return v4l2_try_ext_ctrls(hdl, static_cast<struct v4l2_ext_controls *>(arg));
	}
}

int v4l2_ctrl_new_fwnode_properties(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ctrl_ops,
				    const struct v4l2_fwnode_device_properties *p)
{
	if (hdl->error)
		return hdl->error;
	// The orientation becomes a menu from 0 to V4L2_CAMERA_ORIENTATION_EXTERNAL with no skipped
	// entries, defaulting to the firmware value.
	if ((u32)p->orientation != V4L2_FWNODE_PROPERTY_UNSET)
		v4l2_ctrl_new_std_menu(hdl, ctrl_ops, V4L2_CID_CAMERA_ORIENTATION, V4L2_CAMERA_ORIENTATION_EXTERNAL, 0,
				       (u8)p->orientation);
	// The rotation becomes a control fixed at the firmware value, since minimum, maximum and
	// default are all equal.
	if (p->rotation != V4L2_FWNODE_PROPERTY_UNSET)
		v4l2_ctrl_new_std(hdl, ctrl_ops, V4L2_CID_CAMERA_SENSOR_ROTATION, p->rotation, p->rotation, 1,
				  p->rotation);
	// Returns any error either constructor left on the handler.
	return hdl->error;
}
