/*
 * Implements the kernel's sysfs calls on the simulated file tree. A kernfs_node handle is a tree
 * node converted with to_kn and to_node; directories and links are plain nodes. Attribute files
 * are text files whose show and store wrap the kobject's sysfs_ops. create_group asks is_visible
 * for each attribute's mode and first adds a subdirectory for a named group. Name clashes are
 * printed and also reported as bugs by warn_duplicate. The free functions at the end map the Linux
 * API onto these helpers, using kobj->sd as the kobject's directory.
 */
#include "sysfs.h"

#include "node.h"
#include "text_file.h"
#include "core/kernel.h"

#include <linux/errno.h>
#include <linux/kobject.h>
#include <linux/printk.h>

#include <vector>

namespace vesk::sysfs {

using fs::Node;
using fs::NodePtr;
using fs::Tree;

namespace {

fs::TextOps text_ops(ShowFn show, StoreFn store, const std::string &name)
{
	fs::TextOps ops;
	if (show)
		ops.show = [show = std::move(show), name](std::string &out) -> ssize_t {
			// One byte beyond the page stays zero, so the callback's text is terminated even when
			// it fills the whole page.
			std::vector<char> page(PAGE_SIZE + 1, '\0');
			ssize_t n = show(page.data());
			if (n < 0)
				return n;
			// A count of a whole page or more is cut to PAGE_SIZE - 1 with the kernel's warning,
			// e.g. 4096 becomes 4095.
			if ((size_t)n >= PAGE_SIZE) {
				printk(KERN_WARNING "fill_read_buffer: %s returned bad count\n", name.c_str());
				n = PAGE_SIZE - 1;
			}
			out.assign(page.data(), (size_t)n);
			return n;
		};
	if (store)
		ops.store = std::move(store);
	// Writes are cut to one page before store sees them.
	ops.max_write = PAGE_SIZE;
	return ops;
}

} // namespace

kernfs_node *root()
{
	// Goes through mkdir_p on every call, which makes /sys on first use.
	return to_kn(fs::mkdir_p("/sys", Tree::Sysfs));
}

kernfs_node *find(std::string_view path)
{
	NodePtr n = fs::lookup(path);
	return n ? to_kn(n.get()) : nullptr;
}

kernfs_node *find(kernfs_node *dir, std::string_view name)
{
	NodePtr n = to_node(dir)->child(name);
	return n ? to_kn(n.get()) : nullptr;
}

kernfs_node *mkdir_p(std::string_view path)
{
	return to_kn(fs::mkdir_p(path, Tree::Sysfs));
}

void warn_duplicate(const std::string &path)
{
	// Named from the sysfs root, as the kernel does.
	bool rooted = path.rfind("/sys/", 0) == 0;
	// "/sys/devices/x" is printed as "/devices/x" by dropping the four characters of "/sys"; any
	// other path is printed whole.
	std::string text = "sysfs: cannot create duplicate filename '" + (rooted ? path.substr(4) : path) + "'";
	printk(KERN_WARNING "%s\n", text.c_str());
	report_bug("duplicate-name", text);
}

kernfs_node *create_dir(kernfs_node *parent, std::string_view name)
{
	NodePtr d = fs::make_dir(name, Tree::Sysfs);
	int ret = fs::add(to_node(parent), d);
	if (ret) {
		if (ret == -EEXIST)
			warn_duplicate(to_node(parent)->path() + "/" + d->name);
		// Errors come back as an error pointer, which callers and remove test with IS_ERR.
		return (kernfs_node *)ERR_PTR(ret);
	}
	return to_kn(d.get());
}

void remove(kernfs_node *kn)
{
	// Null handles and error pointers from create_dir are both ignored.
	if (kn && !IS_ERR(kn))
		fs::remove(to_node(kn));
}

int add_file(kernfs_node *dir, std::string_view name, umode_t mode, ShowFn show, StoreFn store)
{
	// The file name is kept for show's bad-count warning.
	NodePtr f = fs::make_text_file(name, Tree::Sysfs, mode, text_ops(std::move(show), std::move(store), std::string(name)));
	int ret = fs::add(to_node(dir), f);
	if (ret == -EEXIST)
		warn_duplicate(to_node(dir)->path() + "/" + f->name);
	return ret;
}

void remove_file(kernfs_node *dir, std::string_view name)
{
	// A null directory, as for a kobject without sd, removes nothing.
	if (!dir)
		return;
	NodePtr n = to_node(dir)->child(name);
	if (n)
		fs::remove(n.get());
}

int add_link(kernfs_node *dir, std::string_view name, kernfs_node *target)
{
	auto l = std::make_shared<Node>(std::string(name), fs::Kind::Symlink, Tree::Sysfs, 0777);
	// readlink reads link through lock(), so once the target is gone the link reads back as
	// -ENOENT.
	l->link = to_node(target)->shared_from_this();
	int ret = fs::add(to_node(dir), l);
	if (ret == -EEXIST)
		warn_duplicate(to_node(dir)->path() + "/" + l->name);
	return ret;
}

void remove_link(kernfs_node *dir, std::string_view name)
{
	// Links are plain children of dir, so removing by name finds them.
	remove_file(dir, name);
}

void notify(kernfs_node *file)
{
	if (file)
		fs::notify(to_node(file));
}

namespace {

// The mode a group's attribute gets, 0 for none.
umode_t visible_mode(struct kobject *kobj, const struct attribute_group *grp, int i)
{
	struct attribute *attr = grp->attrs[i];
	umode_t mode = attr->mode;
	// is_visible replaces the attribute's own mode; only the permission bits count, so a return of
	// 0 hides the file.
	if (grp->is_visible)
		mode = grp->is_visible(kobj, attr, i);
	return mode & 07777;
}

int add_attr(kernfs_node *dir, struct kobject *kobj, const struct attribute *attr, umode_t mode,
	     const struct sysfs_ops *ops)
{
	ShowFn show;
	StoreFn store;
	// The const is dropped because the sysfs_ops callbacks take a non-const attribute.
	auto *a = const_cast<struct attribute *>(attr);
	// Without ops, or with a callback missing, the file lacks that direction, and opening it for
	// that direction fails with -EACCES.
	if (ops && ops->show)
		show = [kobj, a, ops](char *buf) { return ops->show(kobj, a, buf); };
	if (ops && ops->store)
		store = [kobj, a, ops](const char *buf, size_t n) { return ops->store(kobj, a, buf, n); };
	return add_file(dir, attr->name, mode, std::move(show), std::move(store));
}

} // namespace

int create_group(kernfs_node *dir, struct kobject *kobj, const struct attribute_group *grp,
		 const struct sysfs_ops *ops)
{
	if (!dir)
		return -EINVAL;
	kernfs_node *where = dir;
	if (grp->name) {
		where = create_dir(dir, grp->name);
		if (IS_ERR(where))
			return (int)PTR_ERR(where);
	}
	for (int i = 0; grp->attrs && grp->attrs[i]; i++) {
		umode_t mode = visible_mode(kobj, grp, i);
		if (!mode)
			continue;
		int ret = add_attr(where, kobj, grp->attrs[i], mode, ops);
		if (ret) {
			// For a named group this removes the whole subdirectory; for an unnamed one it removes
			// each attribute name of the group from dir.
			remove_group(dir, grp);
			return ret;
		}
	}
	return 0;
}

void remove_group(kernfs_node *dir, const struct attribute_group *grp)
{
	if (!dir)
		return;
	if (grp->name) {
		// The group's directory goes with every attribute file in it.
		remove_file(dir, grp->name);
		return;
	}
	for (int i = 0; grp->attrs && grp->attrs[i]; i++)
		remove_file(dir, grp->attrs[i]->name);
}

std::string path(kernfs_node *kn)
{
	return to_node(kn)->path();
}

} // namespace vesk::sysfs

