/*
 * Builds the kernel's /proc entry API on the simulated file tree. Each proc_create* call wraps its
 * callbacks in a ProcEntry, and the new node both serves that entry's file_operations and keeps it
 * alive through its payload. A proc_dir_entry pointer is the tree Node itself cast back and forth,
 * so removal and lookup work on nodes directly. Entry names are walked slash by slash from a
 * parent entry or from /proc, and the parent directories must already exist. The vesk::proc
 * functions are a simpler path for generated text files and make any missing directories on the
 * way.
 */
#include "procfs.h"

#include "node.h"
#include "text_file.h"

#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/proc_fs.h>
#include <linux/stat.h>

using vesk::fs::Node;
using vesk::fs::NodePtr;
using vesk::fs::Tree;

namespace {

// The file operations of one entry, built from its proc_ops.
struct ProcEntry {
	// Filled from proc_ops by proc_create_data, or with the seq_file single-record handlers by
	// proc_create_single_data; directories leave it empty.
	struct file_operations fops = {};
	// Read only by single_show_open, which passes it to single_open together with data.
	int (*show)(struct seq_file *, void *) = nullptr;
	// Returned by pde_data through the inode's i_private.
	void *data = nullptr;
};

// No separate handle object exists: the handle is the Node's own address.
Node *to_node(struct proc_dir_entry *de)
{
	return reinterpret_cast<Node *>(de);
}

struct proc_dir_entry *to_pde(Node *n)
{
	return reinterpret_cast<struct proc_dir_entry *>(n);
}

Node *proc_root()
{
	return vesk::fs::mkdir_p("/proc", Tree::Proc);
}

// "a/b/name" under parent: the directories must exist already.
Node *dir_for(std::string_view &name, struct proc_dir_entry *parent)
{
	// name is advanced in place: for "a/b/x" it ends as "x" and the returned node is a/b, so
	// callers use what is left of name as the leaf.
	Node *dir = parent ? to_node(parent) : proc_root();
	size_t slash;
	while ((slash = name.find('/')) != std::string_view::npos) {
		NodePtr next = dir->child(name.substr(0, slash));
		// A missing component or one that is not a directory fails the whole path; nothing is
		// created.
		if (!next || next->kind != vesk::fs::Kind::Dir)
			return nullptr;
		dir = next.get();
		name.remove_prefix(slash + 1);
	}
	return dir;
}

struct proc_dir_entry *add_entry(struct proc_dir_entry *parent, std::string_view name,
				 const std::function<NodePtr(std::string_view)> &make)
{
	Node *dir = dir_for(name, parent);
	// An empty leaf, as from a trailing slash in "a/", is refused.
	if (!dir || name.empty())
		return nullptr;
	NodePtr n = make(name);
	// Any non-zero result is reported as a name already present in dir; the new node is then
	// dropped with n.
	if (vesk::fs::add(dir, n)) {
		printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name.c_str(),
		       n->name.c_str());
		return nullptr;
	}
	return to_pde(n.get());
}

int single_show_open(struct inode *inode, struct file *file)
{
	// entry_node hands the ProcEntry to make_file as the node's private pointer, so the show and
	// data stored at creation reach single_open.
	auto *pe = static_cast<ProcEntry *>(inode->i_private);
	return single_open(file, pe->show, pe->data);
}

umode_t file_mode(umode_t mode)
{
	mode &= 07777;
	// Only permission bits are kept; with none of them set, e.g. mode 0 or S_IFREG alone, the file
	// becomes 0444.
	return (mode & S_IALLUGO) ? mode : S_IRUGO;
}

NodePtr entry_node(std::string_view name, umode_t mode, std::shared_ptr<ProcEntry> pe)
{
	NodePtr n = vesk::fs::make_file(name, Tree::Proc, file_mode(mode), &pe->fops, pe.get());
	// The node owns the ProcEntry through payload, so the fops and data pointer live as long as
	// the node holds it.
	n->payload = pe;
	return n;
}

} // namespace

