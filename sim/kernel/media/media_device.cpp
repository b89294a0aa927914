// The media controller: entities, pads and links of a media device, its
// interfaces, pipelines through enabled links, and /dev/mediaN with the
// DEVICE_INFO, G_TOPOLOGY, ENUM_ENTITIES, ENUM_LINKS and SETUP_LINK ioctls.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <media/media-device.h>
#include <media/media-devnode.h>

#include "core/kernel.h"
#include "fs/chrdev.h"
#include "fs/hooks.h"
#include "fs/sysfs.h"
#include "media_internal.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace vesk::media {

namespace {

// Per-kernel state: the minors in use under each name, and the first dev_t of the media region,
// which stays 0 until the first registration.
struct MediaArea : Area {
	std::map<std::string, std::set<int>, std::less<>> minors;
	dev_t media_base = 0;
};

MediaArea &area()
{
	return Kernel::get().area<MediaArea>();
}

} // namespace

// Hands out the lowest unused minor below max; operator[] creates an empty set on a name's first
// use. Example: with {0, 1, 3} used, it returns 2.
int alloc_minor(std::string_view what, int max)
{
	auto &used = area().minors[std::string(what)];
	for (int i = 0; i < max; i++)
		if (!used.count(i)) {
			used.insert(i);
			return i;
		}
	return -ENFILE;
}

void free_minor(std::string_view what, int minor)
{
	// The transparent std::less<> comparator lets a string_view be looked up without building a
	// string; an unknown name or minor is a no-op.
	auto it = area().minors.find(what);
	if (it != area().minors.end())
		it->second.erase(minor);
}

void class_link_add(const char *cls, struct device *dev, dev_t devt, const std::string &name_attr)
{
	// A device without a sysfs directory gets no class entry at all.
	if (!dev->kobj.sd)
		return;
	sysfs::class_add_device(cls, dev);
	unsigned int major = MAJOR(devt), minor = MINOR(devt);
	// major and minor are captured by value, so the file reports the devt given here.
	sysfs::add_file(dev->kobj.sd, "dev", 0444,
			[major, minor](char *buf) { return (ssize_t)sysfs_emit(buf, "%u:%u\n", major, minor); },
			nullptr);
	// The media registration passes an empty name, so /dev/mediaN gets no name file.
	if (!name_attr.empty())
		sysfs::add_file(dev->kobj.sd, "name", 0444,
				[name_attr](char *buf) { return (ssize_t)sysfs_emit(buf, "%s\n", name_attr.c_str()); },
				nullptr);
}

void class_link_del(const char *cls, struct device *dev)
{
	sysfs::class_remove_device(cls, dev);
}

} // namespace vesk::media

using namespace vesk::media;

