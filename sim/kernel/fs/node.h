// The in-memory file tree behind /dev, /sys, /sys/kernel/debug and /proc.
#pragma once

#include <linux/fs.h>
#include <linux/wait.h>

#include "core/kernel.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

enum class Kind { Dir, Regular, Symlink, CharDev };
// Which file system a node belongs to: decides the errno of a removed file
// and whether user space needs the mode bits.
enum class Tree { Plain, Sysfs, Debugfs, Proc, Dev };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node : std::enable_shared_from_this<Node> {
	Node(std::string name, Kind kind, Tree tree, umode_t mode);
	~Node();

	std::string name;
	Kind kind;
	Tree tree;
	Node *parent = nullptr;
	std::map<std::string, NodePtr, std::less<>> children;
	// Symlinks: a node (sysfs) or a path text (debugfs).
	std::weak_ptr<Node> link;
	std::string link_text;
	struct inode inode = {};
	const struct file_operations *fops = nullptr;
	// Owned extras, e.g. the callbacks of a generated file.
	std::shared_ptr<void> payload;
	bool removed = false;
	// Tasks inside an operation on this file; removal waits for them.
	std::vector<task_struct *> active;
	// sysfs_notify() events and their pollers.
	unsigned int event = 0;
	wait_queue_head_t poll_wq;

	umode_t perm() const { return inode.i_mode & 07777; }
	std::string path() const;
	NodePtr child(std::string_view n) const;
};

struct FsArea : Area {
	FsArea();
	NodePtr root;
};

FsArea &area();
Node *root();

// Looks a path up from the root; symlinks are followed (the last one only
// when follow_last). Returns null and sets *err on failure.
NodePtr lookup(std::string_view path, bool follow_last = true, int *err = nullptr);
// Creates every missing directory of an absolute path.
Node *mkdir_p(std::string_view path, Tree tree = Tree::Plain);
// Adds a child; -EEXIST when the name is taken, -ENOENT when dir is gone.
int add(Node *dir, const NodePtr &child);
NodePtr make_dir(std::string_view name, Tree tree, umode_t mode = 0755);
NodePtr make_file(std::string_view name, Tree tree, umode_t mode,
		  const struct file_operations *fops, void *data);
// Detaches a node and everything below it; waits until operations in
// flight on those files (by other tasks) have returned.
void remove(Node *node);

// Marks the current task inside an operation on node; false when removed.
class ActiveRef {
public:
	explicit ActiveRef(Node *node);
	~ActiveRef();
	ActiveRef(const ActiveRef &) = delete;
	ActiveRef &operator=(const ActiveRef &) = delete;
	explicit operator bool() const { return ok_; }

private:
	Node *node_;
	bool ok_;
};

// The components of a path, without the empty ones of "//" or a leading
// or trailing "/".
std::vector<std::string_view> split_path(std::string_view path);

// A text form of the relative path from dir to target, as readlink shows it.
std::string relative_path(const Node *dir, const Node *target);

} // namespace vesk::fs

// Kernel-side handles are the nodes themselves.
inline vesk::fs::Node *to_node(struct kernfs_node *kn) { return reinterpret_cast<vesk::fs::Node *>(kn); }
inline struct kernfs_node *to_kn(vesk::fs::Node *n) { return reinterpret_cast<struct kernfs_node *>(n); }
