// The packet side: the raw-IP network device "rmnet%d", fed by the packet
// rings and pktproc, sending on link 9's uplink ring.
#include <linux/device.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "modemkeeper.h"

#define CP_PS_CH_FIRST 10
#define CP_PS_CH_LAST 17
#define CP_PS_MTU 1500
#define CP_PS_MTU_MIN 68
#define CP_PS_TXQLEN 1000

static unsigned int ps_ul_ch = 10;
module_param(ps_ul_ch, uint, 0644);
MODULE_PARM_DESC(ps_ul_ch, "SIPC channel rmnet0 sends on (10 = PDP cid 1 [guess])");

static struct cp_dev *cp_of_ndev(struct net_device *ndev)
{
	return *(struct cp_dev **)netdev_priv(ndev);
}

// Copies one downlink IP packet out of shared memory into a new skb and passes it to the stack; it
// returns true only when netif_rx was called. The downlink pass calls it for the packet rings, the
// zero-copy ring and pktproc.
bool cp_ps_deliver(struct cp_dev *cp, unsigned int ch, const u8 __iomem *src, u32 len)
{
	struct net_device *ndev = cp->ndev;
	struct sk_buff *skb;

	// Only the low byte is the channel, so a caller's size>>16 of 0x010a counts as channel 10.
	ch &= 0xff;
	// Channels 10 to 17 map to ps_seen[0..7]. A length of 0 or one over 2048 is dropped before any
	// copy.
	if (ch < CP_PS_CH_FIRST || ch > CP_PS_CH_LAST || !len || len > CP_PS_MTU_MAX) {
		dev_err_ratelimited(cp->dev, "PS DL ch %u len %u dropped\n", ch, len);
		return false;
	}
	if (!cp->ps_seen[ch - CP_PS_CH_FIRST]) {
		cp->ps_seen[ch - CP_PS_CH_FIRST] = true;
		dev_info(cp->dev, "PS DL on ch %u\n", ch);
	}
	// Before registration, or while the interface is down, there may be no netdev stats to count
	// on, so the drop goes to cp->rx_dropped.
	if (!ndev || !netif_running(ndev)) {
		cp->rx_dropped++;
		return false;
	}
	skb = netdev_alloc_skb(ndev, len);
	if (!skb) {
		ndev->stats.rx_dropped++;
		return false;
	}
	memcpy_fromio(skb_put(skb, len), src, len);
	// The length is at least 1 here. The first byte's high nibble picks the protocol: 0x45 gives
	// IPv4 and 0x60 gives IPv6; anything else counts as a receive error.
	switch (skb->data[0] >> 4) {
	case 4:
		skb->protocol = cpu_to_be16(ETH_P_IP);
		break;
	case 6:
		skb->protocol = cpu_to_be16(ETH_P_IPV6);
		break;
	default:
		ndev->stats.rx_errors++;
		kfree_skb(skb);
		return false;
	}
	// Raw IP has no link-layer header, so both headers start at the first payload byte.
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	ndev->stats.rx_packets++;
	ndev->stats.rx_bytes += len;
	netif_rx(skb);
	return true;
}

/* After a downlink pass: the modem may have taken uplink slots. */
void cp_ps_wake(struct cp_dev *cp)
{
	if (cp->ndev && netif_queue_stopped(cp->ndev))
		netif_wake_queue(cp->ndev);
}

// Sends each skb as one frame on link 9's uplink ring, under ps_lock so that only one sender
// touches the ring's indexes at a time.
static netdev_tx_t cp_ps_xmit(struct sk_buff *skb, struct net_device *ndev)
{
	struct cp_dev *cp = cp_of_ndev(ndev);
	unsigned long flags;
	u32 len = skb->len;
	int ret;

	// These cases drop the packet and return NETDEV_TX_OK, which tells the stack the skb is
	// consumed: IPC is not up, the packet is over link 9's uplink buffer of 2048 bytes, or it
	// cannot be linearized.
	if (!READ_ONCE(cp->ipc_up) || len > cp_links[CP_ZC_LINK].buf_size[CP_UL] || skb_linearize(skb)) {
		ndev->stats.tx_dropped++;
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	spin_lock_irqsave(&cp->ps_lock, flags);
	// The size word holds the length in its low 16 bits and ps_ul_ch's low byte in bits 16-23. For
	// example, 1400 bytes on channel 10 gives 0x000a0578.
	ret = cp_ul_put(cp, CP_ZC_LINK, skb->data, len, len | (READ_ONCE(ps_ul_ch) & 0xff) << 16);
	// On a full ring the queue stops and NETDEV_TX_BUSY keeps the skb with the stack for a retry.
	// cp_ps_wake restarts the queue after the next downlink pass.
	if (ret == -EAGAIN) {
		txq_trans_cond_update(netdev_get_tx_queue(ndev, 0));
		netif_stop_queue(ndev);
		/* A downlink pass between the check and the stop would not have woken us. */
		if (cp_ul_has_room(cp, CP_ZC_LINK))
			netif_wake_queue(ndev);
		spin_unlock_irqrestore(&cp->ps_lock, flags);
		return NETDEV_TX_BUSY;
	}
	spin_unlock_irqrestore(&cp->ps_lock, flags);
	// Any other error, such as -EIO from a dirty ring or an address outside the window, drops the
	// packet as a transmit error.
	if (ret) {
		ndev->stats.tx_errors++;
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	ndev->stats.tx_packets++;
	ndev->stats.tx_bytes += len;
	dev_consume_skb_any(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops cp_ps_ops = {
	.ndo_start_xmit = cp_ps_xmit,
};

// The device is raw IP, point-to-point, with no ARP, header or address. Its MTU is 1500 and can be
// set from 68 to CP_PS_MTU_MAX, the downlink limit. needs_free_netdev lets unregister_netdev free
// it.
static void cp_ps_setup(struct net_device *ndev)
{
	ndev->netdev_ops = &cp_ps_ops;
	ndev->type = ARPHRD_RAWIP;
	ndev->hard_header_len = 0;
	ndev->addr_len = 0;
	ndev->flags = IFF_POINTOPOINT | IFF_NOARP;
	ndev->mtu = CP_PS_MTU;
	ndev->min_mtu = CP_PS_MTU_MIN;
	ndev->max_mtu = CP_PS_MTU_MAX;
	ndev->tx_queue_len = CP_PS_TXQLEN;
	ndev->needs_free_netdev = true;
}

/* Probe step 9: the probe goes on without it when this fails. */
void cp_ps_register(struct cp_dev *cp)
{
	struct net_device *ndev;

	// The private area holds only the cp_dev pointer. The device has one TX and one RX queue.
	ndev = alloc_netdev_mqs(sizeof(struct cp_dev *), "rmnet%d", NET_NAME_ENUM, cp_ps_setup, 1, 1);
	if (!ndev)
		goto fail;
	*(struct cp_dev **)netdev_priv(ndev) = cp;
	SET_NETDEV_DEV(ndev, cp->dev);
	// On failure cp->ndev stays NULL, so deliver, wake and unregister all skip the device.
	if (register_netdev(ndev)) {
		free_netdev(ndev);
		goto fail;
	}
	cp->ndev = ndev;
	return;
fail:
	dev_warn(cp->dev, "no PS netdev\n");
}

void cp_ps_unregister(struct cp_dev *cp)
{
	struct net_device *ndev = cp->ndev;

	if (!ndev)
		return;
	// The core frees the device on unregister because of needs_free_netdev, so the pointer is
	// cleared and not freed here.
	unregister_netdev(ndev);
	cp->ndev = NULL;
}