namespace {

constexpr int media_minors = 256;

void gobj_create(struct media_device *mdev, enum media_gobj_type type, struct media_gobj *gobj,
		 struct list_head *list)
{
	gobj->mdev = mdev;
	// The type sits in the top 8 bits and a per-device counter in the rest; pre-incrementing makes
	// the first id 1. Example: the third object created has id (type << 24) | 3.
	gobj->id = ((u32)type << 24) | ++mdev->id;
	list_add_tail(&gobj->list, list);
	// Every add or removal bumps the version that G_TOPOLOGY reports, so userspace can tell the
	// graph changed.
	mdev->topology_version++;
}

void gobj_destroy(struct media_gobj *gobj)
{
	// An object that was never created, or was already destroyed, has a null mdev and is left
	// alone, so a second call does nothing.
	if (!gobj->mdev)
		return;
	gobj->mdev->topology_version++;
	list_del(&gobj->list);
	gobj->mdev = nullptr;
}

struct media_link *link_add(struct list_head *head)
{
	// Zeroed memory leaves is_backlink false, reverse null and graph_obj.mdev null until the
	// caller fills them in.
	auto *link = static_cast<struct media_link *>(kzalloc(sizeof(struct media_link), GFP_KERNEL));
	if (link)
		list_add_tail(&link->list, head);
	return link;
}

void link_free(struct media_link *link)
{
	// Unlinks the object from mdev->links before removing the link from its owner's list and
	// freeing it.
	gobj_destroy(&link->graph_obj);
	list_del(&link->list);
	kfree(link);
}

struct media_entity *find_entity(struct media_device *mdev, u32 id)
{
	struct media_entity *e;
	// With the NEXT flag, the first entity whose id exceeds the given one is returned. gobj_create
	// appends in rising id order, so this is the next id. Example: ids 1, 4, 7 and 4|NEXT give 7.
	bool next = id & MEDIA_ENT_ID_FLAG_NEXT;
	id &= ~MEDIA_ENT_ID_FLAG_NEXT;
	list_for_each_entry(e, &mdev->entities, graph_obj.list) {
		u32 eid = media_id(&e->graph_obj);
		if ((next && eid > id) || (!next && eid == id))
			return e;
	}
	return nullptr;
}

/* ---- /dev/mediaN ---- */

struct media_devnode *devnode_of(struct file *filp)
{
	return static_cast<struct media_devnode *>(filp->private_data);
}

int media_open(struct inode *inode, struct file *filp)
{
	auto *devnode = container_of(inode->i_cdev, struct media_devnode, cdev);
	// Opening is refused once the device is unregistered.
	if (!devnode->registered)
		return -ENXIO;
	auto &hooks = vesk::fs::hooks();
	// The owner's module reference is taken only when the hook is present.
	if (devnode->owner && hooks.module_get && !hooks.module_get(devnode->owner))
		return -ENXIO;
	// The reference keeps the devnode's memory alive for this file even after unregistration,
	// until release drops it.
	get_device(&devnode->dev);
	filp->private_data = devnode;
	return 0;
}

int media_release(struct inode *, struct file *filp)
{
	struct media_devnode *devnode = devnode_of(filp);
	// owner is read first because put_device may be the last reference and free the devnode
	// through media_devnode_release.
	struct module *owner = devnode->owner;
	put_device(&devnode->dev);
	auto &hooks = vesk::fs::hooks();
	if (owner && hooks.module_put)
		hooks.module_put(owner);
	return 0;
}

void fill_pad_desc(struct media_pad *pad, struct media_pad_desc *d)
{
	d->entity = media_id(&pad->entity->graph_obj);
	d->index = pad->index;
	d->flags = (u32)pad->flags;
}

long ioctl_device_info(struct media_device *mdev, void __user *arg)
{
	struct media_device_info info = {};
	// The driver name falls back to the bound driver's name and stays empty if neither exists.
	if (mdev->driver_name[0])
		strscpy(info.driver, mdev->driver_name, sizeof(info.driver));
	else if (mdev->dev && mdev->dev->driver)
		strscpy(info.driver, mdev->dev->driver->name, sizeof(info.driver));
	strscpy(info.model, mdev->model, sizeof(info.model));
	strscpy(info.serial, mdev->serial, sizeof(info.serial));
	strscpy(info.bus_info, mdev->bus_info, sizeof(info.bus_info));
	info.media_version = LINUX_VERSION_CODE;
	info.driver_version = LINUX_VERSION_CODE;
	info.hw_revision = mdev->hw_revision;
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

long ioctl_enum_entities(struct media_device *mdev, void __user *arg)
{
	struct media_entity_desc d;
	// Reading the request first yields the wanted id, which may carry the NEXT flag.
	if (copy_from_user(&d, arg, sizeof(d)))
		return -EFAULT;
	struct media_entity *e = find_entity(mdev, d.id);
	if (!e)
		return -EINVAL;
	// Cleared so that no bytes of the caller's request come back in unused fields.
	d = {};
	d.id = media_id(&e->graph_obj);
	if (e->name)
		strscpy(d.name, e->name, sizeof(d.name));
	d.type = e->function;
	d.flags = (u32)e->flags;
	d.pads = e->num_pads;
	// Only outgoing links count: each backlink held by the entity is taken off its total.
	d.links = (u16)(e->num_links - e->num_backlinks);
	d.dev.major = e->info.dev.major;
	d.dev.minor = e->info.dev.minor;
	return copy_to_user(arg, &d, sizeof(d)) ? -EFAULT : 0;
}

long ioctl_enum_links(struct media_device *mdev, void __user *arg)
{
	struct media_links_enum le;
	if (copy_from_user(&le, arg, sizeof(le)))
		return -EFAULT;
	struct media_entity *e = find_entity(mdev, le.entity);
	if (!e)
		return -EINVAL;
	// The caller's pads array must have room for num_pads entries; nothing bounds the writes by a
	// size.
	if (le.pads)
		for (u16 i = 0; i < e->num_pads; i++) {
			struct media_pad_desc pd = {};
			fill_pad_desc(&e->pads[i], &pd);
			if (copy_to_user(&le.pads[i], &pd, sizeof(pd)))
				return -EFAULT;
		}
	if (le.links) {
		struct media_link *link;
		struct media_link_desc __user *out = le.links;
		list_for_each_entry(link, &e->links, list) {
			// Only forward data links are reported, so each link appears once, under its source
			// entity.
			if (link->is_backlink || (link->flags & MEDIA_LNK_FL_LINK_TYPE) != MEDIA_LNK_FL_DATA_LINK)
				continue;
			struct media_link_desc ld = {};
			fill_pad_desc(link->source, &ld.source);
			fill_pad_desc(link->sink, &ld.sink);
			ld.flags = (u32)link->flags;
			if (copy_to_user(out++, &ld, sizeof(ld)))
				return -EFAULT;
		}
	}
	// The request structure goes back to the caller as read.
	return copy_to_user(arg, &le, sizeof(le)) ? -EFAULT : 0;
}

struct media_link *find_pad_link(struct media_device *mdev, const struct media_link_desc &ld)
{
	struct media_entity *src = find_entity(mdev, ld.source.entity);
	struct media_entity *sink = find_entity(mdev, ld.sink.entity);
	// Pad indices are checked against each entity's pad count before pads[] is indexed.
	if (!src || !sink || ld.source.index >= src->num_pads || ld.sink.index >= sink->num_pads)
		return nullptr;
	struct media_link *link;
	// Searches only the source's list, where the forward link lives; the backlink in the sink's
	// list is skipped.
	list_for_each_entry(link, &src->links, list)
		if (link->source == &src->pads[ld.source.index] && link->sink == &sink->pads[ld.sink.index] &&
		    !link->is_backlink)
			return link;
	return nullptr;
}

long ioctl_setup_link(struct media_device *mdev, void __user *arg)
{
	struct media_link_desc ld;
	if (copy_from_user(&ld, arg, sizeof(ld)))
		return -EFAULT;
	struct media_link *link = find_pad_link(mdev, ld);
	if (!link)
		return -EINVAL;
	// Routing through media_entity_setup_link applies the immutable, busy and driver checks.
	return media_entity_setup_link(link, ld.flags);
}

template <typename T> long put_array(u64 ptr, u32 num, u32 *out, const std::vector<T> &items, bool &nospc)
{
	// A null pointer asks only for the count. An array that is too small sets nospc and copies
	// nothing, but the real count is still returned so the caller can retry. Example: num 2 with 5
	// items gives nospc and *out 5.
	if (ptr) {
		if (num < items.size())
			nospc = true;
		else if (!items.empty() &&
			 copy_to_user(reinterpret_cast<void __user *>(ptr), items.data(), items.size() * sizeof(T)))
			return -EFAULT;
	}
	*out = (u32)items.size();
	return 0;
}

long ioctl_g_topology(struct media_device *mdev, void __user *arg)
{
	struct media_v2_topology t;
	if (copy_from_user(&t, arg, sizeof(t)))
		return -EFAULT;
	// All four arrays are gathered before any write, so the counts and the version describe one
	// snapshot taken under graph_mutex.
	std::vector<media_v2_entity> ents;
	std::vector<media_v2_interface> intfs;
	std::vector<media_v2_pad> pads;
	std::vector<media_v2_link> links;
	struct media_entity *e;
	list_for_each_entry(e, &mdev->entities, graph_obj.list) {
		media_v2_entity v = {};
		v.id = e->graph_obj.id;
		if (e->name)
			strscpy(v.name, e->name, sizeof(v.name));
		v.function = e->function;
		v.flags = (u32)e->flags;
		ents.push_back(v);
	}
	struct media_interface *intf;
	list_for_each_entry(intf, &mdev->interfaces, graph_obj.list) {
		media_v2_interface v = {};
		v.id = intf->graph_obj.id;
		v.intf_type = intf->type;
		v.flags = intf->flags;
		// Interfaces reach this list only through media_devnode_create, so each one is embedded in
		// a media_intf_devnode.
		auto *dn = container_of(intf, struct media_intf_devnode, intf);
		v.devnode.major = dn->major;
		v.devnode.minor = dn->minor;
		intfs.push_back(v);
	}
	struct media_pad *pad;
	list_for_each_entry(pad, &mdev->pads, graph_obj.list) {
		media_v2_pad v = {};
		v.id = pad->graph_obj.id;
		v.entity_id = pad->entity->graph_obj.id;
		v.flags = (u32)pad->flags;
		v.index = pad->index;
		pads.push_back(v);
	}
	struct media_link *link;
	list_for_each_entry(link, &mdev->links, graph_obj.list) {
		// Backlinks are skipped; interface links are reported through gobj0 and gobj1.
		if (link->is_backlink)
			continue;
		media_v2_link v = {};
		v.id = link->graph_obj.id;
		v.source_id = link->gobj0->id;
		v.sink_id = link->gobj1->id;
		v.flags = (u32)link->flags;
		links.push_back(v);
	}
	t.topology_version = mdev->topology_version;
	bool nospc = false;
	u32 n_entities, n_interfaces, n_pads, n_links;
	if (long r = put_array(t.ptr_entities, t.num_entities, &n_entities, ents, nospc))
		return r;
	if (long r = put_array(t.ptr_interfaces, t.num_interfaces, &n_interfaces, intfs, nospc))
		return r;
	if (long r = put_array(t.ptr_pads, t.num_pads, &n_pads, pads, nospc))
		return r;
	if (long r = put_array(t.ptr_links, t.num_links, &n_links, links, nospc))
		return r;
	t.num_entities = n_entities;
	t.num_interfaces = n_interfaces;
	t.num_pads = n_pads;
	t.num_links = n_links;
	if (copy_to_user(arg, &t, sizeof(t)))
		return -EFAULT;
	// The structure is copied out before -ENOSPC, so the caller learns the real counts and version
	// to size a second call.
	return nospc ? -ENOSPC : 0;
}

long media_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct media_devnode *devnode = devnode_of(filp);
	// Once unregistered the node answers nothing: its media device may be gone.
	if (!devnode->registered || !devnode->media_dev)
		return -EIO;
	struct media_device *mdev = devnode->media_dev;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	long ret;
	// Every command runs under graph_mutex, so the graph cannot change mid-ioctl. Unregistration
	// takes the same mutex, so it waits for a running ioctl.
	mutex_lock(&mdev->graph_mutex);
	switch (cmd) {
	case MEDIA_IOC_DEVICE_INFO:
		ret = ioctl_device_info(mdev, uarg);
		break;
	case MEDIA_IOC_ENUM_ENTITIES:
		ret = ioctl_enum_entities(mdev, uarg);
		break;
	case MEDIA_IOC_ENUM_LINKS:
		ret = ioctl_enum_links(mdev, uarg);
		break;
	case MEDIA_IOC_SETUP_LINK:
		ret = ioctl_setup_link(mdev, uarg);
		break;
	case MEDIA_IOC_G_TOPOLOGY:
		ret = ioctl_g_topology(mdev, uarg);
		break;
	default:
		// Unknown commands return -ENOIOCTLCMD.
		ret = -ENOIOCTLCMD;
	}
	mutex_unlock(&mdev->graph_mutex);
	return ret;
}

const struct file_operations media_devnode_fops = {
	.owner = nullptr,
	.unlocked_ioctl = media_ioctl,
	.compat_ioctl = media_ioctl,
	.open = media_open,
	.release = media_release,
};

void media_devnode_release(struct device *dev)
{
	auto *devnode = container_of(dev, struct media_devnode, dev);
	// Runs when the last device reference goes, from the registration error path, unregistration
	// or the final file release.
	kfree(devnode);
}

} // namespace

