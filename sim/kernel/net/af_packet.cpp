// Packet sockets (AF_PACKET, datagram and raw): bound to an interface and
// a protocol, one packet per send and per receive, the interface ioctls,
// and the system calls that reach them from user space.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netdevice.h>
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/sockios.h>
#include <linux/wait.h>

#include "core/sched.h"
#include "fs/file.h"
#include "fs/user.h"
#include "net_internal.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

// One packet socket.
struct sock {
	int type;
	__be16 num;  // protocol, network order; 0 receives nothing
	// -1 is set by packet_dev_unregister and matches no interface again.
	int ifindex; // bound interface, 0 for all, -1 once it went away
	struct sk_buff_head rcv;
	// Sums of skb truesize: rmem for buffers queued to read, wmem for sent buffers not yet freed.
	// Each is compared with its own budget below.
	unsigned int rmem = 0, wmem = 0;
	unsigned int rcvbuf = 212992, sndbuf = 212992;
	// A positive errno, returned negated once by sock_error and then cleared.
	int err = 0;
	unsigned long drops = 0;
	// One reference for the open file, plus one for each sent buffer still in flight.
	int refs = 1;
	wait_queue_head_t wq;
};

namespace vesk::net {

namespace {

void sock_put(struct sock *sk)
{
	// Only the last reference frees the socket, so a buffer still queued on a device can outlive
	// close.
	if (--sk->refs == 0) {
		skb_queue_purge(&sk->rcv);
		delete sk;
	}
}

// A sent buffer is charged to its socket until it is freed.
void sock_wfree(struct sk_buff *skb)
{
	// The destructor of a sent buffer. It gives back the send budget, wakes writers blocked on it
	// and drops the reference packet_sendmsg took.
	struct sock *sk = skb->sk;
	sk->wmem -= skb->truesize;
	skb->sk = nullptr;
	skb->destructor = nullptr;
	wake_up_interruptible_all(&sk->wq);
	sock_put(sk);
}

bool wants(const struct sock *sk, const struct sk_buff *skb)
{
	// Bound to another interface, or to one that went away, means no match. ifindex 0 takes every
	// interface.
	if (sk->ifindex < 0 || (sk->ifindex && sk->ifindex != skb->dev->ifindex))
		return false;
	// ETH_P_ALL takes every protocol and 0 takes none. Otherwise the protocol must match exactly,
	// both in network order.
	return sk->num == cpu_to_be16(ETH_P_ALL) || (sk->num && sk->num == skb->protocol);
}

int sock_error(struct sock *sk)
{
	int err = sk->err;
	sk->err = 0;
	return -err;
}

struct sock *sock_of(struct file *f)
{
	return static_cast<struct sock *>(f->private_data);
}

// Resolves the interface a datagram goes out on; the caller puts it.
struct net_device *out_dev(struct sock *sk, const struct sockaddr_ll *sll, __be16 *proto)
{
	// An address overrides both the bound interface and the protocol. With no usable ifindex the
	// caller gets null and the send fails with -ENXIO. On success the device comes back held.
	int ifindex = sk->ifindex;
	*proto = sk->num;
	if (sll) {
		ifindex = sll->sll_ifindex;
		*proto = sll->sll_protocol;
	}
	if (ifindex <= 0)
		return nullptr;
	return dev_get_by_index(ifindex);
}

ssize_t packet_sendmsg(struct sock *sk, const void *buf, size_t len, bool nonblock,
		       const struct sockaddr_ll *sll)
{
	// The RTNL is held only for the lookup. The held reference keeps the device until dev_put at
	// out.
	__be16 proto;
	rtnl_lock();
	struct net_device *dev = out_dev(sk, sll, &proto);
	rtnl_unlock();
	if (!dev)
		return -ENXIO;
	ssize_t ret;
	if (!(dev->flags & IFF_UP)) {
		ret = -ENETDOWN;
		goto out;
	}
	// The frame includes the link header: with mtu 1500 and a 14-byte header, 1514 bytes pass and
	// 1515 give -EMSGSIZE.
	if (len > dev->mtu + dev->hard_header_len) {
		ret = -EMSGSIZE;
		goto out;
	}
	for (;;) {
		if (sk->err) {
			ret = sock_error(sk);
			goto out;
		}
		// Space is checked before the buffer is charged, so one send may take wmem past sndbuf.
		if (sk->wmem < sk->sndbuf)
			break;
		if (nonblock) {
			ret = -EAGAIN;
			goto out;
		}
		// Woken by sock_wfree or by an error. A signal returns its nonzero result.
		ret = wait_event_interruptible(sk->wq, sk->wmem < sk->sndbuf || sk->err);
		if (ret)
			goto out;
	}
	{
		struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);
		if (!skb) {
			ret = -ENOBUFS;
			goto out;
		}
		skb_put_data(skb, buf, (unsigned int)len);
		skb_reset_mac_header(skb);
		skb_reset_network_header(skb);
		skb->protocol = proto;
		skb->dev = dev;
		skb->sk = sk;
		skb->destructor = sock_wfree;
		// The buffer holds a reference that sock_wfree drops, whichever path frees it.
		sk->refs++;
		sk->wmem += skb->truesize;
		int rc = dev_queue_xmit(skb);
		// Only a full qdisc becomes -ENOBUFS. Any other result reports the whole length as sent.
		ret = rc == NET_XMIT_DROP ? -ENOBUFS : (ssize_t)len;
	}
out:
	dev_put(dev);
	return ret;
}

ssize_t packet_recvmsg(struct sock *sk, void *buf, size_t len, int flags, bool nonblock,
		       struct sockaddr_ll *sll)
{
	struct sk_buff *skb;
	for (;;) {
		skb = skb_dequeue(&sk->rcv);
		if (skb)
			break;
		if (sk->err)
			return sock_error(sk);
		if (nonblock || (flags & MSG_DONTWAIT))
			return -EAGAIN;
		int ret = wait_event_interruptible(sk->wq, !skb_queue_empty(&sk->rcv) || sk->err);
		if (ret)
			return ret;
	}
	unsigned long irqflags;
	// The receive charge is changed under the queue lock, because packet_deliver checks and adds
	// to it under the same lock.
	spin_lock_irqsave(&sk->rcv.lock, irqflags);
	sk->rmem -= skb->truesize;
	spin_unlock_irqrestore(&sk->rcv.lock, irqflags);
	// A longer packet is cut to len and the rest is lost. MSG_TRUNC still returns its full length.
	size_t n = std::min<size_t>(len, skb->len);
	memcpy(buf, skb->data, n);
	if (sll) {
		*sll = {};
		sll->sll_family = AF_PACKET;
		sll->sll_protocol = skb->protocol;
		sll->sll_ifindex = skb->dev ? skb->dev->ifindex : 0;
		sll->sll_hatype = skb->dev ? skb->dev->type : 0;
		sll->sll_pkttype = skb->pkt_type;
	}
	ssize_t ret = (flags & MSG_TRUNC) ? (ssize_t)skb->len : (ssize_t)n;
	consume_skb(skb);
	return ret;
}

ssize_t packet_read(struct file *f, char __user *buf, size_t count, loff_t *)
{
	return packet_recvmsg(sock_of(f), buf, count, 0, f->f_flags & O_NONBLOCK, nullptr);
}

ssize_t packet_write(struct file *f, const char __user *buf, size_t count, loff_t *)
{
	return packet_sendmsg(sock_of(f), buf, count, f->f_flags & O_NONBLOCK, nullptr);
}

__poll_t packet_poll(struct file *f, poll_table *pt)
{
	struct sock *sk = sock_of(f);
	poll_wait(f, &sk->wq, pt);
	__poll_t mask = 0;
	if (!skb_queue_empty(&sk->rcv))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (sk->err)
		mask |= EPOLLERR;
	// Writable while less than half of the send budget is in flight.
	if (sk->wmem * 2 < sk->sndbuf)
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	return mask;
}

long packet_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	return dev_ioctl(cmd, reinterpret_cast<void *>(arg));
}

