// A generated file is generated anew by every read at offset 0 and served
// from that copy at later offsets, so a reader sees one consistent text.
#include "text_file.h"

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include <memory>

namespace vesk::fs {

namespace {

// Shared by every open of one file: owned by the node's payload and reached through i_private.
struct TextNode {
	TextOps ops;
	Node *node;
};

// Per open: the text generated for this reader, and the node's event count as of this open or its
// last read at offset 0, which poll compares against.
struct TextState {
	std::string text;
	bool filled = false;
	unsigned int event = 0;
};

TextNode *text_of(struct file *f)
{
	return static_cast<TextNode *>(f->f_inode->i_private);
}

int text_open(struct inode *inode, struct file *f)
{
	auto *tn = static_cast<TextNode *>(inode->i_private);
	// Opening for a direction that has no callback fails at once, e.g. O_RDWR on a file without
	// store.
	if (((f->f_mode & FMODE_READ) && !tn->ops.show) || ((f->f_mode & FMODE_WRITE) && !tn->ops.store))
		return -EACCES;
	auto *st = new TextState;
	st->event = tn->node->event;
	f->private_data = st;
	return 0;
}

int text_release(struct inode *, struct file *f)
{
	delete static_cast<TextState *>(f->private_data);
	return 0;
}

ssize_t text_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	auto *st = static_cast<TextState *>(f->private_data);
	TextNode *tn = text_of(f);
	// Offset 0 always regenerates, so reading again from the start shows fresh text; recording the
	// event first makes later polls stop reporting a change.
	if (*ppos == 0 || !st->filled) {
		std::string out;
		st->event = tn->node->event;
		ssize_t ret = tn->ops.show(out);
		if (ret < 0)
			return ret;
		st->text = std::move(out);
		st->filled = true;
	}
	return simple_read_from_buffer(buf, count, ppos, st->text.data(), st->text.size());
}

ssize_t text_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	TextNode *tn = text_of(f);
	// Longer writes are cut, and store sees only the first max_write bytes.
	size_t len = std::min(count, tn->ops.max_write);
	if (!len)
		return 0;
	char *kbuf = (char *)memdup_user_nul(buf, len);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);
	ssize_t ret = tn->ops.store(kbuf, len);
	kfree(kbuf);
	// Only a positive result moves the position; 0 from store means nothing was taken.
	if (ret > 0)
		*ppos += ret;
	return ret;
}

loff_t text_llseek(struct file *f, loff_t offset, int whence)
{
	auto *st = static_cast<TextState *>(f->private_data);
	// i_size is set to this open's text length, so SEEK_END counts from the last generated copy.
	f->f_inode->i_size = (loff_t)st->text.size();
	return generic_file_llseek(f, offset, whence);
}

__poll_t text_poll(struct file *f, poll_table *pt)
{
	auto *st = static_cast<TextState *>(f->private_data);
	Node *n = text_of(f)->node;
	poll_wait(f, &n->poll_wq, pt);
	// A notify after this open or after the last read at 0 makes poll add EPOLLERR and EPOLLPRI.
	if (st->event != n->event)
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
	return DEFAULT_POLLMASK;
}

const struct file_operations text_fops = {
	.llseek = text_llseek,
	.read = text_read,
	.write = text_write,
	.poll = text_poll,
	.open = text_open,
	.release = text_release,
};

} // namespace

NodePtr make_text_file(std::string_view name, Tree tree, umode_t mode, TextOps ops)
{
	auto tn = std::make_shared<TextNode>();
	tn->ops = std::move(ops);
	NodePtr n = make_file(name, tree, mode, &text_fops, tn.get());
	tn->node = n.get();
	n->payload = tn;
	return n;
}

void notify(Node *node)
{
	// The count rises before the wakeup, so a woken poller already sees the change.
	node->event++;
	wake_up_all(&node->poll_wq);
}

} // namespace vesk::fs