void media_device_init(struct media_device *mdev)
{
	INIT_LIST_HEAD(&mdev->entities);
	INIT_LIST_HEAD(&mdev->interfaces);
	INIT_LIST_HEAD(&mdev->pads);
	INIT_LIST_HEAD(&mdev->links);
	mutex_init(&mdev->graph_mutex);
	mdev->topology_version = 0;
	mdev->id = 0;
	// Lets cleanup run only once after an init.
	mdev->initialised = true;
}

void media_device_cleanup(struct media_device *mdev)
{
	if (!mdev->initialised)
		return;
	mutex_destroy(&mdev->graph_mutex);
	mdev->initialised = false;
}

bool media_devnode_is_registered(struct media_devnode *devnode)
{
	return devnode && devnode->registered;
}

int __media_device_register(struct media_device *mdev, struct module *owner)
{
	MediaArea &a = area();
	// The 256-minor chrdev region is allocated once per kernel, on the first registration; a
	// failure keeps nothing.
	if (!a.media_base) {
		dev_t base;
		if (int ret = alloc_chrdev_region(&base, 0, media_minors, "media"))
			return ret;
		a.media_base = base;
	}
	int minor = alloc_minor("media", media_minors);
	if (minor < 0)
		return minor;
	auto *devnode = static_cast<struct media_devnode *>(kzalloc(sizeof(struct media_devnode), GFP_KERNEL));
	if (!devnode) {
		free_minor("media", minor);
		return -ENOMEM;
	}
	devnode->media_dev = mdev;
	devnode->owner = owner;
	devnode->minor = minor;
	// Minor numbers map directly onto the region. Example: with the base at major M, minor 0,
	// minor 3 is dev_t M:3 and the node is named media3.
	dev_t devt = a.media_base + (dev_t)minor;
	device_initialize(&devnode->dev);
	devnode->dev.devt = devt;
	devnode->dev.parent = mdev->dev;
	devnode->dev.release = media_devnode_release;
	dev_set_name(&devnode->dev, "media%d", minor);
	cdev_init(&devnode->cdev, &media_devnode_fops);
	int ret = cdev_add(&devnode->cdev, devt, 1);
	if (!ret)
		ret = device_add(&devnode->dev);
	// Undoes the cdev, returns the minor, and drops the initial reference, which frees the devnode
	// through media_devnode_release.
	if (ret) {
		cdev_del(&devnode->cdev);
		free_minor("media", minor);
		put_device(&devnode->dev);
		return ret;
	}
	// Set only after everything succeeded, so media_open refuses a half-built node.
	devnode->registered = true;
	mdev->devnode = devnode;
	class_link_add("media", &devnode->dev, devt, "");
	vesk::fs::devtmpfs_create_node(dev_name(&devnode->dev), devt, 0666);
	return 0;
}