int packet_release(struct inode *, struct file *f)
{
	struct sock *sk = sock_of(f);
	auto &v = net_area().sockets;
	// Leaving the list stops new deliveries. In-flight sent buffers keep the socket alive through
	// their references.
	v.erase(std::remove(v.begin(), v.end(), sk), v.end());
	sock_put(sk);
	return 0;
}

const struct file_operations packet_fops = {
	.read = packet_read,
	.write = packet_write,
	.poll = packet_poll,
	.unlocked_ioctl = packet_ioctl,
	.release = packet_release,
};

struct sock *sock_of_fd(fs::OpenFile *of, int *err)
{
	if (!of) {
		*err = -EBADF;
		return nullptr;
	}
	// A packet socket is recognized by its file operations, so any other open file gives
	// -ENOTSOCK.
	if (of->file.f_op != &packet_fops) {
		*err = -ENOTSOCK;
		return nullptr;
	}
	return sock_of(&of->file);
}

} // namespace

void packet_deliver(struct sk_buff *skb)
{
	for (struct sock *sk : net_area().sockets) {
		if (!wants(sk, skb))
			continue;
		// Each matching socket gets its own copy, allocated atomically. A failed allocation only
		// counts a drop.
		struct sk_buff *copy = alloc_skb(skb->len, GFP_ATOMIC);
		if (!copy) {
			sk->drops++;
			continue;
		}
		skb_put_data(copy, skb->data, skb->len);
		copy->dev = skb->dev;
		copy->protocol = skb->protocol;
		copy->pkt_type = skb->pkt_type;
		unsigned long irqflags;
		spin_lock_irqsave(&sk->rcv.lock, irqflags);
		// The copy's truesize must fit the remaining receive budget, or the packet is dropped for
		// this socket alone.
		bool room = sk->rmem + copy->truesize <= sk->rcvbuf;
		if (room) {
			sk->rmem += copy->truesize;
			__skb_queue_tail(&sk->rcv, copy);
		}
		spin_unlock_irqrestore(&sk->rcv.lock, irqflags);
		if (!room) {
			sk->drops++;
			kfree_skb(copy);
			continue;
		}
		wake_up_interruptible_all(&sk->wq);
	}
}

