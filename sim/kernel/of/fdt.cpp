// Unflattening a .dtb into the live tree.
#include <linux/errno.h>

#include "of_tree.h"

#include <libfdt.h>

#include <fstream>
#include <iterator>

namespace vesk::of {

OfArea::~OfArea()
{
	// The area owns every node, so the global root is cleared when the area goes away instead of
	// being left pointing at freed nodes.
	of_root = nullptr;
}

OfArea &tree()
{
	return Kernel::get().area<OfArea>();
}

void refresh_path(device_node *np)
{
	// The root gets "/", its children get "/name", and deeper nodes get their parent's path plus
	// "/name". soc under the root becomes "/soc", and uart@1000 under it becomes "/soc/uart@1000".
	auto *st = static_cast<NodeStore *>(np->__store);
	st->path.clear();
	if (np->parent && np->parent->parent)
		st->path.append(np->parent->path);
	st->path.push_back('/');
	if (np->parent)
		st->path.append(st->full_name);
	// np->path points into st->path, so it is set again after every rebuild.
	np->path = st->path.c_str();
	// Descendants embed this path, so they are rebuilt as well.
	for (device_node *c = np->child; c; c = c->sibling)
		refresh_path(c);
}

device_node *new_node(device_node *parent, const std::string &full_name)
{
	auto st = std::make_unique<NodeStore>();
	// The root has the full name "/" and an empty name. Other names drop the unit address, so
	// "uart@1000" gives the name "uart".
	st->full_name = parent ? full_name : "/";
	st->name = parent ? full_name.substr(0, full_name.find('@')) : "";
	device_node *np = &st->np;
	np->__store = st.get();
	np->name = st->name.c_str();
	np->full_name = st->full_name.c_str();
	np->refcount = 1;
	np->parent = parent;
	// Stores are held in tree().nodes as unique_ptrs, so node addresses stay fixed as the deque
	// grows.
	tree().nodes.push_back(std::move(st));
	// The node is linked before refresh_path because its path depends on the parent.
	if (parent)
		link_child_last(parent, np);
	refresh_path(np);
	return np;
}

void link_child_last(device_node *parent, device_node *child)
{
	child->parent = parent;
	child->sibling = nullptr;
	device_node **pp = &parent->child;
	// Appends at the end so children keep the order they have in the blob.
	while (*pp)
		pp = &(*pp)->sibling;
	*pp = child;
}

void unlink_node(device_node *np)
{
	if (!np->parent)
		return;
	for (device_node **pp = &np->parent->child; *pp; pp = &(*pp)->sibling) {
		if (*pp == np) {
			*pp = np->sibling;
			break;
		}
	}
	// The node's storage stays in tree().nodes, so pointers to it remain valid after unlinking.
	np->sibling = nullptr;
	of_node_set_flag(np, OF_DETACHED);
}

property *set_property(device_node *np, const std::string &name, const void *value, size_t len)
{
	auto *st = static_cast<NodeStore *>(np->__store);
	// Each call appends a fresh buffer and keeps the earlier ones, so pointers handed out for an
	// old value stay valid.
	auto &val = st->values.emplace_back((const uint8_t *)value, (const uint8_t *)value + len);
	val.push_back(0); // strings stay terminated even when the blob's are not
	// An existing property keeps its place in the list; only its value and length change, and the
	// length excludes the added 0.
	for (property *p = np->properties; p; p = p->next) {
		if (name == p->name) {
			p->value = val.data();
			p->length = (int)len;
			return p;
		}
	}
	auto &pname = st->prop_names.emplace_back(name);
	auto prop = std::make_unique<property>();
	prop->name = pname.data();
	prop->length = (int)len;
	prop->value = val.data();
	property **pp = &np->properties;
	while (*pp)
		pp = &(*pp)->next;
	*pp = prop.get();
	st->props.push_back(std::move(prop));
	// A 4-byte phandle property gives the node its handle and raises max_phandle when the handle
	// is larger.
	if (name == "phandle" || name == "linux,phandle") {
		if (len == 4) {
			np->phandle = fdt32_to_cpu(*(const fdt32_t *)value);
			if (np->phandle > tree().max_phandle)
				tree().max_phandle = np->phandle;
		}
	}
	return *pp;
}

void remove_property(device_node *np, const std::string &name)
{
	for (property **pp = &np->properties; *pp; pp = &(*pp)->next) {
		if (name == (*pp)->name) {
			*pp = (*pp)->next;
			break;
		}
	}
	// Clearing the handle keeps of_find_node_by_phandle from finding the node by it.
	if (name == "phandle" || name == "linux,phandle")
		np->phandle = 0;
}

int unflatten(const void *blob)
{
	if (fdt_check_header(blob) != 0)
		return -EINVAL;
	OfArea &t = tree();
	// Everything from a previous tree is discarded before building.
	t.nodes.clear();
	t.root = nullptr;
	t.max_phandle = 0;
	t.overlays.clear();
	of_root = nullptr;

	std::vector<device_node *> stack;
	int depth = 0;
	// fdt_next_node walks in pre-order and reports the depth, which goes negative once the walk
	// leaves the root and ends the loop.
	for (int off = 0; off >= 0; off = fdt_next_node(blob, off, &depth)) {
		if (depth < 0)
			break;
		// stack holds the ancestors of the current node, and trimming it to depth leaves the
		// parent on top. The root (depth 0) pushes [root]; a child at depth 1 trims to [root] and
		// pushes itself; its sibling trims back to [root].
		stack.resize((size_t)depth);
		device_node *parent = depth ? stack.back() : nullptr;
		const char *name = fdt_get_name(blob, off, nullptr);
		device_node *np = new_node(parent, name ? name : "");
		int poff;
		fdt_for_each_property_offset(poff, blob, off)
		{
			const char *pname;
			int len;
			const void *val = fdt_getprop_by_offset(blob, poff, &pname, &len);
			if (val)
				set_property(np, pname, val, (size_t)len);
		}
		stack.push_back(np);
		if (!parent)
			t.root = np;
	}
	of_root = t.root;
	// A blob that yields no root gives -EINVAL.
	return t.root ? 0 : -EINVAL;
}

int load_dtb_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return -ENOENT;
	std::vector<char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// The header and totalsize are checked against the file size before libfdt reads the blob.
	if (blob.size() < sizeof(fdt_header) || fdt_totalsize(blob.data()) > blob.size())
		return -EINVAL;
	return unflatten(blob.data());
}

} // namespace vesk::of

struct device_node *of_root;