void media_device_unregister(struct media_device *mdev)
{
	struct media_devnode *devnode = mdev ? mdev->devnode : nullptr;
	if (!devnode || !devnode->registered)
		return;
	// Flags are cleared under graph_mutex, so an ioctl already running finishes first and later
	// ones return -EIO.
	mutex_lock(&mdev->graph_mutex);
	devnode->registered = false;
	devnode->media_dev = nullptr;
	// Entities stay registered only as long as the device is.
	struct media_entity *e, *en;
	list_for_each_entry_safe(e, en, &mdev->entities, graph_obj.list) {
		media_entity_remove_links(e);
		gobj_destroy(&e->graph_obj);
	}
	mutex_unlock(&mdev->graph_mutex);
	// After the graph is dismantled, the node, class entry, cdev and minor are released. The final
	// put frees the devnode unless an open file still holds a reference.
	vesk::fs::devtmpfs_delete_node(dev_name(&devnode->dev));
	class_link_del("media", &devnode->dev);
	cdev_del(&devnode->cdev);
	free_minor("media", devnode->minor);
	mdev->devnode = nullptr;
	device_del(&devnode->dev);
	put_device(&devnode->dev);
}

int media_device_register_entity(struct media_device *mdev, struct media_entity *entity)
{
	// Without a media device, registration is a successful no-op.
	if (!mdev)
		return 0;
	mutex_lock(&mdev->graph_mutex);
	// The entity's link list and counts are reset here, so pad links belong after registration.
	INIT_LIST_HEAD(&entity->links);
	entity->num_links = entity->num_backlinks = 0;
	gobj_create(mdev, MEDIA_GRAPH_ENTITY, &entity->graph_obj, &mdev->entities);
	// Pads get ids after their entity, each from the same counter.
	for (u16 i = 0; i < entity->num_pads; i++)
		gobj_create(mdev, MEDIA_GRAPH_PAD, &entity->pads[i].graph_obj, &mdev->pads);
	mutex_unlock(&mdev->graph_mutex);
	return 0;
}

