/*
 * Builds and walks the in-memory tree. Nodes own their children through shared pointers in a
 * name-ordered map and point back to the parent with a raw pointer, and the root lives in the
 * run's FsArea. Lookup splits a path into components and walks them, following symlinks either by
 * their path text or by a weak link to a node, up to a depth limit. Removal marks a whole subtree
 * removed, detaches it and blocks until no other task is inside an operation on any of its nodes;
 * ActiveRef is what those operations hold while they run.
 */
#include "node.h"

#include "core/sched.h"

#include <linux/errno.h>
#include <linux/stat.h>

#include <algorithm>

namespace vesk::fs {

Node::Node(std::string n, Kind k, Tree t, umode_t mode) : name(std::move(n)), kind(k), tree(t)
{
	// The file type comes from the kind, and mode keeps only its permission bits.
	umode_t type = k == Kind::Dir ? S_IFDIR : k == Kind::Symlink ? S_IFLNK : k == Kind::CharDev ? S_IFCHR : S_IFREG;
	inode.i_mode = type | (mode & 07777);
	init_waitqueue_head(&poll_wq);
}

Node::~Node() = default;

std::string Node::path() const
{
	// The root has an empty name and shows as "/".
	if (!parent)
		return name.empty() ? "/" : name;
	std::string p = parent->path();
	// Avoids a double slash under the root: "dev" below it gives "/dev", and "null" below that
	// gives "/dev/null".
	if (p != "/")
		p += '/';
	return p + name;
}

NodePtr Node::child(std::string_view n) const
{
	auto it = children.find(n);
	return it == children.end() ? nullptr : it->second;
}

FsArea::FsArea() : root(std::make_shared<Node>("", Kind::Dir, Tree::Plain, 0755))
{
}

FsArea &area()
{
	return Kernel::get().area<FsArea>();
}

Node *root()
{
	return area().root.get();
}

std::vector<std::string_view> split_path(std::string_view path)
{
	std::vector<std::string_view> parts;
	size_t i = 0;
	// Empty components are skipped, so "//a/b/" gives {"a", "b"}.
	while (i < path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string_view::npos)
			j = path.size();
		if (j > i)
			parts.push_back(path.substr(i, j - i));
		i = j + 1;
	}
	return parts;
}

namespace {

NodePtr resolve(NodePtr start, std::string_view path, bool follow_last, int depth, int *err);

NodePtr follow(const NodePtr &link, int depth, int *err)
{
	// depth grows by one for each text link followed, so a link cycle ends in -ELOOP rather than
	// unbounded recursion.
	if (depth > 40) {
		*err = -ELOOP;
		return nullptr;
	}
	if (!link->link_text.empty()) {
		// Absolute link text resolves from the root; relative text resolves from the directory
		// holding the link.
		NodePtr base = link->link_text[0] == '/' ? area().root : link->parent->shared_from_this();
		return resolve(base, link->link_text, true, depth + 1, err);
	}
	NodePtr target = link->link.lock();
	// A node link whose target is freed or removed gives -ENOENT.
	if (!target || target->removed) {
		*err = -ENOENT;
		return nullptr;
	}
	return target;
}

NodePtr resolve(NodePtr cur, std::string_view path, bool follow_last, int depth, int *err)
{
	auto parts = split_path(path);
	for (size_t i = 0; i < parts.size(); i++) {
		// Checked before each component, so "a/b" where a is a regular file gives -ENOTDIR.
		if (cur->kind != Kind::Dir) {
			*err = -ENOTDIR;
			return nullptr;
		}
		std::string_view p = parts[i];
		if (p == ".")
			continue;
		if (p == "..") {
			// ".." at the root stays at the root.
			if (cur->parent)
				cur = cur->parent->shared_from_this();
			continue;
		}
		NodePtr next = cur->child(p);
		if (!next) {
			*err = -ENOENT;
			return nullptr;
		}
		bool last = i + 1 == parts.size();
		// Symlinks in the middle of a path are always followed; the last one only when
		// follow_last.
		if (next->kind == Kind::Symlink && (!last || follow_last)) {
			next = follow(next, depth, err);
			if (!next)
				return nullptr;
		}
		cur = next;
	}
	return cur;
}

} // namespace

