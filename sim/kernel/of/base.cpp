// Finding nodes and reading their properties.
#include <linux/kernel.h>
#include <linux/of.h>

#include "of_tree.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using vesk::of::tree;

namespace {

// Points one past the property's last byte, the bound that string walks must not cross.
const char *prop_str_end(const property *pp)
{
	return (const char *)pp->value + pp->length;
}

const void *prop_value(const device_node *np, const char *name, int *lenp)
{
	// Returns null both when the property is missing and when it exists with a null value; lenp is
	// written only when the property is found.
	property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

// Reads sz elements of elem bytes, big-endian, into out.
template <typename T>
int read_array(const device_node *np, const char *propname, T *out, size_t sz)
{
	// Errors come in this order: a missing property gives -EINVAL, a null value -ENODATA, and a
	// value shorter than sz elements -EOVERFLOW. A longer value is accepted and its tail is
	// ignored.
	property *pp = of_find_property(np, propname, nullptr);
	if (!pp)
		return -EINVAL;
	if (!pp->value)
		return -ENODATA;
	if ((size_t)pp->length < sz * sizeof(T))
		return -EOVERFLOW;
	const uint8_t *p = (const uint8_t *)pp->value;
	for (size_t i = 0; i < sz; i++) {
		// Each element is built most significant byte first, so for a u16 the bytes 0x12 0x34 give
		// 0x1234 whatever the host's byte order.
		uint64_t v = 0;
		for (size_t b = 0; b < sizeof(T); b++)
			v = (v << 8) | p[i * sizeof(T) + b];
		out[i] = (T)v;
	}
	return 0;
}

} // namespace

bool is_of_node(const struct fwnode_handle *fwnode)
{
	return fwnode != nullptr;
}

struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
	return fwnode ? container_of(fwnode, struct device_node, fwnode) : nullptr;
}

struct device_node *of_node_get(struct device_node *node)
{
	if (node)
		node->refcount++;
	return node;
}

void of_node_put(struct device_node *node)
{
	if (!node)
		return;
	// Drops one reference. A count that goes negative is reported and clamped to zero so it cannot
	// keep falling.
	if (--node->refcount < 0) {
		vesk::report_bug("of-refcount", std::string("of_node_put below zero on ") + node->path);
		node->refcount = 0;
	}
}

const char *of_node_full_name(const struct device_node *np)
{
	return np ? np->full_name : "<no-node>";
}

const char *vesk_of_node_path(const struct device_node *np)
{
	return np ? np->path : "<no-node>";
}

/* Depth-first order, as the kernel's list of all nodes runs. */
struct device_node *__vesk_of_next_node(struct device_node *prev)
{
	// A null prev starts the walk at the root, so the root is the first node visited.
	if (!prev)
		return of_root;
	// The order is pre-order. Descend to the first child if there is one; otherwise climb until
	// some node on the way up has a next sibling. After the last leaf under /soc the walk moves on
	// to the sibling of /soc, and past the last node of the tree it returns null.
	if (prev->child)
		return prev->child;
	for (device_node *np = prev; np; np = np->parent)
		if (np->sibling)
			return np->sibling;
	return nullptr;
}

static struct device_node *find_from(struct device_node *from, bool (*pred)(device_node *, const void *),
				     const void *arg)
{
	// A non-null from is itself skipped, so passing back the previous result continues the search
	// after it. A null from searches from the root, root included.
	device_node *np = from ? __vesk_of_next_node(from) : of_root;
	for (; np; np = __vesk_of_next_node(np))
		if (pred(np, arg))
			break;
	// The result gains a reference and from loses one. A caller that feeds each result back in
	// therefore holds one reference at a time, and a null result leaves it holding none.
	of_node_get(np);
	of_node_put(from);
	return np;
}

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	return find_from(
		from, [](device_node *np, const void *n) { return of_node_name_eq(np, (const char *)n); }, name);
}

struct compat_query {
	const char *type;
	const char *compat;
};