void media_device_unregister_entity(struct media_entity *entity)
{
	// mdev is null if the entity was never registered or was already torn down by
	// media_device_unregister, making this a no-op.
	struct media_device *mdev = entity->graph_obj.mdev;
	if (!mdev)
		return;
	mutex_lock(&mdev->graph_mutex);
	media_entity_remove_links(entity);
	for (u16 i = 0; i < entity->num_pads; i++)
		gobj_destroy(&entity->pads[i].graph_obj);
	gobj_destroy(&entity->graph_obj);
	mutex_unlock(&mdev->graph_mutex);
}

int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads)
{
	entity->num_pads = num_pads;
	entity->pads = pads;
	INIT_LIST_HEAD(&entity->links);
	// Each pad's index is its position in the array the caller provides.
	for (u16 i = 0; i < num_pads; i++) {
		pads[i].entity = entity;
		pads[i].index = i;
	}
	return 0;
}

int media_create_pad_link(struct media_entity *source, u16 source_pad, struct media_entity *sink, u16 sink_pad,
			  u32 flags)
{
	// The source pad must carry the SOURCE flag and the sink pad the SINK flag, and both indices
	// must be in range; otherwise -EINVAL is returned.
	if (!source || !sink || source_pad >= source->num_pads || sink_pad >= sink->num_pads ||
	    !(source->pads[source_pad].flags & MEDIA_PAD_FL_SOURCE) || !(sink->pads[sink_pad].flags & MEDIA_PAD_FL_SINK))
		return -EINVAL;
	struct media_device *mdev = source->graph_obj.mdev;
	// The forward link goes into the source's list and a backlink with the same pads and flags
	// into the sink's list. The two point at each other through reverse.
	struct media_link *link = link_add(&source->links);
	if (!link)
		return -ENOMEM;
	link->source = &source->pads[source_pad];
	link->sink = &sink->pads[sink_pad];
	// The interface-type bit is stripped and the data-link type forced, whatever the caller
	// passed.
	link->flags = (flags & ~MEDIA_LNK_FL_INTERFACE_LINK) | MEDIA_LNK_FL_DATA_LINK;
	struct media_link *back = link_add(&sink->links);
	if (!back) {
		// Freed directly because no graph object exists yet.
		list_del(&link->list);
		kfree(link);
		return -ENOMEM;
	}
	back->source = link->source;
	back->sink = link->sink;
	back->flags = link->flags;
	back->is_backlink = true;
	link->reverse = back;
	back->reverse = link;
	// Both halves get graph objects only if the source entity is registered.
	if (mdev) {
		gobj_create(mdev, MEDIA_GRAPH_LINK, &link->graph_obj, &mdev->links);
		gobj_create(mdev, MEDIA_GRAPH_LINK, &back->graph_obj, &mdev->links);
	}
	// Example: linking A to B gives A one link, and B one link that is also its one backlink;
	// ENUM_ENTITIES then reports 1 link for A and 0 for B.
	source->num_links++;
	sink->num_links++;
	sink->num_backlinks++;
	return 0;
}