NodePtr lookup(std::string_view path, bool follow_last, int *err)
{
	int e = 0;
	NodePtr n = resolve(area().root, path, follow_last, 0, &e);
	if (err)
		*err = e;
	return n;
}

Node *mkdir_p(std::string_view path, Tree tree)
{
	Node *cur = root();
	for (auto part : split_path(path)) {
		NodePtr next = cur->child(part);
		if (!next) {
			next = make_dir(part, tree);
			add(cur, next);
		}
		cur = next.get();
	}
	return cur;
}

int add(Node *dir, const NodePtr &child)
{
	if (!dir || dir->removed || dir->kind != Kind::Dir)
		return -ENOENT;
	// Names are unique within a directory; a clash leaves both nodes untouched.
	if (dir->children.count(child->name))
		return -EEXIST;
	child->parent = dir;
	dir->children.emplace(child->name, child);
	return 0;
}

NodePtr make_dir(std::string_view name, Tree tree, umode_t mode)
{
	return std::make_shared<Node>(std::string(name), Kind::Dir, tree, mode);
}

NodePtr make_file(std::string_view name, Tree tree, umode_t mode, const struct file_operations *fops,
		  void *data)
{
	auto n = std::make_shared<Node>(std::string(name), Kind::Regular, tree, mode);
	n->fops = fops;
	n->inode.i_private = data;
	return n;
}

namespace {

void mark_removed(Node *n, std::vector<NodePtr> &all)
{
	n->removed = true;
	// Collecting shared pointers keeps every node of the subtree alive while remove waits on them.
	all.push_back(n->shared_from_this());
	for (auto &[name, c] : n->children)
		mark_removed(c.get(), all);
}

bool busy_for_others(const Node *n)
{
	task_struct *self = sched().current();
	// The current task's own entries do not count, so a removal made from inside an operation on
	// the node does not wait on itself.
	return std::any_of(n->active.begin(), n->active.end(), [self](auto *t) { return t != self; });
}

} // namespace

void remove(Node *node)
{
	if (!node || node->removed)
		return;
	std::vector<NodePtr> all;
	mark_removed(node, all);
	if (node->parent) {
		// The parent's map may hold the last reference, so keep stops the node from being freed by
		// erase while it is still in use.
		NodePtr keep = node->shared_from_this();
		node->parent->children.erase(node->name);
		node->parent = nullptr;
	}
	for (auto &n : all)
		while (busy_for_others(n.get()))
			sched().block(&n->active, -1, false);
}

// Nothing is recorded for a node that is already removed, and the destructor then does nothing.
ActiveRef::ActiveRef(Node *node) : node_(node), ok_(!node->removed)
{
	if (ok_)
		node_->active.push_back(sched().current());
}

ActiveRef::~ActiveRef()
{
	if (!ok_)
		return;
	// Erases one entry for the current task, so nested operations by the same task each remove
	// only their own.
	auto it = std::find(node_->active.begin(), node_->active.end(), sched().current());
	if (it != node_->active.end())
		node_->active.erase(it);
	if (node_->removed)
		sched().wake_chan(&node_->active, 0);
}

std::string relative_path(const Node *dir, const Node *target)
{
	std::vector<const Node *> a, b;
	// Both chains run from the root down. For dir /sys/class/misc and target
	// /sys/devices/virtual/misc/x, two nodes are shared, which gives
	// "../../devices/virtual/misc/x".
	for (const Node *n = dir; n; n = n->parent)
		a.insert(a.begin(), n);
	for (const Node *n = target; n; n = n->parent)
		b.insert(b.begin(), n);
	size_t common = 0;
	while (common < a.size() && common < b.size() && a[common] == b[common])
		common++;
	std::string out;
	for (size_t i = common; i < a.size(); i++)
		out += "../";
	for (size_t i = common; i < b.size(); i++) {
		out += b[i]->name;
		if (i + 1 < b.size())
			out += '/';
	}
	// When target is an ancestor of dir only "../" parts remain, so dir /a/b with target /a gives
	// "..".
	if (!out.empty() && out.back() == '/')
		out.pop_back();
	return out;
}

} // namespace vesk::fs