void packet_dev_unregister(struct net_device *dev)
{
	// Only sockets bound to this interface are affected. Their next blocked or later call returns
	// -ENETDOWN once.
	for (struct sock *sk : net_area().sockets) {
		if (sk->ifindex != dev->ifindex)
			continue;
		sk->ifindex = -1;
		sk->err = ENETDOWN;
		wake_up_interruptible_all(&sk->wq);
	}
}

long dev_ioctl(unsigned int cmd, void *arg)
{
	auto *ifr = static_cast<struct ifreq *>(arg);
	char name[IFNAMSIZ];
	long ret = 0;

	// Unsupported commands are refused before arg is read.
	switch (cmd) {
	case SIOCGIFINDEX:
	case SIOCGIFFLAGS:
	case SIOCSIFFLAGS:
	case SIOCGIFMTU:
	case SIOCSIFMTU:
		break;
	default:
		return -ENOIOCTLCMD;
	}
	// The name is copied and terminated, so an unterminated ifr_name cannot run past IFNAMSIZ.
	memcpy(name, ifr->ifr_name, IFNAMSIZ);
	name[IFNAMSIZ - 1] = 0;
	rtnl_lock();
	struct net_device *dev = dev_get_by_name(name);
	if (!dev) {
		rtnl_unlock();
		return -ENODEV;
	}
	switch (cmd) {
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		break;
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		break;
	case SIOCSIFFLAGS:
		ret = dev_change_flags(dev, (unsigned short)ifr->ifr_flags, nullptr);
		break;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)dev->mtu;
		break;
	case SIOCSIFMTU:
		ret = dev_set_mtu(dev, ifr->ifr_mtu);
		break;
	}
	dev_put(dev);
	rtnl_unlock();
	return ret;
}

} // namespace vesk::net