void media_entity_remove_links(struct media_entity *entity)
{
	struct media_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, &entity->links, list) {
		// Interface-type links have no reverse and are freed alone.
		if ((link->flags & MEDIA_LNK_FL_LINK_TYPE) == MEDIA_LNK_FL_INTERFACE_LINK) {
			link_free(link);
			continue;
		}
		// The reverse lives in the other entity's list: remove it there.
		if (struct media_link *r = link->reverse) {
			struct media_entity *other = r->source->entity == entity ? r->sink->entity : r->source->entity;
			// The partner's counts drop with its half; when both ends are this entity, only this
			// half is freed here.
			if (other != entity) {
				if (r->is_backlink)
					other->num_backlinks--;
				other->num_links--;
				link_free(r);
			}
		}
		link_free(link);
	}
	// Zeroed at the end, since only the partners' counts were adjusted in the loop.
	entity->num_links = entity->num_backlinks = 0;
}

int media_entity_setup_link(struct media_link *link, u32 flags)
{
	// An immutable link accepts only a request that keeps its current enabled state, and never
	// calls the drivers.
	if (link->flags & MEDIA_LNK_FL_IMMUTABLE)
		return (link->flags & MEDIA_LNK_FL_ENABLED) == (flags & MEDIA_LNK_FL_ENABLED) ? 0 : -EINVAL;
	// A link touching a pad in a running pipeline cannot change.
	if (link->source->pipe || link->sink->pipe)
		return -EBUSY;
	u32 enabled = flags & MEDIA_LNK_FL_ENABLED;
	// The source entity's callback runs first, then the sink's. -ENOIOCTLCMD means the callback is
	// not implemented. Any other error stops here with the flags unchanged, even if the source's
	// callback already ran.
	for (struct media_pad *pad : {link->source, link->sink}) {
		struct media_entity *e = pad->entity;
		const struct media_pad *other = pad == link->source ? link->sink : link->source;
		if (e->ops && e->ops->link_setup)
			if (int ret = e->ops->link_setup(e, pad, other, enabled))
				if (ret != -ENOIOCTLCMD)
					return ret;
	}
	// Only the ENABLED bit is taken from the request; the two halves are kept identical.
	link->flags = (link->flags & ~(unsigned long)MEDIA_LNK_FL_ENABLED) | enabled;
	if (link->reverse)
		link->reverse->flags = link->flags;
	return 0;
}

