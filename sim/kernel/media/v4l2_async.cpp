// Asynchronous subdevice binding: notifiers wait for firmware-node matches,
// subdevices announce themselves; a match registers the subdevice with the
// notifier's V4L2 device and calls bound, and complete follows once every
// match of the notifier and of its bound subdevices' own notifiers is bound.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>

#include "base/base.h"
#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <set>
#include <string>
#include <vector>

namespace {

struct AsyncArea : vesk::Area {
	// The lock guards both lists and the set. subdevs holds announced subdevices still unbound;
	// notifiers holds registered notifiers.
	struct mutex lock = __MUTEX_INITIALIZER(v4l2_async_lock);
	struct list_head subdevs = LIST_HEAD_INIT(subdevs);
	struct list_head notifiers = LIST_HEAD_INIT(notifiers);
	// The notifiers v4l2_async_register_subdev_sensor made, freed with their subdevice.
	std::set<struct v4l2_async_notifier *> sensor_notifiers;
	AsyncArea()
	{
		// Makes each list head point to this object's own members.
		INIT_LIST_HEAD(&subdevs);
		INIT_LIST_HEAD(&notifiers);
	}
};

AsyncArea &area()
{
	return vesk::Kernel::get().area<AsyncArea>();
}

bool fwnode_matches(struct fwnode_handle *want, struct fwnode_handle *have)
{
	if (!want || !have)
		return false;
	if (want == have)
		return true;
	// An endpoint matches the device that holds it.
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(want);
	bool same = parent == have;
	fwnode_handle_put(parent);
	return same;
}

struct v4l2_async_connection *find_match(struct v4l2_async_notifier *n, struct v4l2_subdev *sd)
{
	struct v4l2_async_connection *asc;
	// Returns the first waiting connection of fwnode type that matches; bound ones are not
	// considered.
	list_for_each_entry(asc, &n->waiting_list, asc_entry)
		if (asc->match.type == V4L2_ASYNC_MATCH_TYPE_FWNODE && fwnode_matches(asc->match.fwnode, sd->fwnode))
			return asc;
	return nullptr;
}

struct v4l2_async_notifier *root_of(struct v4l2_async_notifier *n)
{
	while (n->parent)
		n = n->parent;
	return n;
}

struct v4l2_device *v4l2_dev_of(struct v4l2_async_notifier *n)
{
	// Only a root notifier has a V4L2 device; sub-notifiers reach it through parent.
	return root_of(n)->v4l2_dev;
}

// Every match of n and of the notifiers below it is bound.
bool all_bound(struct v4l2_async_notifier *n)
{
	// Recurses through the notifiers of bound subdevices, so a sensor's flash or lens still
	// waiting holds back completion.
	if (!list_empty(&n->waiting_list))
		return false;
	struct v4l2_async_connection *asc;
	list_for_each_entry(asc, &n->done_list, asc_entry)
		if (asc->sd && asc->sd->subdev_notifier && !all_bound(asc->sd->subdev_notifier))
			return false;
	return true;
}

int try_complete(struct v4l2_async_notifier *n)
{
	struct v4l2_async_notifier *root = root_of(n);
	// complete is called on the root only, each time this runs with everything bound.
	if (!root->v4l2_dev || !all_bound(root))
		return 0;
	if (root->ops && root->ops->complete)
		return root->ops->complete(root);
	return 0;
}

void subnotifier_attach(struct v4l2_async_notifier *parent, struct v4l2_subdev *sd);

int bind(struct v4l2_async_notifier *n, struct v4l2_subdev *sd, struct v4l2_async_connection *asc)
{
	struct v4l2_device *v4l2_dev = v4l2_dev_of(n);
	// A sub-notifier not yet attached to a root has no device, so nothing is bound and the
	// subdevice keeps waiting.
	if (!v4l2_dev)
		return 0;
	if (int ret = v4l2_device_register_subdev(v4l2_dev, sd))
		return ret;
	// A failing bound callback undoes the registration just made and leaves the connection
	// waiting.
	if (n->ops && n->ops->bound)
		if (int ret = n->ops->bound(n, sd, asc)) {
			v4l2_device_unregister_subdev(sd);
			return ret;
		}
	list_move_tail(&asc->asc_entry, &n->done_list);
	asc->sd = sd;
	sd->asc = asc;
	sd->notifier = n;
	// Taking the subdevice off the waiting list before attaching its notifier means the nested
	// try_all cannot match it again.
	list_del_init(&sd->async_list);
	subnotifier_attach(n, sd);
	return 0;
}

// Binds every waiting subdevice that n (and its sub-notifiers) match.
int try_all(struct v4l2_async_notifier *n)
{
	if (!v4l2_dev_of(n))
		return 0;
	AsyncArea &a = area();
	bool again = true;
	// The scan restarts after each bind because bind removes the subdevice from the list being
	// walked, and nested binds may change it too. An error returns with earlier binds kept.
	while (again) {
		again = false;
		struct v4l2_subdev *sd;
		list_for_each_entry(sd, &a.subdevs, async_list) {
			struct v4l2_async_connection *asc = find_match(n, sd);
			if (!asc)
				continue;
			if (int ret = bind(n, sd, asc))
				return ret;
			again = true;
			break;
		}
	}
	return 0;
}

void subnotifier_attach(struct v4l2_async_notifier *parent, struct v4l2_subdev *sd)
{
	struct v4l2_async_notifier *sub = sd->subdev_notifier;
	if (!sub || !sub->registered)
		return;
	// Hooking the sub-notifier to its parent gives it the root's device, so its own matches can
	// now bind.
	sub->parent = parent;
	try_all(sub);
}

void unbind_one(struct v4l2_async_notifier *n, struct v4l2_async_connection *asc)
{
	struct v4l2_subdev *sd = asc->sd;
	// Depth-first: the subdevice's own notifier loses its bindings before the subdevice itself is
	// unbound.
	if (struct v4l2_async_notifier *sub = sd->subdev_notifier) {
		struct v4l2_async_connection *s, *tmp;
		list_for_each_entry_safe(s, tmp, &sub->done_list, asc_entry)
			unbind_one(sub, s);
		sub->parent = nullptr;
	}
	if (n->ops && n->ops->unbind)
		n->ops->unbind(n, sd, asc);
	v4l2_device_unregister_subdev(sd);
	sd->asc = nullptr;
	sd->notifier = nullptr;
	asc->sd = nullptr;
	// The connection returns to waiting and the subdevice to the pending list, so a later
	// registration can bind them again.
	list_move_tail(&asc->asc_entry, &n->waiting_list);
	list_add_tail(&sd->async_list, &area().subdevs);
}

void unbind_all(struct v4l2_async_notifier *n)
{
	struct v4l2_async_connection *asc, *tmp;
	list_for_each_entry_safe(asc, tmp, &n->done_list, asc_entry)
		unbind_one(n, asc);
}

struct v4l2_async_connection *add_match(struct v4l2_async_notifier *n, struct fwnode_handle *fwnode,
					unsigned int size)
{
	// size lets a driver embed the connection at the start of a larger structure; the whole block
	// is zeroed.
	if (size < sizeof(struct v4l2_async_connection))
		return static_cast<struct v4l2_async_connection *>(ERR_PTR(-EINVAL));
	auto *asc = static_cast<struct v4l2_async_connection *>(kzalloc(size, GFP_KERNEL));
	if (!asc)
		return static_cast<struct v4l2_async_connection *>(ERR_PTR(-ENOMEM));
	asc->match.type = V4L2_ASYNC_MATCH_TYPE_FWNODE;
	// The fwnode reference is held until v4l2_async_nf_cleanup.
	asc->match.fwnode = fwnode_handle_get(fwnode);
	asc->notifier = n;
	mutex_lock(&area().lock);
	list_add_tail(&asc->asc_entry, &n->waiting_list);
	mutex_unlock(&area().lock);
	return asc;
}

// A subdevice or notifier still registered once its device's driver has let
// go lives in memory the device's resources free next: reported, then
// unregistered on the driver's behalf so that nothing points into it.
void check_detached(struct device *dev)
{
	AsyncArea &a = area();
	std::vector<struct v4l2_subdev *> subdevs;
	std::vector<struct v4l2_async_notifier *> notifiers;
	// Collected under the lock and acted on after releasing it, since the unregister calls take
	// the same lock.
	mutex_lock(&a.lock);
	struct v4l2_subdev *sd;
	list_for_each_entry(sd, &a.subdevs, async_list)
		if (sd->dev == dev)
			subdevs.push_back(sd);
	struct v4l2_async_notifier *n;
	list_for_each_entry(n, &a.notifiers, notifier_entry) {
		struct v4l2_async_connection *asc;
		list_for_each_entry(asc, &n->done_list, asc_entry)
			if (asc->sd && asc->sd->dev == dev)
				subdevs.push_back(asc->sd);
		// Sensor notifiers are freed along with their subdevice by v4l2_async_unregister_subdev,
		// so they are not handled separately.
		if (a.sensor_notifiers.count(n))
			continue;
		if ((n->v4l2_dev && n->v4l2_dev->dev == dev) || (n->sd && n->sd->dev == dev))
			notifiers.push_back(n);
	}
	mutex_unlock(&a.lock);

	std::string who = std::string(dev->driver ? dev->driver->name : "(no driver)") + " " + dev_name(dev);
	for (struct v4l2_subdev *leaked : subdevs) {
		std::string text = who + ": subdev " + leaked->name + " left registered with v4l2-async after unbind";
		printk(KERN_ERR "%s\n", text.c_str());
		vesk::report_bug("leak", text);
		v4l2_async_unregister_subdev(leaked);
	}
	for (struct v4l2_async_notifier *leaked : notifiers) {
		std::string text = who + ": v4l2-async notifier left registered after unbind";
		printk(KERN_ERR "%s\n", text.c_str());
		vesk::report_bug("leak", text);
		v4l2_async_nf_unregister(leaked);
	}
}

// Registers check_detached among the driver-detached hooks at boot.
vesk::BootHook detach_check(31, [] { vesk::base::hooks().driver_detached.push_back(check_detached); });

} // namespace