void *pde_data(const struct inode *inode)
{
	// Valid for file entries and for directories from proc_mkdir_data, since both store a
	// ProcEntry in i_private.
	return static_cast<ProcEntry *>(inode->i_private)->data;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *ops, void *data)
{
	auto pe = std::make_shared<ProcEntry>();
	pe->fops.open = ops->proc_open;
	pe->fops.read = ops->proc_read;
	pe->fops.write = ops->proc_write;
	pe->fops.llseek = ops->proc_lseek;
	pe->fops.release = ops->proc_release;
	pe->fops.poll = ops->proc_poll;
	pe->fops.unlocked_ioctl = ops->proc_ioctl;
	pe->fops.mmap = ops->proc_mmap;
	pe->data = data;
	// The lambda captures pe and mode by reference; that is enough because add_entry calls it
	// before this function returns.
	return add_entry(parent, name, [&](std::string_view n) { return entry_node(n, mode, pe); });
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	auto pe = std::make_shared<ProcEntry>();
	// The seq_file is built at each open from the stored show and data; seq_read and seq_lseek
	// then serve its text.
	pe->fops.open = single_show_open;
	pe->fops.read = seq_read;
	pe->fops.llseek = seq_lseek;
	pe->fops.release = single_release;
	pe->show = show;
	pe->data = data;
	return add_entry(parent, name, [&](std::string_view n) { return entry_node(n, mode, pe); });
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data)
{
	auto pe = std::make_shared<ProcEntry>();
	pe->data = data;
	return add_entry(parent, name, [&](std::string_view n) {
		// Mode 0, which proc_mkdir passes, becomes 0555.
		NodePtr d = vesk::fs::make_dir(n, Tree::Proc, mode ? mode : 0555);
		d->inode.i_private = pe.get();
		d->payload = pe;
		return d;
	});
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::string_view n = name;
	// The name is resolved as at creation, so "a/b" under parent removes b; a missing entry is
	// only logged.
	Node *dir = dir_for(n, parent);
	NodePtr e = dir ? dir->child(n) : nullptr;
	if (!e) {
		printk(KERN_ERR "remove_proc_entry: removing non-existing entry '%s'\n", name);
		return;
	}
	vesk::fs::remove(e.get());
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	std::string_view n = name;
	Node *dir = dir_for(n, parent);
	NodePtr e = dir ? dir->child(n) : nullptr;
	// Unlike remove_proc_entry, a missing entry is reported to the caller as -ENOENT.
	if (!e)
		return -ENOENT;
	vesk::fs::remove(e.get());
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	// A null handle, as a failed create returns, is ignored.
	if (de)
		vesk::fs::remove(to_node(de));
}

namespace vesk::proc {

int create(std::string_view path, std::function<std::string()> gen, umode_t mode,
	   std::function<ssize_t(std::string_view)> store)
{
	std::string p(path);
	size_t slash = p.rfind('/');
	// A path with no slash goes straight into /proc; "net/foo" makes /proc/net first and names the
	// file foo.
	Node *dir = slash == std::string::npos ? proc_root() : fs::mkdir_p("/proc/" + p.substr(0, slash), Tree::Proc);
	fs::TextOps ops;
	ops.show = [gen = std::move(gen)](std::string &out) -> ssize_t {
		out = gen();
		// gen runs afresh for every show; any non-negative return counts as success to the reader.
		return 0;
	};
	// Without store the file has no store op, so text_open refuses opening it for writing with
	// -EACCES.
	if (store)
		ops.store = [store = std::move(store)](const char *buf, size_t n) {
			return store(std::string_view(buf, n));
		};
	std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
	// The add result is returned as is, e.g. when the name is taken already.
	return fs::add(dir, fs::make_text_file(name, Tree::Proc, mode, std::move(ops)));
}

void remove(std::string_view path)
{
	// A symlink at the end is not followed, so a link path removes the link itself.
	NodePtr n = fs::lookup("/proc/" + std::string(path), false);
	if (n)
		fs::remove(n.get());
}

} // namespace vesk::proc