int media_entity_get_fwnode_pad(struct media_entity *entity, const struct fwnode_handle *fwnode,
				unsigned long direction_flags)
{
	// Without the driver op, the first pad carrying any of the direction flags is used. Example:
	// pads {SINK, SOURCE} with direction SOURCE give 1.
	if (!entity->ops || !entity->ops->get_fwnode_pad) {
		for (u16 i = 0; i < entity->num_pads; i++)
			if (entity->pads[i].flags & direction_flags)
				return i;
		return -ENXIO;
	}
	struct fwnode_endpoint endpoint;
	int ret = fwnode_graph_parse_endpoint(fwnode, &endpoint);
	if (ret)
		return ret;
	ret = entity->ops->get_fwnode_pad(entity, &endpoint);
	if (ret < 0)
		return ret;
	// A pad index from the driver is checked against the range and the direction before it is
	// returned.
	if (ret >= entity->num_pads || !(entity->pads[ret].flags & direction_flags))
		return -ENXIO;
	return ret;
}

struct media_pad *media_pad_remote_pad_first(const struct media_pad *pad)
{
	struct media_link *link;
	// The entity's list holds backlinks too, so a sink pad finds its source through the backlink.
	// The first enabled match wins.
	list_for_each_entry(link, &pad->entity->links, list) {
		if (!(link->flags & MEDIA_LNK_FL_ENABLED))
			continue;
		if (link->source == pad)
			return link->sink;
		if (link->sink == pad)
			return link->source;
	}
	return nullptr;
}

namespace {

// The pads a pipeline from origin reaches: across enabled data links, and
// between the pads of one entity.
std::vector<struct media_pad *> pipeline_pads(struct media_pad *origin)
{
	// Breadth-first: an index loop lets pads be appended while walking. pad is copied out before
	// visit can grow the vector.
	std::vector<struct media_pad *> pads{origin};
	std::set<struct media_pad *> seen{origin};
	for (size_t i = 0; i < pads.size(); i++) {
		struct media_pad *pad = pads[i];
		auto visit = [&](struct media_pad *p) {
			if (seen.insert(p).second)
				pads.push_back(p);
		};
		// Every pad of a reached entity joins, so a pipeline always spans whole entities.
		for (u16 k = 0; k < pad->entity->num_pads; k++)
			visit(&pad->entity->pads[k]);
		struct media_link *link;
		list_for_each_entry(link, &pad->entity->links, list) {
			if ((link->flags & MEDIA_LNK_FL_LINK_TYPE) != MEDIA_LNK_FL_DATA_LINK ||
			    !(link->flags & MEDIA_LNK_FL_ENABLED))
				continue;
			if (link->source == pad)
				visit(link->sink);
			else if (link->sink == pad)
				visit(link->source);
		}
	}
	return pads;
}

} // namespace