void v4l2_async_nf_init(struct v4l2_async_notifier *notifier, struct v4l2_device *v4l2_dev)
{
	INIT_LIST_HEAD(&notifier->waiting_list);
	INIT_LIST_HEAD(&notifier->done_list);
	INIT_LIST_HEAD(&notifier->notifier_entry);
	// A null v4l2_dev leaves a notifier that can bind only after attaching to a parent.
	notifier->v4l2_dev = v4l2_dev;
	notifier->sd = nullptr;
	notifier->parent = nullptr;
	notifier->registered = false;
}

void v4l2_async_subdev_nf_init(struct v4l2_async_notifier *notifier, struct v4l2_subdev *sd)
{
	v4l2_async_nf_init(notifier, nullptr);
	notifier->sd = sd;
}

struct v4l2_async_connection *__v4l2_async_nf_add_fwnode(struct v4l2_async_notifier *notif,
							 struct fwnode_handle *fwnode, unsigned int asc_struct_size)
{
	return add_match(notif, fwnode, asc_struct_size);
}

struct v4l2_async_connection *__v4l2_async_nf_add_fwnode_remote(struct v4l2_async_notifier *notif,
								struct fwnode_handle *endpoint,
								unsigned int asc_struct_size)
{
	struct fwnode_handle *remote = fwnode_graph_get_remote_endpoint(endpoint);
	if (!remote)
		return static_cast<struct v4l2_async_connection *>(ERR_PTR(-ENOTCONN));
	struct v4l2_async_connection *asc = add_match(notif, remote, asc_struct_size);
	fwnode_handle_put(remote);
	return asc;
}