using namespace vesk;

static const struct sysfs_ops *ops_of(struct kobject *kobj)
{
	// A kobject without ktype gets attribute files with neither show nor store.
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	if (!kobj || !kobj->sd || !attr)
		return -EINVAL;
	// The attribute's own mode is used; a lone file has no is_visible.
	return sysfs::add_attr(kobj->sd, kobj, attr, attr->mode & 07777, ops_of(kobj));
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs::remove_file(kobj->sd, attr->name);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attrs)
{
	for (int i = 0; attrs[i]; i++) {
		int ret = sysfs_create_file(kobj, attrs[i]);
		if (ret) {
			// Files made earlier in this call are removed in reverse order before the error is
			// returned.
			while (--i >= 0)
				sysfs_remove_file(kobj, attrs[i]);
			return ret;
		}
	}
	return 0;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attrs)
{
	for (int i = 0; attrs[i]; i++)
		sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return sysfs::create_group(kobj->sd, kobj, grp, ops_of(kobj));
}

// Visibility is asked again: files that became invisible go, new ones come.
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	kernfs_node *where = kobj->sd;
	if (grp->name) {
		where = sysfs::find(kobj->sd, grp->name);
		if (!where)
			return sysfs_create_group(kobj, grp);
	}
	for (int i = 0; grp->attrs && grp->attrs[i]; i++) {
		umode_t mode = sysfs::visible_mode(kobj, grp, i);
		kernfs_node *cur = sysfs::find(where, grp->attrs[i]->name);
		// The mode is fixed when a file is created, so a changed mode recreates the file; e.g.
		// 0644 turning to 0444 removes it and adds it again.
		if (cur && (!mode || (to_node(cur)->perm()) != mode))
			sysfs::remove_file(where, grp->attrs[i]->name), cur = nullptr;
		if (mode && !cur) {
			int ret = sysfs::add_attr(where, kobj, grp->attrs[i], mode, ops_of(kobj));
			// A failure leaves the attributes already handled in their new state.
			if (ret)
				return ret;
		}
	}
	return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	sysfs::remove_group(kobj->sd, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++) {
		int ret = sysfs_create_group(kobj, groups[i]);
		if (ret) {
			// Groups made earlier in this call are removed in reverse order.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return ret;
		}
	}
	return 0;
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	// Either kobject lacking a directory fails with -ENOENT before any node is touched.
	if (!kobj->sd || !target->sd)
		return -ENOENT;
	return sysfs::add_link(kobj->sd, name, target->sd);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	sysfs::remove_link(kobj->sd, name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	kernfs_node *where = kobj->sd;
	// dir and then attr narrow the target step by step; a missing step makes where null, and
	// notify then does nothing.
	if (where && dir)
		where = sysfs::find(where, dir);
	if (where && attr)
		where = sysfs::find(where, attr);
	sysfs::notify(where);
}

void sysfs_notify_dirent(struct kernfs_node *kn)
{
	sysfs::notify(kn);
}