static bool type_matches(const device_node *np, const char *type)
{
	// An absent or empty type matches every node, including nodes that have no device_type.
	if (!type || !*type)
		return true;
	const char *t = (const char *)prop_value(np, "device_type", nullptr);
	return t && !strcmp(t, type);
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compat)
{
	compat_query q{type, compat};
	return find_from(
		from,
		[](device_node *np, const void *a) {
			auto *qq = (const compat_query *)a;
			// of_device_is_compatible returns a score that is positive only on a match.
			return type_matches(np, qq->type) && of_device_is_compatible(np, qq->compat) > 0;
		},
		&q);
}

struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match)
{
	// Cleared first so that a failed search leaves no stale entry behind.
	if (match)
		*match = nullptr;
	// Uses the same walk and reference rules as find_from. The first node for which of_match_node
	// finds any entry wins, and match receives that entry.
	device_node *np = from ? __vesk_of_next_node(from) : of_root;
	for (; np; np = __vesk_of_next_node(np)) {
		const of_device_id *m = of_match_node(matches, np);
		if (m) {
			if (match)
				*match = m;
			break;
		}
	}
	of_node_get(np);
	of_node_put(from);
	return np;
}

struct device_node *of_find_node_by_phandle(phandle handle)
{
	// Zero finds nothing; a node gets a nonzero phandle only from a phandle property.
	if (!handle)
		return nullptr;
	// Scans linearly in walk order; the first node carrying the handle wins and is returned with a
	// new reference.
	for (device_node *np = of_root; np; np = __vesk_of_next_node(np))
		if (np->phandle == handle)
			return of_node_get(np);
	return nullptr;
}

static device_node *child_by_component(device_node *parent, const char *comp, size_t len)
{
	// The whole full_name must match, so a component has to include any unit address: "uart@1000"
	// matches, "uart" does not.
	for (device_node *c = parent->child; c; c = c->sibling)
		if (strlen(c->full_name) == len && !strncmp(c->full_name, comp, len))
			return c;
	return nullptr;
}

struct device_node *of_find_node_by_path(const char *path)
{
	if (!of_root || !path)
		return nullptr;
	std::string resolved;
	// A path that does not start with '/' names an alias in /aliases. For "serial0:115200",
	// strcspn stops at ':' giving len 7, the property serial0 is looked up, and the rest
	// (":115200") is appended to its value.
	if (*path != '/') {
		/* An alias, optionally followed by a path below it. */
		size_t len = strcspn(path, "/:");
		device_node *aliases = child_by_component(of_root, "aliases", 7);
		const char *target = nullptr;
		if (aliases) {
			for (property *pp = aliases->properties; pp; pp = pp->next)
				if (strlen(pp->name) == len && !strncmp(pp->name, path, len))
					target = (const char *)pp->value;
		}
		if (!target)
			return nullptr;
		resolved = std::string(target) + (path + len);
		path = resolved.c_str();
		// The alias value must itself be an absolute path; anything else fails.
		if (*path != '/')
			return nullptr;
	}
	device_node *np = of_root;
	// Each round consumes one '/'-separated component, and ':' ends the path. "/soc/uart@1000"
	// steps from the root to soc, then to uart@1000.
	while (np && *path == '/') {
		path++;
		size_t len = strcspn(path, "/:");
		// An empty component (a trailing '/' or the bare "/") stops at the node reached so far.
		if (!len)
			break;
		// A missing component makes np null, which ends the loop, and of_node_get then returns
		// null.
		np = child_by_component(np, path, len);
		path += len;
	}
	return of_node_get(np);
}

struct device_node *of_get_parent(const struct device_node *node)
{
	// The returned parent carries a new reference; node's own reference is untouched.
	return node ? of_node_get(node->parent) : nullptr;
}

struct device_node *of_get_next_parent(struct device_node *node)
{
	if (!node)
		return nullptr;
	// Takes the parent's reference before dropping the child's, so a caller can climb toward the
	// root one call at a time while holding one reference.
	device_node *parent = of_node_get(node->parent);
	of_node_put(node);
	return parent;
}

