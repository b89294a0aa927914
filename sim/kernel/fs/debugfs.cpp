/*
 * Implements the debugfs calls on the in-memory node tree, where each dentry handed to a driver is
 * a Node pointer cast and a null parent means /sys/kernel/debug. Every entry is built as a node
 * and attached through add_entry, which passes an error parent straight back and turns a name
 * clash into a logged bug report. The number and bool helpers wrap a pointer into driver memory in
 * text show and store callbacks, chosen by the read and write bits of mode. Lookup and removal
 * cast back and use the tree's child lookup and remove.
 */
#include "node.h"
#include "text_file.h"
#include "core/kernel.h"

#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/kernel.h>

#include <cinttypes>
#include <cstdio>

using vesk::fs::Node;
using vesk::fs::NodePtr;
using vesk::fs::Tree;

namespace {

// Dentries are nodes themselves, so both casts are plain reinterpretations with no lookup.
Node *to_node(struct dentry *d)
{
	return reinterpret_cast<Node *>(d);
}

struct dentry *to_dentry(Node *n)
{
	return reinterpret_cast<struct dentry *>(n);
}

Node *parent_dir(struct dentry *parent)
{
	// A null parent puts the entry at the debugfs root, which mkdir_p creates on first use.
	return parent ? to_node(parent) : vesk::fs::mkdir_p("/sys/kernel/debug");
}

struct dentry *add_entry(struct dentry *parent, const NodePtr &n)
{
	// An ERR_PTR parent, as returned by an earlier failed create, is passed on unchanged, so a
	// chain of creates needs only one error check at the end.
	if (IS_ERR(parent))
		return parent;
	Node *dir = parent_dir(parent);
	int ret = vesk::fs::add(dir, n);
	if (ret) {
		// Only a duplicate name is logged and reported; other errors, such as a removed parent
		// giving -ENOENT, come back silently as ERR_PTR.
		if (ret == -EEXIST) {
			std::string text = "debugfs: '" + n->name + "' already exists in '" + dir->name + "'";
			printk(KERN_ERR "%s\n", text.c_str());
			vesk::report_bug("duplicate-name", text);
		}
		return (struct dentry *)ERR_PTR(ret);
	}
	return to_dentry(n.get());
}

template <typename T> void create_number(const char *name, umode_t mode, struct dentry *parent, T *value,
					 const char *fmt)
{
	vesk::fs::TextOps ops;
	std::string f = fmt;
	// With no read bit the show callback stays empty, and with no write bit the store callback
	// stays empty.
	if (mode & S_IRUGO)
		ops.show = [value, f](std::string &out) -> ssize_t {
			char buf[32];
			// Widening every value to unsigned long long lets one format string serve each width;
			// debugfs_create_x8 on a value of 5 shows "0x05\n".
			int n = snprintf(buf, sizeof(buf), f.c_str(), (unsigned long long)*value);
			out.assign(buf, (size_t)n);
			return 0;
		};
	if (mode & S_IWUGO)
		ops.store = [value](const char *buf, size_t count) -> ssize_t {
			unsigned long long v;
			// Base 0 accepts decimal, 0x hex and leading-0 octal. The cast to T keeps only the low
			// bits, so writing 300 to a u8 stores 44.
			int ret = kstrtoull(buf, 0, &v);
			if (ret)
				return ret;
			*value = (T)v;
			return (ssize_t)count;
		};
	// The result is dropped, so callers get no handle and no error.
	add_entry(parent, vesk::fs::make_text_file(name, Tree::Debugfs, mode, std::move(ops)));
}

} // namespace

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return add_entry(parent, vesk::fs::make_dir(name, Tree::Debugfs, 0755));
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return add_entry(parent, vesk::fs::make_file(name, Tree::Debugfs, mode & 07777, fops, data));
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops)
{
	return debugfs_create_file(name, mode, parent, data, fops);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *dest)
{
	auto l = std::make_shared<Node>(name, vesk::fs::Kind::Symlink, Tree::Debugfs, 0777);
	l->link_text = dest;
	return add_entry(parent, l);
}

void debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
	create_number(name, mode, parent, value, "%llu\n");
}

void debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
	create_number(name, mode, parent, value, "%llu\n");
}

void debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	create_number(name, mode, parent, value, "%llu\n");
}

void debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	create_number(name, mode, parent, value, "%llu\n");
}

void debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
	create_number(name, mode, parent, value, "0x%02llx\n");
}

void debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
	create_number(name, mode, parent, value, "0x%04llx\n");
}

void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	create_number(name, mode, parent, value, "0x%08llx\n");
}

void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	create_number(name, mode, parent, value, "0x%016llx\n");
}

void debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value)
{
	create_number(name, mode, parent, value, "%llu\n");
}

void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
	vesk::fs::TextOps ops;
	if (mode & S_IRUGO)
		ops.show = [value](std::string &out) -> ssize_t {
			out = *value ? "Y\n" : "N\n";
			return 0;
		};
	if (mode & S_IWUGO)
		ops.store = [value](const char *buf, size_t count) -> ssize_t {
			bool v;
			int ret = kstrtobool(buf, &v);
			if (ret)
				return ret;
			*value = v;
			return (ssize_t)count;
		};
	add_entry(parent, vesk::fs::make_text_file(name, Tree::Debugfs, mode, std::move(ops)));
}

struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	// An error parent yields null rather than an ERR_PTR.
	if (IS_ERR(parent))
		return nullptr;
	NodePtr n = parent_dir(parent)->child(name);
	return n ? to_dentry(n.get()) : nullptr;
}

void debugfs_remove(struct dentry *dentry)
{
	// Null and error dentries are ignored; otherwise the node and everything below it are
	// detached.
	if (IS_ERR_OR_NULL(dentry))
		return;
	vesk::fs::remove(to_node(dentry));
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
	debugfs_remove(debugfs_lookup(name, parent));
}

bool debugfs_initialized(void)
{
	return true;
}
