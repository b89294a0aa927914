// Bytes from the hub, as SSI reads hand them to motionhub's receive path:
// deframing, RPC items, the SSP receiver, the data-message parser and the
// heading, with a read and a write waiting for the hub. The receiver never
// overruns its buffers and its counts stay inside them. The first input byte
// cuts the rest into chunks, as reads split the stream.
#include <linux/completion.h>
#include <linux/list.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/wait.h>

#include "core/kernel.h"
#include "motionhub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A bus on which the hub has nothing to say: the time syncs and data records
// the receive path sends go nowhere.
int quiet_transfer(struct spi_controller *ctlr, struct spi_device *, struct spi_transfer *t)
{
	if (t->rx_buf)
		std::memset(t->rx_buf, 0, t->len);
	return 0;
}

struct shub *sh;

[[noreturn]] void broken(const char *what)
{
	std::fprintf(stderr, "receiver broken: %s\n", what);
	std::abort();
}

void setup()
{
	static vesk::Kernel kernel;
	struct platform_device *pdev = platform_device_register_simple("fuzz-spi", -1, nullptr, 0);
	struct spi_controller *ctlr = spi_alloc_host(&pdev->dev, 0);
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_MODE_3;
	ctlr->transfer_one = quiet_transfer;
	if (spi_register_controller(ctlr))
		broken("no controller");
	struct spi_board_info info = {};
	std::strcpy(info.modalias, "motionhub");
	info.mode = SPI_MODE_3;
	sh = (struct shub *)kzalloc(sizeof(*sh), GFP_KERNEL);
	sh->spi = spi_new_device(ctlr, &info);
	if (!sh->spi)
		broken("no device");
	mutex_init(&sh->io_lock);
	INIT_LIST_HEAD(&sh->pending);
	init_waitqueue_head(&sh->kick);
	u8 **bufs[] = {&sh->spi_tx, &sh->spi_rx, &sh->frame_buf, &sh->rpc_buf, &sh->ssp_buf,
		       &sh->patch_buf, &sh->rx_backlog, &sh->rx_work, &sh->ssp_rx};
	const size_t sizes[] = {SHUB_SPI_BUF, SHUB_SPI_BUF, SHUB_FRAME_BUF, SHUB_ITEM_BUF, SHUB_ITEM_BUF,
				SHUB_ITEM_BUF, SHUB_RX_BUF, SHUB_RX_BUF, SHUB_SSP_BUF};
	for (size_t i = 0; i < ARRAY_SIZE(bufs); i++)
		*bufs[i] = (u8 *)kzalloc(sizes[i], GFP_KERNEL);
	const u8 types[] = {0, 9, 7, 4};
	for (int i = 0; i < SHUB_NR_SENSORS; i++) {
		sh->sensors[i].shub = sh;
		sh->sensors[i].type = types[i];
		init_waitqueue_head(&sh->sensors[i].wq);
	}
	// Compass samples then compute the heading from whatever came.
	sh->compass_streaming = true;
	tl_crc_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!sh)
		setup();
	if (!size)
		return 0;
	mutex_lock(&sh->io_lock);
	shub_tl_reset(sh);
	ssp_rx_reset(sh);
	ssp_fail_pending(sh);
	sh->rx_backlog_len = 0;
	// A read of 28 bytes and a write of 10 waiting, as the boot's commands do.
	u8 answer[28];
	struct ssp_pending rd = {}, wr = {};
	static const u8 wdata[10] = {9, 200};
	for (struct ssp_pending *p : {&rd, &wr}) {
		INIT_LIST_HEAD(&p->list);
		init_completion(&p->done);
		list_add_tail(&p->list, &sh->pending);
	}
	rd.length = sizeof(answer);
	rd.answer = answer;
	wr.options = 1;
	wr.length = sizeof(wdata);
	wr.data = wdata;

	size_t chunk = 1 + data[0];
	for (size_t pos = 1; pos < size; pos += chunk) {
		shub_rx_bytes(sh, data + pos, std::min(chunk, size - pos));
		if (sh->ssp_expected > SHUB_SSP_BUF || sh->ssp_collected > sh->ssp_expected)
			broken("SSP counts outside the buffer");
		if (sh->rx_frame_len > TL_MAX_PAYLOAD)
			broken("frame longer than its buffer");
	}
	// The commands leave the list before their records leave this stack.
	ssp_rx_reset(sh);
	ssp_fail_pending(sh);
	mutex_unlock(&sh->io_lock);
	return 0;
}