static device_node *next_child(const device_node *node, device_node *prev, bool available_only)
{
	if (!node)
		return nullptr;
	// prev must be a child of node. The walk continues from prev's sibling, drops prev's reference
	// and returns the next child with a new one.
	device_node *next = prev ? prev->sibling : node->child;
	// Unavailable children are skipped only when available_only is set.
	while (next && available_only && !of_device_is_available(next))
		next = next->sibling;
	of_node_get(next);
	of_node_put(prev);
	return next;
}

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	return next_child(node, prev, false);
}

struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev)
{
	return next_child(node, prev, true);
}

struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	device_node *child;
	// The loop leaves child null when no child matches. A matched child keeps the reference the
	// iteration took, and the caller must drop it.
	for_each_child_of_node(node, child)
		if (of_node_name_eq(child, name))
			break;
	return child;
}

struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible)
{
	device_node *child;
	for_each_child_of_node(parent, child)
		if (of_device_is_compatible(child, compatible))
			break;
	return child;
}

int of_get_child_count(const struct device_node *np)
{
	int n = 0;
	// Counts every child whatever its status.
	for (device_node *c = np ? np->child : nullptr; c; c = c->sibling)
		n++;
	return n;
}

int of_get_available_child_count(const struct device_node *np)
{
	int n = 0;
	// Adds 1 for each available child, since the bool converts to 0 or 1.
	for (device_node *c = np ? np->child : nullptr; c; c = c->sibling)
		n += of_device_is_available(c);
	return n;
}

bool of_node_name_eq(const struct device_node *np, const char *name)
{
	if (!np || !name)
		return false;
	// Compares the name without the unit address; a node "uart@1000" has the name "uart".
	return !strcmp(np->name, name);
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (np && name) {
		// The first property in the node's list with that name wins.
		for (property *pp = np->properties; pp; pp = pp->next) {
			if (!strcmp(pp->name, name)) {
				if (lenp)
					*lenp = pp->length;
				return pp;
			}
		}
	}
	return nullptr;
}

const void *of_get_property(const struct device_node *node, const char *name, int *lenp)
{
	return prop_value(node, name, lenp);
}

bool of_property_read_bool(const struct device_node *np, const char *propname)
{
	// True for any present property, even an empty one; the value is never read.
	return of_find_property(np, propname, nullptr) != nullptr;
}

bool of_property_present(const struct device_node *np, const char *propname)
{
	return of_find_property(np, propname, nullptr) != nullptr;
}

int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out, size_t sz)
{
	return read_array(np, propname, out, sz);
}

int of_property_read_u16_array(const struct device_node *np, const char *propname, u16 *out, size_t sz)
{
	return read_array(np, propname, out, sz);
}

int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out, size_t sz)
{
	return read_array(np, propname, out, sz);
}

int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out, size_t sz)
{
	/* 64-bit values are pairs of cells, high cell first. */
	u32 cells[2 * 64];
	// cells holds 64 pairs, so one call can read at most 64 values.
	if (sz > 64)
		return -EOVERFLOW;
	// Reads 2*sz big-endian u32 cells. The cells 0x1 and 0x80000000 combine into 0x180000000.
	int ret = read_array(np, propname, cells, 2 * sz);
	if (ret)
		return ret;
	for (size_t i = 0; i < sz; i++)
		out[i] = ((u64)cells[2 * i] << 32) | cells[2 * i + 1];
	return 0;
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	return of_property_read_u64_array(np, propname, out_value, 1);
}

int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value)
{
	u32 buf[64];
	// Reads the first index+1 cells into a 64-entry buffer, so index 63 is the highest reachable.
	// Index 2 needs a value of at least 12 bytes.
	if (index >= 64)
		return -EOVERFLOW;
	int ret = read_array(np, propname, buf, index + 1);
	if (!ret)
		*out_value = buf[index];
	return ret;
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value)
{
	u64 buf[64];
	// Each value takes two cells, so index 1 needs a value of at least 16 bytes.
	if (index >= 64)
		return -EOVERFLOW;
	int ret = of_property_read_u64_array(np, propname, buf, index + 1);
	if (!ret)
		*out_value = buf[index];
	return ret;
}