int v4l2_async_nf_register(struct v4l2_async_notifier *notifier)
{
	// A notifier needs either a V4L2 device or a subdevice.
	if (!notifier->v4l2_dev && !notifier->sd)
		return -EINVAL;
	AsyncArea &a = area();
	mutex_lock(&a.lock);
	notifier->registered = true;
	list_add(&notifier->notifier_entry, &a.notifiers);
	if (notifier->sd)
		notifier->sd->subdev_notifier = notifier;
	// A subdevice's notifier joins its parent once that subdevice is bound.
	if (notifier->sd && notifier->sd->notifier)
		notifier->parent = notifier->sd->notifier;
	int ret = try_all(notifier);
	if (!ret)
		ret = try_complete(notifier);
	// Any bind or complete error undoes every binding and the registration, leaving the notifier
	// as before the call.
	if (ret) {
		unbind_all(notifier);
		list_del_init(&notifier->notifier_entry);
		notifier->registered = false;
		notifier->parent = nullptr;
		if (notifier->sd)
			notifier->sd->subdev_notifier = nullptr;
	}
	mutex_unlock(&a.lock);
	return ret;
}

void v4l2_async_nf_unregister(struct v4l2_async_notifier *notifier)
{
	if (!notifier->registered)
		return;
	AsyncArea &a = area();
	mutex_lock(&a.lock);
	// Connections go back to waiting but stay allocated until cleanup.
	unbind_all(notifier);
	notifier->registered = false;
	notifier->parent = nullptr;
	list_del_init(&notifier->notifier_entry);
	if (notifier->sd && notifier->sd->subdev_notifier == notifier)
		notifier->sd->subdev_notifier = nullptr;
	mutex_unlock(&a.lock);
}

void v4l2_async_nf_cleanup(struct v4l2_async_notifier *notifier)
{
	// A null next means the lists were never initialised, as in zeroed memory, and there is
	// nothing to free.
	if (!notifier->waiting_list.next)
		return;
	AsyncArea &a = area();
	mutex_lock(&a.lock);
	for (struct list_head *head : {&notifier->waiting_list, &notifier->done_list}) {
		struct v4l2_async_connection *asc, *tmp;
		list_for_each_entry_safe(asc, tmp, head, asc_entry) {
			list_del(&asc->asc_entry);
			// The driver's destroy runs before the fwnode reference is dropped and the memory
			// freed.
			if (notifier->ops && notifier->ops->destroy)
				notifier->ops->destroy(asc);
			fwnode_handle_put(asc->match.fwnode);
			kfree(asc);
		}
	}
	mutex_unlock(&a.lock);
}

