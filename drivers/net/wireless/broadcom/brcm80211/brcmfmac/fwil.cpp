// Commands and iovars to the firmware: an iovar is its name, a NUL and its
// bytes, carried by the get-variable or set-variable command.
#include <asm/byteorder.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "bus.h"
#include "core.h"
#include "debug.h"
#include "fwil.h"
#include "proto.h"

// Every caller holds proto_block, so only one control exchange runs at a time. A transport failure
// comes back as the protocol's own code; a negative firmware status becomes -EBADE.
static s32 brcmf_fil_cmd_data(struct brcmf_if *ifp, u32 cmd, void *data, u32 len, bool set)
{
	struct brcmf_pub *drvr = ifp->drvr;
	int fwerr = 0;
	s32 err;

	// A down bus fails every command with -EIO before any message is built; brcmf_pcie_pm_enter_D3
	// relies on this during its handshake.
	if (drvr->bus_if->state != BRCMF_BUS_UP) {
		brcmf_err("bus is down. we have nothing to do.\n");
		return -EIO;
	}
	// The request is copied into the protocol's single DMA buffer of BRCMF_DCMD_MAXLEN bytes, so
	// len may not exceed it.
	if (len > BRCMF_DCMD_MAXLEN)
		return -EINVAL;
	// Only plain commands are traced here; the set-variable path logs its own name after the
	// exchange.
	if (cmd != BRCMF_C_GET_VAR && cmd != BRCMF_C_SET_VAR)
		brcmf_dbg(FIL, "ifidx=%d, cmd=%u, len=%u\n", ifp->ifidx, cmd, len);
	if (set)
		err = brcmf_proto_set_dcmd(drvr, ifp->ifidx, cmd, data, len, &fwerr);
	else
		err = brcmf_proto_query_dcmd(drvr, ifp->ifidx, cmd, data, len, &fwerr);
	if (err) {
		brcmf_dbg(FIL, "Failed: error=%d\n", err);
	} else if (fwerr < 0) {
		brcmf_dbg(FIL, "Firmware error: %d\n", fwerr);
		err = -EBADE;
	}
	return err;
}

s32 brcmf_fil_cmd_data_set(struct brcmf_if *ifp, u32 cmd, void *data, u32 len)
{
	s32 err;

	mutex_lock(&ifp->drvr->proto_block);
	err = brcmf_fil_cmd_data(ifp, cmd, data, len, true);
	mutex_unlock(&ifp->drvr->proto_block);
	return err;
}

s32 brcmf_fil_cmd_data_get(struct brcmf_if *ifp, u32 cmd, void *data, u32 len)
{
	s32 err;

	mutex_lock(&ifp->drvr->proto_block);
	err = brcmf_fil_cmd_data(ifp, cmd, data, len, false);
	mutex_unlock(&ifp->drvr->proto_block);
	return err;
}

s32 brcmf_fil_cmd_int_set(struct brcmf_if *ifp, u32 cmd, u32 data)
{
	// Integers travel to the firmware as 4 little-endian bytes.
	__le32 data_le = cpu_to_le32(data);

	return brcmf_fil_cmd_data_set(ifp, cmd, &data_le, sizeof(data_le));
}

s32 brcmf_fil_cmd_int_get(struct brcmf_if *ifp, u32 cmd, u32 *data)
{
	// *data is sent as input as well as receiving the answer, so callers must initialise it.
	__le32 data_le = cpu_to_le32(*data);
	s32 err = brcmf_fil_cmd_data_get(ifp, cmd, &data_le, sizeof(data_le));

	if (!err)
		*data = le32_to_cpu(data_le);
	return err;
}

/* name, NUL, data: the buffer the variable commands carry */
static u32 brcmf_create_iovar(const char *name, const void *data, u32 datalen, char *buf, u32 buflen)
{
	// Example: the name "cap" gives len 4, three characters plus the NUL; with 255 data bytes the
	// buffer holds 259. Zero signals overflow, since any real result is at least 1.
	u32 len = (u32)strlen(name) + 1;

	if (len + datalen > buflen)
		return 0;
	memcpy(buf, name, len);
	// A null data pointer or a zero length gives a bare name.
	if (data && datalen)
		memcpy(&buf[len], data, datalen);
	return len + datalen;
}

s32 brcmf_fil_iovar_data_set(struct brcmf_if *ifp, const char *name, const void *data, u32 len)
{
	struct brcmf_pub *drvr = ifp->drvr;
	s32 err;
	u32 buflen;

	mutex_lock(&drvr->proto_block);
	buflen = brcmf_create_iovar(name, data, len, drvr->proto_buf, sizeof(drvr->proto_buf));
	// The whole build and exchange run under proto_block, because every iovar call shares
	// proto_buf.
	if (buflen)
		err = brcmf_fil_cmd_data(ifp, BRCMF_C_SET_VAR, drvr->proto_buf, buflen, true);
	else
		err = -EPERM;
	mutex_unlock(&drvr->proto_block);
	brcmf_dbg(FIL, "ifidx=%d, name=%s, len=%u, err=%d\n", ifp->ifidx, name, len, err);
	return err;
}

s32 brcmf_fil_iovar_data_get(struct brcmf_if *ifp, const char *name, void *data, u32 len)
{
	struct brcmf_pub *drvr = ifp->drvr;
	s32 err;
	u32 buflen;

	mutex_lock(&drvr->proto_block);
	buflen = brcmf_create_iovar(name, data, len, drvr->proto_buf, sizeof(drvr->proto_buf));
	if (buflen) {
		// The exchange uses the larger of the built size and len, because the reply may be longer
		// than the request. Only len bytes are then copied out, from the start of proto_buf, where
		// the reply overwrote the name. For example, "cap" with len 255 sends 259 bytes and copies
		// 255 back.
		err = brcmf_fil_cmd_data(ifp, BRCMF_C_GET_VAR, drvr->proto_buf, buflen > len ? buflen : len, false);
		if (!err)
			memcpy(data, drvr->proto_buf, len);
	} else {
		err = -EPERM;
	}
	mutex_unlock(&drvr->proto_block);
	return err;
}

s32 brcmf_fil_iovar_int_set(struct brcmf_if *ifp, const char *name, u32 data)
{
	__le32 data_le = cpu_to_le32(data);

	return brcmf_fil_iovar_data_set(ifp, name, &data_le, sizeof(data_le));
}

s32 brcmf_fil_iovar_int_get(struct brcmf_if *ifp, const char *name, u32 *data)
{
	// As in brcmf_fil_cmd_int_get, the initial *data goes out after the name.
	__le32 data_le = cpu_to_le32(*data);
	s32 err = brcmf_fil_iovar_data_get(ifp, name, &data_le, sizeof(data_le));

	if (!err)
		*data = le32_to_cpu(data_le);
	return err;
}