int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
	property *pp = of_find_property(np, propname, nullptr);
	if (!pp)
		return -EINVAL;
	// An empty property has no string to return.
	if (!pp->length)
		return -ENODATA;
	// If no terminator lies within length bytes, the value is not a string. A 4-byte value "abcd"
	// with no 0 gives -EILSEQ.
	if (strnlen((const char *)pp->value, (size_t)pp->length) >= (size_t)pp->length)
		return -EILSEQ;
	*out_string = (const char *)pp->value;
	return 0;
}

/* A string-list property, walked until fn(index, string) returns true. */
struct StringWalk {
	int err = 0;      /* -EINVAL no property, -ENODATA empty, -EILSEQ unterminated */
	int count = 0;    /* strings visited */
	int stopped = -1; /* index where fn returned true */
};

template <typename Fn>
static StringWalk walk_strings(const device_node *np, const char *propname, Fn fn)
{
	StringWalk w;
	property *pp = of_find_property(np, propname, nullptr);
	if (!pp) {
		w.err = -EINVAL;
		return w;
	}
	// Only a null value gives -ENODATA. A non-null value of length zero walks no strings and
	// leaves count at 0.
	if (!pp->value) {
		w.err = -ENODATA;
		return w;
	}
	const char *p = (const char *)pp->value, *end = prop_str_end(pp);
	while (p < end) {
		// l counts the terminator. If there is no terminator before end, strnlen returns the
		// remaining length and l overshoots end by one, which is the -EILSEQ case: "ab\0cd" of
		// length 5 yields "ab" and then fails on "cd".
		size_t l = strnlen(p, (size_t)(end - p)) + 1;
		if (p + l > end) {
			w.err = -EILSEQ;
			return w;
		}
		// fn sees each string with its index. Returning true stops the walk and records that index
		// in stopped.
		if (fn(w.count, p)) {
			w.stopped = w.count;
			return w;
		}
		p += l;
		w.count++;
	}
	return w;
}

int of_property_match_string(const struct device_node *np, const char *propname, const char *string)
{
	if (!string)
		return -EINVAL;
	StringWalk w = walk_strings(np, propname, [&](int, const char *s) { return !strcmp(s, string); });
	if (w.err)
		return w.err;
	// A walk that ends without a match means the string is not listed.
	return w.stopped >= 0 ? w.stopped : -ENODATA;
}

int of_property_count_strings(const struct device_node *np, const char *propname)
{
	StringWalk w = walk_strings(np, propname, [](int, const char *) { return false; });
	// Counts the strings by never stopping the walk; an error takes precedence over the count.
	return w.err ? w.err : w.count;
}

int of_property_read_string_index(const struct device_node *np, const char *propname, int index,
				  const char **output)
{
	const char *found = nullptr;
	// Stops at the index-th string. A negative index, or one past the last string, leaves found
	// null and gives -ENODATA.
	StringWalk w = walk_strings(np, propname, [&](int i, const char *s) {
		if (i == index)
			found = s;
		return i == index;
	});
	if (w.err)
		return w.err;
	if (!found)
		return -ENODATA;
	*output = found;
	return 0;
}

int of_property_read_string_array(const struct device_node *np, const char *propname, const char **out_strs,
				  size_t sz)
{
	size_t n = 0;
	// With out_strs null every string is counted. With a buffer, strings are stored until sz are
	// filled and the walk stops there, so the result is at most sz.
	StringWalk w = walk_strings(np, propname, [&](int, const char *s) {
		if (out_strs) {
			if (n == sz)
				return true;
			out_strs[n] = s;
		}
		n++;
		return false;
	});
	return w.err ? w.err : (int)n;
}

