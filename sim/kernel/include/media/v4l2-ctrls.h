/*
 * Declares controls. A handler keeps a list of v4l2_ctrl records and a sticky error. The
 * v4l2_ctrl_new_* calls add controls to that list and record a failure in error, so a driver can
 * make many calls and check once. v4l2_ctrl_handler_setup then pushes the values to the driver
 * through s_ctrl. Each control holds a new value and a current value, and the driver's ops read,
 * check and apply them. The user ioctls at the end work on a whole handler.
 */
#pragma once
/* Controls: a handler's list of values that user space and drivers read and set. */
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/videodev2.h>

struct file;
struct v4l2_ctrl;
struct v4l2_ctrl_handler;
struct v4l2_fh;
struct v4l2_event_subscription;

struct v4l2_ctrl_ops {
	int (*g_volatile_ctrl)(struct v4l2_ctrl *ctrl);
	int (*try_ctrl)(struct v4l2_ctrl *ctrl);
	/* Called to apply the value in val or val64 to the hardware; try_ctrl is the check that may
	   run first. */
	int (*s_ctrl)(struct v4l2_ctrl *ctrl);
};

struct v4l2_ctrl {
	struct list_head node;
	struct v4l2_ctrl_handler *handler;
	const struct v4l2_ctrl_ops *ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 minimum, maximum, default_value;
	u64 step;
	/* Bit n set hides menu item n, so only items 0 to 63 can be skipped. */
	u64 menu_skip_mask;
	u32 flags;
	const s64 *qmenu_int;
	const char *const *qmenu;
	void *priv;
	/* The value being set (in s_ctrl) and the current one. */
	union {
		s32 val;
		s64 val64;
	};
	union {
		s32 val;
		s64 val64;
	} cur;
	bool is_new;
};

struct v4l2_ctrl_handler {
	struct mutex _lock;
	struct mutex *lock;
	struct list_head ctrls;
	/* Holds the first failure from the calls that build the handler.
	   v4l2_ctrl_new_fwnode_properties returns it, so checking that result covers all earlier
	   additions. */
	int error;
};

/* Describes a custom control. Its min, max and def become the control's minimum, maximum and
   default_value. */
struct v4l2_ctrl_config {
	const struct v4l2_ctrl_ops *ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 min, max;
	u64 step;
	s64 def;
	u32 flags;
	const s64 *qmenu_int;
	const char *const *qmenu;
	u64 menu_skip_mask;
};

/* Passes a null lock class key and name; call v4l2_ctrl_handler_init_class directly to give them. */
#define v4l2_ctrl_handler_init(hdl, nr_of_controls_hint) v4l2_ctrl_handler_init_class(hdl, nr_of_controls_hint, nullptr, nullptr)
int v4l2_ctrl_handler_init_class(struct v4l2_ctrl_handler *hdl, unsigned int nr_of_controls_hint,
				 struct lock_class_key *key, const char *name);
void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl);
int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl);
int __v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl);

struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id, s64 min,
				    s64 max, u64 step, s64 def);
/* max is the last menu index and def an index within 0 to max. For example, max 3 with mask 0x2
   offers items 0, 2 and 3. */
struct v4l2_ctrl *v4l2_ctrl_new_std_menu(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id,
					 u8 max, u64 mask, u8 def);
struct v4l2_ctrl *v4l2_ctrl_new_std_menu_items(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
					       u32 id, u8 max, u64 mask, u8 def, const char *const *qmenu);
/* qmenu_int holds the integer for each index from 0 to max, so it needs max + 1 entries. */
struct v4l2_ctrl *v4l2_ctrl_new_int_menu(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops, u32 id,
					 u8 max, u8 def, const s64 *qmenu_int);
struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_config *cfg, void *priv);

struct v4l2_fwnode_device_properties;
/* ORIENTATION and ROTATION (read-only) for the properties that are set; the handler's error. */
int v4l2_ctrl_new_fwnode_properties(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ctrl_ops,
				    const struct v4l2_fwnode_device_properties *p);

struct v4l2_ctrl *v4l2_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id);
s32 v4l2_ctrl_g_ctrl(struct v4l2_ctrl *ctrl);
s64 v4l2_ctrl_g_ctrl_int64(struct v4l2_ctrl *ctrl);
/* Each setter and modify_range comes as a __ form and a plain form; v4l2_ctrl_lock and
   v4l2_ctrl_unlock below let a caller hold the lock around the __ forms. */
int __v4l2_ctrl_s_ctrl(struct v4l2_ctrl *ctrl, s32 val);
int v4l2_ctrl_s_ctrl(struct v4l2_ctrl *ctrl, s32 val);
int __v4l2_ctrl_s_ctrl_int64(struct v4l2_ctrl *ctrl, s64 val);
int v4l2_ctrl_s_ctrl_int64(struct v4l2_ctrl *ctrl, s64 val);
int __v4l2_ctrl_modify_range(struct v4l2_ctrl *ctrl, s64 min, s64 max, u64 step, s64 def);
int v4l2_ctrl_modify_range(struct v4l2_ctrl *ctrl, s64 min, s64 max, u64 step, s64 def);
void v4l2_ctrl_lock(struct v4l2_ctrl *ctrl);
void v4l2_ctrl_unlock(struct v4l2_ctrl *ctrl);

/* The user ioctls on a handler. */
int v4l2_queryctrl(struct v4l2_ctrl_handler *hdl, struct v4l2_queryctrl *qc);
int v4l2_querymenu(struct v4l2_ctrl_handler *hdl, struct v4l2_querymenu *qm);
int v4l2_g_ctrl(struct v4l2_ctrl_handler *hdl, struct v4l2_control *ctrl);
int v4l2_s_ctrl(struct v4l2_fh *fh, struct v4l2_ctrl_handler *hdl, struct v4l2_control *ctrl);
int v4l2_g_ext_ctrls(struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs);
int v4l2_try_ext_ctrls(struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs);
int v4l2_s_ext_ctrls(struct v4l2_fh *fh, struct v4l2_ctrl_handler *hdl, struct v4l2_ext_controls *cs);

int v4l2_ctrl_subscribe_event(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub);