namespace vesk {

using namespace net;

int User::socket(int domain, int type, int protocol)
{
	// SOCK_NONBLOCK and SOCK_CLOEXEC ride in type and are split off before it is checked.
	int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
	type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (domain != AF_PACKET)
		return -EAFNOSUPPORT;
	if (type != SOCK_DGRAM && type != SOCK_RAW)
		return -ESOCKTNOSUPPORT;
	// The protocol is stored as given, so callers pass it already in network order, for example
	// htons(ETH_P_ALL).
	if (protocol < 0 || protocol > 0xffff)
		return -EINVAL;
	auto *sk = new struct sock;
	sk->type = type;
	sk->num = (__be16)protocol;
	sk->ifindex = 0;
	skb_queue_head_init(&sk->rcv);
	init_waitqueue_head(&sk->wq);
	net_area().sockets.push_back(sk);
	fs::OpenFile *of = fs::anon_file("[packet]", &packet_fops, sk, O_RDWR | ((flags & SOCK_NONBLOCK) ? O_NONBLOCK : 0));
	return install(of);
}

int User::bind(int fd, const void *addr, unsigned int addrlen)
{
	int err = 0;
	struct sock *sk = sock_of_fd(get(fd), &err);
	if (!sk)
		return err;
	struct sockaddr_ll sll;
	if (!addr || addrlen < sizeof(sll))
		return -EINVAL;
	memcpy(&sll, addr, sizeof(sll));
	if (sll.sll_family != AF_PACKET)
		return -EINVAL;
	rtnl_lock();
	// ifindex 0 binds to every interface. Any other index must name a registered device now.
	if (sll.sll_ifindex) {
		struct net_device *dev = dev_get_by_index(sll.sll_ifindex);
		if (!dev) {
			rtnl_unlock();
			return -ENODEV;
		}
		dev_put(dev);
	}
	sk->ifindex = sll.sll_ifindex;
	// A zero protocol keeps the one given to socket or to an earlier bind.
	if (sll.sll_protocol)
		sk->num = sll.sll_protocol;
	rtnl_unlock();
	return 0;
}

ssize_t User::sendto(int fd, const void *buf, size_t len, int flags, const void *addr, unsigned int addrlen)
{
	int err = 0;
	fs::OpenFile *of = get(fd);
	struct sock *sk = sock_of_fd(of, &err);
	if (!sk)
		return err;
	struct sockaddr_ll sll;
	if (addr) {
		// The address must reach sll_addr. A shorter copy leaves the remaining fields zero.
		if (addrlen < offsetof(struct sockaddr_ll, sll_addr))
			return -EINVAL;
		memset(&sll, 0, sizeof(sll));
		memcpy(&sll, addr, std::min<size_t>(addrlen, sizeof(sll)));
		if (sll.sll_family != AF_PACKET)
			return -EINVAL;
	}
	bool nonblock = (of->file.f_flags & O_NONBLOCK) || (flags & MSG_DONTWAIT);
	Bound bound(*this, "sendto", of);
	return finish(packet_sendmsg(sk, buf, len, nonblock, addr ? &sll : nullptr));
}

ssize_t User::recvfrom(int fd, void *buf, size_t len, int flags, void *addr, unsigned int *addrlen)
{
	int err = 0;
	fs::OpenFile *of = get(fd);
	struct sock *sk = sock_of_fd(of, &err);
	if (!sk)
		return err;
	struct sockaddr_ll sll;
	Bound bound(*this, "recvfrom", of);
	ssize_t ret = packet_recvmsg(sk, buf, len, flags, of->file.f_flags & O_NONBLOCK, &sll);
	// The address is cut to the caller's length, and *addrlen is set to the full size, as recvfrom
	// reports.
	if (ret >= 0 && addr && addrlen) {
		memcpy(addr, &sll, std::min<size_t>(*addrlen, sizeof(sll)));
		*addrlen = sizeof(sll);
	}
	return finish(ret);
}

} // namespace vesk