int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size)
{
	property *pp = of_find_property(np, propname, nullptr);
	if (!pp)
		return -EINVAL;
	if (!pp->value)
		return -ENODATA;
	// The length must be a whole number of elements: 12 bytes of size 4 give 3, while 10 bytes
	// give -EINVAL.
	if (pp->length % elem_size)
		return -EINVAL;
	return pp->length / elem_size;
}

/* 0 when not compatible; otherwise higher for earlier entries of the node's list. */
static int compat_score(const device_node *np, const char *compat)
{
	// A null or empty compatible matches nothing.
	if (!compat || !*compat)
		return 0;
	int idx = of_property_match_string(np, "compatible", compat);
	if (idx < 0)
		return 0;
	// The score falls by 4 per list position: index 0 gives INT_MAX/2 and index 1 gives INT_MAX/2
	// - 4. That gap is larger than the at most 3 that of_match_node adds for type and name, so
	// those can never lift a later compatible above an earlier one.
	return INT_MAX / 2 - idx * 4;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	return compat_score(device, compat);
}

bool of_device_is_available(const struct device_node *device)
{
	if (!device)
		return false;
	const char *status;
	// A missing or malformed status counts as available. When status is present, only "okay" and
	// "ok" count, so "disabled" or any other value does not.
	if (of_property_read_string(device, "status", &status))
		return true;
	return !strcmp(status, "okay") || !strcmp(status, "ok");
}

bool of_machine_is_compatible(const char *compat)
{
	// Checks the root node's compatible list.
	return of_root && of_device_is_compatible(of_root, compat) > 0;
}

/* The best entry: the one that matches the earliest compatible of the node. */
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
	if (!matches || !node)
		return nullptr;
	const of_device_id *best = nullptr;
	int best_score = 0;
	// The table ends at the first entry whose name, type and compatible are all empty.
	for (const of_device_id *m = matches; m->name[0] || m->type[0] || m->compatible[0]; m++) {
		int score = 0;
		// Every field that is set must match or the entry is skipped; fields left unset match
		// anything. An entry with only a name scores 1, one with type and name scores 3, and any
		// compatible match scores near INT_MAX/2.
		if (m->compatible[0]) {
			score = compat_score(node, m->compatible);
			if (!score)
				continue;
		}
		if (m->type[0]) {
			if (!type_matches(node, m->type))
				continue;
			score += 2;
		}
		if (m->name[0]) {
			if (!of_node_name_eq(node, m->name))
				continue;
			score++;
		}
		// Strictly greater, so among equal scores the earliest table entry is kept.
		if (score > best_score) {
			best = m;
			best_score = score;
		}
	}
	return best;
}

static int cells_up(device_node *np, const char *name, int dflt)
{
	// Starts at the parent, since a node's cell counts come from its ancestors. The nearest
	// ancestor with the property wins; otherwise the default is used (2 address cells, 1 size
	// cell).
	for (device_node *p = np ? np->parent : nullptr; p; p = p->parent) {
		u32 v;
		if (!of_property_read_u32(p, name, &v))
			return (int)v;
	}
	return dflt;
}

int of_n_addr_cells(struct device_node *np)
{
	return cells_up(np, "#address-cells", 2);
}

int of_n_size_cells(struct device_node *np)
{
	return cells_up(np, "#size-cells", 1);
}