int __v4l2_async_register_subdev(struct v4l2_subdev *sd, struct module *module)
{
	// Without an explicit fwnode, the device's node is used for matching.
	if (!sd->fwnode && sd->dev)
		sd->fwnode = dev_fwnode(sd->dev);
	if (!sd->owner)
		sd->owner = module;
	AsyncArea &a = area();
	mutex_lock(&a.lock);
	INIT_LIST_HEAD(&sd->async_list);
	list_add_tail(&sd->async_list, &a.subdevs);
	int ret = 0;
	struct v4l2_async_notifier *n;
	// Binds to the first registered notifier that has a device and matches, then stops.
	list_for_each_entry(n, &a.notifiers, notifier_entry) {
		if (!v4l2_dev_of(n))
			continue;
		struct v4l2_async_connection *asc = find_match(n, sd);
		if (!asc)
			continue;
		ret = bind(n, sd, asc);
		if (!ret)
			ret = try_complete(n);
		// On error, the binding is undone and the subdevice is also taken off the pending list, so
		// it is not left waiting.
		if (ret) {
			if (sd->asc)
				unbind_one(n, sd->asc);
			list_del_init(&sd->async_list);
		}
		break;
	}
	mutex_unlock(&a.lock);
	return ret;
}

int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd)
{
	auto *notifier = static_cast<struct v4l2_async_notifier *>(kzalloc(sizeof(struct v4l2_async_notifier), GFP_KERNEL));
	if (!notifier)
		return -ENOMEM;
	v4l2_async_subdev_nf_init(notifier, sd);
	struct fwnode_handle *fwnode = sd->fwnode ? sd->fwnode : dev_fwnode(sd->dev);
	int ret = 0;
	// The flash LEDs and the focus lens the node names join the graph: it
	// completes only once their own subdevices are bound too.
	for (unsigned int i = 0; !ret; i++) {
		struct fwnode_handle *ref = fwnode_find_reference(fwnode, "flash-leds", i);
		if (IS_ERR(ref))
			break;
		struct v4l2_async_connection *asc = __v4l2_async_nf_add_fwnode(notifier, ref, sizeof(*asc));
		fwnode_handle_put(ref);
		if (IS_ERR(asc))
			ret = (int)PTR_ERR(asc);
	}
	if (!ret) {
		struct fwnode_handle *ref = fwnode_find_reference(fwnode, "lens-focus", 0);
		if (!IS_ERR(ref)) {
			struct v4l2_async_connection *asc = __v4l2_async_nf_add_fwnode(notifier, ref, sizeof(*asc));
			fwnode_handle_put(ref);
			if (IS_ERR(asc))
				ret = (int)PTR_ERR(asc);
		}
	}
	// The notifier is registered before the subdevice, so it is attached as soon as the subdevice
	// binds.
	if (!ret)
		ret = v4l2_async_nf_register(notifier);
	if (!ret) {
		mutex_lock(&area().lock);
		area().sensor_notifiers.insert(notifier);
		mutex_unlock(&area().lock);
		ret = __v4l2_async_register_subdev(sd, sd->owner);
		if (!ret)
			return 0;
		// On failure, the notifier leaves the set and the registry before its connections and
		// memory are freed.
		mutex_lock(&area().lock);
		area().sensor_notifiers.erase(notifier);
		mutex_unlock(&area().lock);
		v4l2_async_nf_unregister(notifier);
	}
	v4l2_async_nf_cleanup(notifier);
	kfree(notifier);
	return ret;
}

void v4l2_async_unregister_subdev(struct v4l2_subdev *sd)
{
	AsyncArea &a = area();
	mutex_lock(&a.lock);
	struct v4l2_async_notifier *own = sd->subdev_notifier;
	// erase returns 1 only for a notifier v4l2_async_register_subdev_sensor made, which is then
	// freed here outside the lock.
	bool made_here = own && a.sensor_notifiers.erase(own);
	mutex_unlock(&a.lock);
	if (made_here) {
		v4l2_async_nf_unregister(own);
		v4l2_async_nf_cleanup(own);
		kfree(own);
	}
	mutex_lock(&a.lock);
	if (sd->asc && sd->notifier)
		unbind_one(sd->notifier, sd->asc);
	// list_del_init is harmless if bind already took the subdevice off the list, since that left
	// the entry pointing to itself.
	list_del_init(&sd->async_list);
	mutex_unlock(&a.lock);
}