int media_pipeline_start(struct media_pad *origin, struct media_pipeline *pipe)
{
	struct media_device *mdev = origin->entity->graph_obj.mdev;
	if (mdev)
		mutex_lock(&mdev->graph_mutex);
	int ret = 0;
	// Starting again from a pad already in the same pipeline only counts up; a different pipeline
	// gives -EBUSY.
	if (origin->pipe) {
		if (origin->pipe != pipe)
			ret = -EBUSY;
		else
			pipe->start_count++;
		goto out;
	}
	{
		std::vector<struct media_pad *> pads = pipeline_pads(origin);
		// Conflicts and validation are all checked before any pad is assigned, so a failure leaves
		// no pad marked.
		for (struct media_pad *pad : pads)
			if (pad->pipe && pad->pipe != pipe) {
				ret = -EBUSY;
				goto out;
			}
		for (struct media_pad *pad : pads) {
			bool connected = false;
			struct media_link *link;
			list_for_each_entry(link, &pad->entity->links, list) {
				if ((link->flags & MEDIA_LNK_FL_LINK_TYPE) != MEDIA_LNK_FL_DATA_LINK ||
				    !(link->flags & MEDIA_LNK_FL_ENABLED) || (link->source != pad && link->sink != pad))
					continue;
				connected = true;
				// Each link is validated once, by its sink's entity.
				if (link->sink != pad || link->is_backlink == false)
					continue;
				struct media_entity *sink = link->sink->entity;
				if (sink->ops && sink->ops->link_validate) {
					ret = sink->ops->link_validate(link->reverse ? link->reverse : link);
					if (ret && ret != -ENOIOCTLCMD)
						goto out;
					ret = 0;
				}
			}
			// A MUST_CONNECT pad with no enabled data link fails the start with -ENOLINK.
			if ((pad->flags & MEDIA_PAD_FL_MUST_CONNECT) && !connected) {
				ret = -ENOLINK;
				goto out;
			}
		}
		for (struct media_pad *pad : pads)
			pad->pipe = pipe;
		pipe->mdev = mdev;
		pipe->start_count = 1;
	}
out:
	if (mdev)
		mutex_unlock(&mdev->graph_mutex);
	return ret;
}

void media_pipeline_stop(struct media_pad *pad)
{
	struct media_pipeline *pipe = pad->pipe;
	if (!pipe)
		return;
	struct media_device *mdev = pad->entity->graph_obj.mdev;
	if (mdev)
		mutex_lock(&mdev->graph_mutex);
	// Pads are cleared only when the last start is undone. The walk finds the same pads as at
	// start, because setup_link refuses changes to links on pipeline pads.
	if (--pipe->start_count <= 0) {
		pipe->start_count = 0;
		for (struct media_pad *p : pipeline_pads(pad))
			if (p->pipe == pipe)
				p->pipe = nullptr;
	}
	if (mdev)
		mutex_unlock(&mdev->graph_mutex);
}

struct media_pipeline *media_pad_pipeline(struct media_pad *pad)
{
	return pad->pipe;
}

struct media_intf_devnode *media_devnode_create(struct media_device *mdev, u32 type, u32 flags, u32 major, u32 minor)
{
	// The caller must pass a media device, since its mutex is taken; the memory is freed by
	// media_devnode_remove.
	auto *dn = static_cast<struct media_intf_devnode *>(kzalloc(sizeof(struct media_intf_devnode), GFP_KERNEL));
	if (!dn)
		return nullptr;
	dn->major = major;
	dn->minor = minor;
	dn->intf.type = type;
	dn->intf.flags = flags;
	INIT_LIST_HEAD(&dn->intf.links);
	mutex_lock(&mdev->graph_mutex);
	gobj_create(mdev, MEDIA_GRAPH_INTF_DEVNODE, &dn->intf.graph_obj, &mdev->interfaces);
	mutex_unlock(&mdev->graph_mutex);
	return dn;
}

void media_devnode_remove(struct media_intf_devnode *devnode)
{
	if (!devnode)
		return;
	struct media_device *mdev = devnode->intf.graph_obj.mdev;
	if (mdev)
		mutex_lock(&mdev->graph_mutex);
	// Links go before the interface's own graph object; the memory is freed even when the
	// interface was never registered.
	media_remove_intf_links(&devnode->intf);
	gobj_destroy(&devnode->intf.graph_obj);
	if (mdev)
		mutex_unlock(&mdev->graph_mutex);
	kfree(devnode);
}

struct media_link *media_create_intf_link(struct media_entity *entity, struct media_interface *intf, u32 flags)
{
	// The link lives only in the interface's list and has no reverse in the entity's list.
	struct media_link *link = link_add(&intf->links);
	if (!link)
		return nullptr;
	link->intf = intf;
	link->entity = entity;
	link->flags = flags | MEDIA_LNK_FL_INTERFACE_LINK;
	// A graph id is given only if the interface is registered.
	if (struct media_device *mdev = intf->graph_obj.mdev)
		gobj_create(mdev, MEDIA_GRAPH_LINK, &link->graph_obj, &mdev->links);
	return link;
}

void media_remove_intf_links(struct media_interface *intf)
{
	struct media_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, &intf->links, list)
		link_free(link);
}