static int parse_phandle(const device_node *np, const char *list_name, const char *cells_name, int cell_count,
			 int index, of_phandle_args *out, int *count)
{
	int len;
	// len/4 drops any trailing partial cell.
	const __be32 *list = (const __be32 *)prop_value(np, list_name, &len);
	if (!list)
		return -ENOENT;
	const __be32 *end = list + len / 4;
	int cur = 0;
	while (list < end) {
		// Each entry is a phandle followed by its argument cells; the cells are byte-swapped from
		// big-endian.
		phandle ph = __builtin_bswap32(*list++);
		int nargs = 0;
		device_node *node = nullptr;
		// A zero phandle is an empty entry with no arguments, but it still takes up an index.
		if (ph) {
			node = of_find_node_by_phandle(ph);
			if (!node)
				return -EINVAL;
			// The argument count comes from the target's cells_name property, or from cell_count
			// when no cells_name is given.
			if (cells_name) {
				u32 c;
				if (of_property_read_u32(node, cells_name, &c)) {
					of_node_put(node);
					return -EINVAL;
				}
				nargs = (int)c;
			} else {
				nargs = cell_count;
			}
			// The arguments must fit both in the rest of the list and in out->args.
			if (list + nargs > end || nargs > MAX_PHANDLE_ARGS) {
				of_node_put(node);
				return -EINVAL;
			}
		}
		// In counting mode (count non-null) the walk never stops early; otherwise it returns the
		// index-th entry. For <&a 1 &b> where a has 1 cell and b has 0, index 0 gives a with args
		// {1}, index 1 gives b with none, and counting gives 2.
		if (cur == index && !count) {
			if (!node)
				return -ENOENT;
			if (out) {
				// out->np keeps the reference taken by of_find_node_by_phandle; the caller must
				// drop it.
				out->np = node;
				out->args_count = nargs;
				for (int i = 0; i < nargs; i++)
					out->args[i] = __builtin_bswap32(list[i]);
			} else {
				of_node_put(node);
			}
			return 0;
		}
		of_node_put(node);
		list += nargs;
		cur++;
	}
	if (count) {
		*count = cur;
		return 0;
	}
	// An index past the last entry gives -ENOENT.
	return -ENOENT;
}

struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index)
{
	of_phandle_args args;
	// With no argument cells per entry, each cell of the list is one phandle. The returned node
	// carries a reference.
	if (index < 0 || parse_phandle(np, phandle_name, nullptr, 0, index, &args, nullptr))
		return nullptr;
	return args.np;
}

int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
			       int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	return parse_phandle(np, list_name, cells_name, 0, index, out_args, nullptr);
}

int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name, int cell_count,
				     int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	return parse_phandle(np, list_name, nullptr, cell_count, index, out_args, nullptr);
}

int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name)
{
	int count = 0;
	// Index -1 never matches, and the non-null count puts parse_phandle into counting mode.
	int ret = parse_phandle(np, list_name, cells_name, 0, -1, nullptr, &count);
	return ret ? ret : count;
}

/* "i2c3 = &hsi2c_3;" gives the node the id 3 for the stem "i2c". */
template <typename Fn>
static void for_each_alias(const char *stem, Fn fn)
{
	device_node *aliases = of_root ? child_by_component(of_root, "aliases", 7) : nullptr;
	if (!aliases)
		return;
	size_t len = strlen(stem);
	for (property *pp = aliases->properties; pp; pp = pp->next) {
		// Skips names that do not start with stem followed by a digit. For the stem "i2c", "i2c3"
		// passes and "i2cmux" does not.
		if (strncmp(pp->name, stem, len) || !isdigit((unsigned char)pp->name[len]))
			continue;
		char *end = nullptr;
		long id = strtol(pp->name + len, &end, 10);
		// Text left after the number rejects the alias, as in "i2c3x".
		if (*end)
			continue;
		fn((int)id, (const char *)pp->value);
	}
}

int of_alias_get_id(const struct device_node *np, const char *stem)
{
	int found = -ENODEV;
	for_each_alias(stem, [&](int id, const char *path) {
		// Each alias path is resolved. If several aliases point at np, the last one in property
		// order decides; of_node_put accepts the null that a dangling path yields.
		device_node *target = of_find_node_by_path(path);
		if (target == np)
			found = id;
		of_node_put(target);
	});
	return found;
}

int of_alias_get_highest_id(const char *stem)
{
	int highest = -ENODEV;
	// Alias paths are not resolved here; with no matching alias the result stays -ENODEV.
	for_each_alias(stem, [&](int id, const char *) { highest = std::max(highest, id); });
	return highest;
}
