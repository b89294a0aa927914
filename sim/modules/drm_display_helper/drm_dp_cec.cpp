// CEC tunnelled over the AUX channel: the adapter exists while the connected
// sink says it tunnels CEC; its interrupt is read through the sink's
// event-status vector.
#include <drm/display/drm_dp_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <media/cec.h>

namespace {

// The physical address from the HDMI vendor block of the CEA extension.
u16 edid_phys_addr(const struct edid *edid)
{
	// Only the first extension is searched, directly after the 128-byte base block. Byte 126 of
	// the base block counts the extensions, and the extension must carry the CEA-861 tag 0x02.
	if (!edid)
		return CEC_PHYS_ADDR_INVALID;
	auto *raw = reinterpret_cast<const u8 *>(edid);
	if (raw[126] < 1)
		return CEC_PHYS_ADDR_INVALID;
	const u8 *ext = raw + EDID_LENGTH;
	if (ext[0] != 0x02)
		return CEC_PHYS_ADDR_INVALID;
	// Byte 2 of the CEA block is the offset where detailed timings begin, so data blocks are
	// walked from byte 4 up to that offset. Each header keeps the tag in its top three bits and
	// the length in its low five: 0x65 gives tag 3, length 5, and the next header is 6 bytes on.
	u8 dtd = ext[2];
	for (u8 i = 4; i < dtd && i < EDID_LENGTH;) {
		u8 tag = ext[i] >> 5, len = ext[i] & 0x1f;
		// A vendor block with the HDMI identifier in bytes 1 to 3 holds the physical address in
		// bytes 4 and 5, high byte first: 0x10 0x00 gives 0x1000.
		if (tag == 3 && len >= 5 && i + 5 < EDID_LENGTH && ext[i + 1] == 0x03 && ext[i + 2] == 0x0c &&
		    ext[i + 3] == 0x00)
			return (u16)(ext[i + 4] << 8 | ext[i + 5]);
		i = (u8)(i + len + 1);
	}
	return CEC_PHYS_ADDR_INVALID;
}

// Clearing the pointer tells drm_dp_cec_irq and attach that no adapter exists. Callers hold
// cec.lock.
void cec_unregister(struct drm_dp_aux *aux)
{
	kfree(aux->cec.adap);
	aux->cec.adap = nullptr;
}

// Only drm_dp_cec_irq calls this, with cec.lock held and after it found an adapter, so adap is not
// null.
void cec_handle_irq(struct drm_dp_aux *aux)
{
	struct cec_adapter *adap = aux->cec.adap;
	u8 flags;

	if (drm_dp_dpcd_readb(aux, DP_CEC_TUNNELING_IRQ_FLAGS, &flags) != 1)
		return;
	if (flags & DP_CEC_RX_MESSAGE_INFO_VALID) {
		u8 info;
		if (drm_dp_dpcd_readb(aux, DP_CEC_RX_MESSAGE_INFO, &info) == 1) {
			struct cec_msg msg = {};
			// The info field holds the length minus one: a value of 2 gives 3 bytes. A failed or
			// short buffer read drops the message and leaves rx_count unchanged.
			msg.len = (info & DP_CEC_RX_MESSAGE_LEN_MASK) + 1u;
			if (drm_dp_dpcd_read(aux, DP_CEC_RX_MESSAGE_BUFFER, msg.msg, msg.len) == (ssize_t)msg.len) {
				adap->last_rx = msg;
				adap->rx_count++;
			}
		}
	}
	// A sent flag wins over error flags in the same read, so one interrupt counts at most one
	// transmit outcome.
	if (flags & DP_CEC_TX_MESSAGE_SENT)
		adap->tx_done++;
	else if (flags & (DP_CEC_TX_LINE_ERROR | DP_CEC_TX_ADDRESS_NACK_ERROR | DP_CEC_TX_DATA_NACK_ERROR))
		adap->tx_errors++;
	// Writing back exactly the bits read acknowledges them, so a flag raised after the read stays
	// pending.
	drm_dp_dpcd_writeb(aux, DP_CEC_TUNNELING_IRQ_FLAGS, flags);
}

} // namespace

void drm_dp_cec_irq(struct drm_dp_aux *aux)
{
	u8 esi;

	mutex_lock(&aux->cec.lock);
	if (!aux->cec.adap)
		goto unlock;
	if (drm_dp_dpcd_readb(aux, DP_DEVICE_SERVICE_IRQ_VECTOR_ESI1, &esi) != 1 || !(esi & DP_CEC_IRQ))
		goto unlock;
	cec_handle_irq(aux);
	// The CEC bit of the vector is acknowledged only after the tunnelling flags were handled.
	drm_dp_dpcd_writeb(aux, DP_DEVICE_SERVICE_IRQ_VECTOR_ESI1, DP_CEC_IRQ);
unlock:
	mutex_unlock(&aux->cec.lock);
}

void drm_dp_cec_register_connector(struct drm_dp_aux *aux, struct drm_connector *connector)
{
	mutex_lock(&aux->cec.lock);
	aux->cec.connector = connector;
	mutex_unlock(&aux->cec.lock);
}

void drm_dp_cec_unregister_connector(struct drm_dp_aux *aux)
{
	mutex_lock(&aux->cec.lock);
	cec_unregister(aux);
	aux->cec.connector = nullptr;
	mutex_unlock(&aux->cec.lock);
}

void drm_dp_cec_attach(struct drm_dp_aux *aux, u16 source_physical_address)
{
	u8 cap;

	mutex_lock(&aux->cec.lock);
	// Until register_connector has run, attach does nothing.
	if (!aux->cec.connector)
		goto unlock;
	// A failed read or a sink that stops advertising tunnelling removes the adapter.
	if (drm_dp_dpcd_readb(aux, DP_CEC_TUNNELING_CAPABILITY, &cap) != 1 || !(cap & DP_CEC_TUNNELING_CAPABLE)) {
		cec_unregister(aux);
		goto unlock;
	}
	// The adapter is made once per capable sink; later calls only refresh its address. A failed
	// allocation leaves no adapter and returns quietly.
	if (!aux->cec.adap) {
		aux->cec.adap = static_cast<struct cec_adapter *>(kzalloc(sizeof(struct cec_adapter), GFP_KERNEL));
		if (!aux->cec.adap)
			goto unlock;
		strscpy(aux->cec.adap->name, aux->name ? aux->name : "dp", sizeof(aux->cec.adap->name));
		drm_dp_dpcd_writeb(aux, DP_CEC_TUNNELING_CONTROL, DP_CEC_TUNNELING_ENABLE);
	}
	aux->cec.adap->phys_addr = source_physical_address;
unlock:
	mutex_unlock(&aux->cec.lock);
}

void drm_dp_cec_set_edid(struct drm_dp_aux *aux, const struct edid *edid)
{
	// A null EDID, or one without the HDMI block, still attaches the adapter with
	// CEC_PHYS_ADDR_INVALID as its address.
	drm_dp_cec_attach(aux, edid_phys_addr(edid));
}

void drm_dp_cec_unset_edid(struct drm_dp_aux *aux)
{
	// The adapter stays; only attach or unregister_connector remove it.
	mutex_lock(&aux->cec.lock);
	if (aux->cec.adap)
		aux->cec.adap->phys_addr = CEC_PHYS_ADDR_INVALID;
	mutex_unlock(&aux->cec.lock);
}
