// The kernel image's driver for the ARM PL330 DMA controller, cyclic slave
// transfers only. Each DMA channel is one peripheral request line; a running
// transfer owns one of the controller's channel threads and the event of the
// same number. Every period has its own microcode: load the period from
// memory in bursts paced by the peripheral's request, signal the event, end.
// The event's interrupt starts the next period's program through the debug
// instruction registers and hands the period to the client's callback in a
// bottom half.
#include <linux/amba/bus.h>
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/dmaengine.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_dma.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include "core/boot_hooks.h"

namespace vesk::platform {

namespace {

// Registers.
constexpr u32 PL330_INTEN = 0x020;
constexpr u32 PL330_INTMIS = 0x028;
constexpr u32 PL330_INTCLR = 0x02c;
constexpr u32 PL330_FSRC = 0x034;
constexpr u32 PL330_FTR0 = 0x040;
constexpr u32 PL330_CSR0 = 0x100;
constexpr u32 PL330_SA0 = 0x400;
constexpr u32 PL330_DA0 = 0x404;
constexpr u32 PL330_DBGSTATUS = 0xd00;
constexpr u32 PL330_DBGCMD = 0xd04;
constexpr u32 PL330_DBGINST0 = 0xd08;
constexpr u32 PL330_DBGINST1 = 0xd0c;
constexpr u32 PL330_CR0 = 0xe00;

// The low four bits of a thread's channel status register give its state; the interrupt handler
// polls them for zero, the stopped state, before it starts the next period.
constexpr u32 CS_STATUS_MASK = 0xf;
constexpr u32 CS_STOPPED = 0;

// Per-thread registers sit at fixed strides: status every 8 bytes, source and destination address
// every 0x20, fault type every 4. Thread 2's source address, for example, is 0x400 + 0x40 = 0x440.
u32 csr(unsigned int t) { return PL330_CSR0 + 8 * t; }
u32 sa(unsigned int t) { return PL330_SA0 + 0x20 * t; }
u32 da(unsigned int t) { return PL330_DA0 + 0x20 * t; }
u32 ftr(unsigned int t) { return PL330_FTR0 + 4 * t; }

// Instructions.
constexpr u8 DMAEND = 0x00;
constexpr u8 DMAKILL = 0x01;
constexpr u8 DMAGO = 0xa0;
constexpr u8 DMALD = 0x04;
constexpr u8 DMAST = 0x08;
constexpr u8 DMALP = 0x20;
constexpr u8 DMALPEND = 0x38;
constexpr u8 DMAMOV = 0xbc;
constexpr u8 DMAFLUSHP = 0x35;
constexpr u8 DMASEV = 0x34;
constexpr u8 DMAWFP_B = 0x32;
constexpr u8 DMASTP_B = 0x2b;
constexpr u8 DMALDP_B = 0x27;
// Register selectors for the byte that follows DMAMOV.
constexpr u8 MOV_SAR = 0, MOV_CCR = 1, MOV_DAR = 2;

// Channel control: increment, size (log2 bytes) and burst length of each side.
constexpr u32 CC_SRCINC = 1 << 0;
constexpr u32 CC_DSTINC = 1 << 14;
// Converts a width in bytes to its log2 by counting trailing zeros, so 4 gives 2; only powers of
// two come out right, which pl330_prep_dma_cyclic checks before any program is built.
u32 cc_size(unsigned int bytes) { return (u32)__builtin_ctz(bytes); }

// The longest program build_period can emit is 45 bytes: three 6-byte moves, a 2-byte flush, a
// 13-byte nested loop and a 9-byte plain loop, a 2-byte event signal and a 1-byte end.
constexpr size_t PROG_MAX = 48; // one period's program, with room to spare
// With PROG_MAX bytes a slot, each channel's program buffer takes 256 × 48 = 12288 bytes.
constexpr unsigned int PERIODS_MAX = 256;

struct pl330_dmac;

// One cyclic transfer: len bytes at buf, cut into periods pieces of period_len bytes, each run by
// its own program slot.
struct pl330_desc {
	struct dma_async_tx_descriptor txd;
	dma_addr_t buf;
	size_t len;
	size_t period_len;
	unsigned int periods;
	enum dma_transfer_direction dir;
	size_t sev_operand; // where each period's program names its event
};

// Driver state of one request line; thread, next_period, done and generation are changed under the
// controller's lock.
struct dma_pl330_chan {
	struct dma_chan chan;
	struct pl330_dmac *pl330;
	struct dma_slave_config cfg;
	u8 *prog;                  // PROG_MAX bytes per period
	// Bus address of prog; DMAGO is given this plus PROG_MAX times the period to run.
	dma_addr_t prog_dma;
	struct pl330_desc *desc;   // prepared, submitted or running
	bool submitted;
	int thread;                // channel thread while running, else -1
	unsigned int next_period;  // the period the thread runs
	unsigned int done;         // periods finished, not yet reported
	unsigned int generation;   // bumped at terminate: stale reports are dropped
};

// One per controller; its lock covers threads_busy and the per-channel run state, and its single
// bottom half reports the periods of every channel.
struct pl330_dmac {
	struct amba_device *adev;
	void __iomem *base;
	struct dma_device ddma;
	// One entry per peripheral request line, num_peri of them.
	struct dma_pl330_chan *peripherals;
	unsigned int num_peri;
	unsigned int num_chan;
	unsigned int num_events;
	// Bit t is set while channel thread t, and with it event t, belongs to a running transfer.
	unsigned long threads_busy;
	spinlock_t lock;
	struct work_struct bh;
};

struct dma_pl330_chan *to_pch(struct dma_chan *chan)
{
	return container_of(chan, struct dma_pl330_chan, chan);
}

u32 rd(struct pl330_dmac *pl, u32 off)
{
	return readl((u8 __iomem *)pl->base + off);
}

void wr(struct pl330_dmac *pl, u32 off, u32 val)
{
	writel(val, (u8 __iomem *)pl->base + off);
}

// Runs one instruction (up to 6 bytes) on the manager or a channel thread.
void exec_debug(struct pl330_dmac *pl, const u8 *insn, bool channel, unsigned int thread)
{
	// Waits up to about 100 µs for bit 0 of the debug status, the busy flag, to clear, then issues
	// the instruction whether or not it did.
	for (int i = 0; i < 100 && (rd(pl, PL330_DBGSTATUS) & 1); i++)
		udelay(1);
	// The first two instruction bytes go in the upper half; bit 0 set selects a channel thread,
	// whose number sits from bit 8, and bit 0 clear selects the manager.
	wr(pl, PL330_DBGINST0,
	   (u32)insn[1] << 24 | (u32)insn[0] << 16 | (channel ? thread << 8 | 1 : 0));
	// The remaining four bytes, least significant first.
	wr(pl, PL330_DBGINST1, (u32)insn[2] | (u32)insn[3] << 8 | (u32)insn[4] << 16 | (u32)insn[5] << 24);
	// Writing zero to the command register runs the loaded instruction.
	wr(pl, PL330_DBGCMD, 0);
}

void go(struct pl330_dmac *pl, unsigned int thread, dma_addr_t pc)
{
	// DMAGO runs on the manager and names the thread and its start address; the address is cut to
	// 32 bits, least significant byte first.
	const u8 insn[6] = {DMAGO, (u8)thread, (u8)pc, (u8)(pc >> 8), (u8)(pc >> 16), (u8)(pc >> 24)};
	exec_debug(pl, insn, false, 0);
}

void kill(struct pl330_dmac *pl, unsigned int thread)
{
	// DMAKILL runs on the thread itself, so the thread's number goes in the debug register, not in
	// the instruction.
	const u8 insn[6] = {DMAKILL, 0, 0, 0, 0, 0};
	exec_debug(pl, insn, true, thread);
}

// Appends instruction bytes at p and counts them in n; the slot p points to must be large enough
// for the whole program, as PROG_MAX slots are for build_period.
struct Emit {
	u8 *p;
	size_t n = 0;
	void b(u8 v) { p[n++] = v; }
	// Six bytes: the opcode, the register selector, then the value least significant byte first.
	void mov(u8 rd, u32 v)
	{
		b(DMAMOV);
		b(rd);
		for (int i = 0; i < 4; i++)
			b((u8)(v >> (8 * i)));
	}
	// The loop end jumps back by its distance from the loop's first instruction.
	void lpend(u8 lc, size_t start)
	{
		// at is the offset of the DMALPEND itself, so a loop body starting at 20 with its DMALPEND
		// at 25 gives a jump back of 5; lc << 2 picks loop counter 0 or 1.
		const size_t at = n;
		b((u8)(DMALPEND | lc << 2));
		b((u8)(at - start));
	}
	// count bursts, each waiting for the peripheral's request.
	void bursts(unsigned int count, u8 periph, bool to_dev)
	{
		// One loop counter runs at most 256 times, because its byte holds count minus one, so
		// larger counts nest: 600 bursts become 2 outer runs of 256 on counter 1, then 88 on
		// counter 0.
		const unsigned int outer = count / 256, rest = count % 256;
		if (outer) {
			// Bit 1 selects loop counter 1 for the outer loop, which leaves counter 0 to the inner
			// one.
			b(DMALP | 1 << 1);
			b((u8)(outer - 1));
			const size_t start = n;
			burst_loop(256, periph, to_dev);
			lpend(1, start);
		}
		if (rest)
			burst_loop(rest, periph, to_dev);
	}
	void burst_loop(unsigned int count, u8 periph, bool to_dev)
	{
		b(DMALP);
		// count must be 1 to 256, since the stored byte is count minus one.
		b((u8)(count - 1));
		const size_t start = n;
		// Each burst first waits for the peripheral's request; the peripheral number goes in bits
		// 3 and up of the operand.
		b(DMAWFP_B);
		b((u8)(periph << 3));
		// Toward the device the memory load is plain and the store is paced by the peripheral;
		// from the device the load is paced and the store is plain.
		if (to_dev) {
			b(DMALD);
			b(DMASTP_B);
			b((u8)(periph << 3));
		} else {
			b(DMALDP_B);
			b((u8)(periph << 3));
			b(DMAST);
		}
		lpend(0, start);
	}
};

// The program of one period, at prog + PROG_MAX * period.
size_t build_period(struct dma_pl330_chan *pch, struct pl330_desc *desc, unsigned int period)
{
	const bool to_dev = desc->dir == DMA_MEM_TO_DEV;
	// Width and burst come from the device side of the slave configuration, and the same values
	// are used for both sides of the transfer.
	const unsigned int width = to_dev ? pch->cfg.dst_addr_width : pch->cfg.src_addr_width;
	const unsigned int burst = to_dev ? pch->cfg.dst_maxburst : pch->cfg.src_maxburst;
	const u32 bsize = cc_size(width);
	const u32 blen = burst - 1;
	// For width 4 and burst 8, bsize is 2 and blen is 7, so the source and destination fields both
	// carry size 2 and burst length 7.
	u32 cc = bsize << 1 | blen << 4 | bsize << 15 | blen << 18;
	// Only the memory side advances; the peripheral's FIFO address stays fixed.
	cc |= to_dev ? CC_SRCINC : CC_DSTINC;
	// Period 3 of a transfer with 4096-byte periods starts at buf + 12288.
	const dma_addr_t mem = desc->buf + (dma_addr_t)period * desc->period_len;
	const u32 fifo = (u32)(to_dev ? pch->cfg.dst_addr : pch->cfg.src_addr);
	Emit e{pch->prog + PROG_MAX * period};
	e.mov(MOV_CCR, cc);
	e.mov(MOV_SAR, to_dev ? (u32)mem : fifo);
	e.mov(MOV_DAR, to_dev ? fifo : (u32)mem);
	// Flushes the peripheral's request state before the first wait; the channel id serves as the
	// peripheral number here and in every burst.
	e.b(DMAFLUSHP);
	e.b((u8)(pch->chan.chan_id << 3));
	// The period's bytes divided by the bytes of one burst: 4096 / (4 × 8) gives 128 bursts.
	e.bursts((unsigned int)(desc->period_len / (width * burst)), (u8)pch->chan.chan_id, to_dev);
	e.b(DMASEV);
	// Every period has the same layout, so this offset is the same in every slot, and set_event
	// patches it in all of them.
	desc->sev_operand = e.n;
	// The event operand stays zero until set_event fills in the thread's event.
	e.b(0);
	e.b(DMAEND);
	// Returns the program length in bytes.
	return e.n;
}

// The event number is the thread's, known once the transfer starts.
void set_event(struct dma_pl330_chan *pch, unsigned int thread)
{
	// Writes thread << 3 into each period's DMASEV operand, so that event t signals each period's
	// end; the interrupt handler matches event t to thread t.
	for (unsigned int p = 0; p < pch->desc->periods; p++)
		pch->prog[PROG_MAX * p + pch->desc->sev_operand] = (u8)(thread << 3);
}

dma_cookie_t pl330_tx_submit(struct dma_async_tx_descriptor *tx)
{
	struct dma_pl330_chan *pch = to_pch(tx->chan);
	unsigned long flags;
	// The cookie is assigned under the same lock that pl330_issue_pending reads submitted under;
	// until submitted is set, issue_pending leaves the transfer alone.
	spin_lock_irqsave(&pch->pl330->lock, flags);
	dma_cookie_t cookie = dma_cookie_assign(tx);
	pch->submitted = true;
	spin_unlock_irqrestore(&pch->pl330->lock, flags);
	return cookie;
}

struct dma_async_tx_descriptor *pl330_prep_dma_cyclic(struct dma_chan *chan, dma_addr_t buf, size_t len,
						      size_t period_len, enum dma_transfer_direction dir,
						      unsigned long flags)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	struct device *dev = pch->pl330->ddma.dev;
	const bool to_dev = dir == DMA_MEM_TO_DEV;
	const unsigned int width = to_dev ? pch->cfg.dst_addr_width : pch->cfg.src_addr_width;
	const unsigned int burst = to_dev ? pch->cfg.dst_maxburst : pch->cfg.src_maxburst;
	// Only memory-to-device and device-to-memory are handled; the width and burst read above are
	// used only after this check.
	if (dir != DMA_MEM_TO_DEV && dir != DMA_DEV_TO_MEM) {
		dev_err(dev, "%s:%d Invalid dma direction\n", __func__, __LINE__);
		return nullptr;
	}
	// Accepts widths of 1, 2, 4 or 8 and bursts of 1 to 16. The buffer must be whole periods, each
	// period whole bursts, with at most 65536 bursts (the two nested loops) and at most
	// PERIODS_MAX periods (the program buffer). For example, 16384 bytes in 4096-byte periods at
	// width 2 and burst 4 gives 512 bursts and 4 periods, which passes.
	if (!width || (width & (width - 1)) || width > 8 || !burst || burst > 16 || !period_len ||
	    len % period_len || period_len % (width * burst) || period_len / (width * burst) > 65536 ||
	    len / period_len > PERIODS_MAX) {
		dev_err(dev, "%s:%d Invalid period or buffer for the slave setup\n", __func__, __LINE__);
		return nullptr;
	}
	// A prepared, submitted or running transfer blocks a new one until terminate_all clears desc.
	if (pch->desc) {
		// One transfer at a time per channel.
		dev_err(dev, "%s:%d channel %d busy\n", __func__, __LINE__, chan->chan_id);
		return nullptr;
	}
	// GFP_NOWAIT does not sleep.
	auto *desc = static_cast<pl330_desc *>(kzalloc(sizeof(pl330_desc), GFP_NOWAIT));
	if (!desc)
		return nullptr;
	desc->buf = buf;
	desc->len = len;
	desc->period_len = period_len;
	desc->periods = (unsigned int)(len / period_len);
	desc->dir = dir;
	// All programs are written now; only their event operands wait for a thread.
	for (unsigned int p = 0; p < desc->periods; p++)
		build_period(pch, desc, p);
	desc->txd.chan = chan;
	desc->txd.flags = (enum dma_ctrl_flags)flags;
	desc->txd.tx_submit = pl330_tx_submit;
	pch->desc = desc;
	// A new transfer starts unsubmitted, so issue_pending ignores it until tx_submit.
	pch->submitted = false;
	return &desc->txd;
}

int pl330_config(struct dma_chan *chan, struct dma_slave_config *cfg)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	// Any other direction is refused and leaves the old configuration unchanged.
	if (cfg->direction != DMA_MEM_TO_DEV && cfg->direction != DMA_DEV_TO_MEM)
		return -EINVAL;
	pch->cfg = *cfg;
	// A zero burst becomes 1, so that burst - 1 in build_period and the division in prep stay
	// valid.
	if (!pch->cfg.dst_maxburst)
		pch->cfg.dst_maxburst = 1;
	if (!pch->cfg.src_maxburst)
		pch->cfg.src_maxburst = 1;
	return 0;
}

void pl330_issue_pending(struct dma_chan *chan)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	struct pl330_dmac *pl = pch->pl330;
	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	// Starts only a transfer that is prepared, submitted and not already on a thread; a second
	// call while it runs does nothing.
	if (pch->desc && pch->submitted && pch->thread < 0) {
		unsigned int t = 0;
		// Takes the lowest free thread, but only below both the thread count and the event count,
		// since thread t signals event t.
		while (t < pl->num_chan && t < pl->num_events && (pl->threads_busy & (1UL << t)))
			t++;
		if (t < pl->num_chan && t < pl->num_events) {
			pl->threads_busy |= 1UL << t;
			pch->thread = (int)t;
			pch->next_period = 0;
			pch->done = 0;
			// The event operands must hold t before the thread runs its first program.
			set_event(pch, t);
			// Unmasks event t's interrupt and leaves the other threads' bits as they are.
			wr(pl, PL330_INTEN, rd(pl, PL330_INTEN) | 1u << t);
			// Starts period 0 from the first program slot.
			go(pl, t, pch->prog_dma);
		} else {
			// The transfer stays prepared and submitted, so a later issue_pending can start it
			// once a thread is free.
			dev_err(pl->ddma.dev, "no free channel thread\n");
		}
	}
	spin_unlock_irqrestore(&pl->lock, flags);
}

// Under the lock: the thread stops, its event is masked and cleared.
void stop_thread(struct dma_pl330_chan *pch)
{
	struct pl330_dmac *pl = pch->pl330;
	if (pch->thread < 0)
		return;
	const unsigned int t = (unsigned int)pch->thread;
	// Kills the thread, masks and clears event t so no stale event reaches the handler, then frees
	// the thread for other channels.
	kill(pl, t);
	wr(pl, PL330_INTEN, rd(pl, PL330_INTEN) & ~(1u << t));
	wr(pl, PL330_INTCLR, 1u << t);
	pl->threads_busy &= ~(1UL << t);
	pch->thread = -1;
}

int pl330_terminate_all(struct dma_chan *chan)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	struct pl330_dmac *pl = pch->pl330;
	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	stop_thread(pch);
	// Only a submitted descriptor has a positive cookie to complete.
	if (pch->desc && pch->desc->txd.cookie > 0)
		dma_cookie_complete(&pch->desc->txd);
	struct pl330_desc *desc = pch->desc;
	pch->desc = nullptr;
	pch->submitted = false;
	pch->done = 0;
	// A bottom half already looping over this channel sees the new generation and stops reporting
	// its periods.
	pch->generation++;
	spin_unlock_irqrestore(&pl->lock, flags);
	// Freed after the lock is dropped; desc may be null, which kfree accepts.
	kfree(desc);
	return 0;
}

void pl330_synchronize(struct dma_chan *chan)
{
	// There is one bottom half per controller, so this waits for the reports of every channel, not
	// just this one.
	flush_work(&to_pch(chan)->pl330->bh);
}

enum dma_status pl330_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *txstate)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	struct pl330_dmac *pl = pch->pl330;
	enum dma_status ret = dma_cookie_status(chan, cookie, txstate);
	// A completed cookie, or no state to fill, needs no residue.
	if (ret == DMA_COMPLETE || !txstate)
		return ret;
	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	struct pl330_desc *desc = pch->desc;
	// A descriptor whose cookie differs or that has no thread reports its whole length left; with
	// no descriptor, the residue is zero.
	u32 residue = desc ? (u32)desc->len : 0;
	if (desc && desc->txd.cookie == cookie && pch->thread >= 0) {
		const unsigned int t = (unsigned int)pch->thread;
		// Reads the thread's memory-side address: the source toward the device, the destination
		// from it.
		const u32 addr = rd(pl, desc->dir == DMA_MEM_TO_DEV ? sa(t) : da(t));
		// With len 16384, an address at buf + 5000 leaves 11384. An address below buf wraps to a
		// huge unsigned offset and falls back to the start of next_period, so period 2 of 4096
		// bytes leaves 8192.
		const u64 pos = (u64)addr - desc->buf;
		// Before its program moved the address, a period counts from its start.
		residue = (u32)(desc->len - (pos <= desc->len ? pos : (u64)pch->next_period * desc->period_len));
	}
	spin_unlock_irqrestore(&pl->lock, flags);
	dma_set_residue(txstate, residue);
	return ret;
}

int pl330_alloc_chan_resources(struct dma_chan *chan)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	// One coherent buffer of PERIODS_MAX slots of PROG_MAX bytes, 12288 bytes, which the
	// controller fetches its programs from.
	pch->prog = static_cast<u8 *>(dma_alloc_coherent(pch->pl330->ddma.dev, PROG_MAX * PERIODS_MAX,
							  &pch->prog_dma, GFP_KERNEL));
	if (!pch->prog)
		return -ENOMEM;
	dma_cookie_init(chan);
	// No thread and no transfer yet.
	pch->thread = -1;
	pch->desc = nullptr;
	return 1;
}

void pl330_free_chan_resources(struct dma_chan *chan)
{
	struct dma_pl330_chan *pch = to_pch(chan);
	// The thread is stopped and the bottom half drained before the program buffer it runs from is
	// freed.
	pl330_terminate_all(chan);
	flush_work(&pch->pl330->bh);
	dma_free_coherent(pch->pl330->ddma.dev, PROG_MAX * PERIODS_MAX, pch->prog, pch->prog_dma);
	pch->prog = nullptr;
}

// Period callbacks, outside the hard interrupt.
void pl330_bh(struct work_struct *work)
{
	// Reports each channel in turn and takes the lock per channel.
	struct pl330_dmac *pl = container_of(work, struct pl330_dmac, bh);
	for (unsigned int i = 0; i < pl->num_peri; i++) {
		struct dma_pl330_chan *pch = &pl->peripherals[i];
		unsigned long flags;
		spin_lock_irqsave(&pl->lock, flags);
		// The generation is read once, so that a terminate during a callback ends the loop for
		// this channel.
		const unsigned int gen = pch->generation;
		// One callback per finished period: three periods that ended since the last run give three
		// calls.
		while (pch->done && pch->desc && pch->generation == gen) {
			pch->done--;
			// The callback and its parameter are read under the lock because the descriptor can be
			// freed once the lock is dropped.
			dma_async_tx_callback cb = pch->desc->txd.callback;
			void *param = pch->desc->txd.callback_param;
			// The lock is dropped around the callback, which may call back into the driver, for
			// example into pl330_terminate_all, which takes this lock.
			spin_unlock_irqrestore(&pl->lock, flags);
			if (cb)
				cb(param);
			spin_lock_irqsave(&pl->lock, flags);
		}
		spin_unlock_irqrestore(&pl->lock, flags);
	}
}

irqreturn_t pl330_irq_handler(int, void *data)
{
	struct pl330_dmac *pl = static_cast<pl330_dmac *>(data);
	irqreturn_t ret = IRQ_NONE;
	spin_lock(&pl->lock);
	// Bit t of the fault source register is set when thread t faulted.
	const u32 faults = rd(pl, PL330_FSRC);
	for (unsigned int i = 0; faults && i < pl->num_peri; i++) {
		struct dma_pl330_chan *pch = &pl->peripherals[i];
		if (pch->thread < 0 || !(faults & (1u << pch->thread)))
			continue;
		// Logs the thread's fault type register before the thread is killed.
		dev_err(pl->ddma.dev, "channel %d faulted: %08x\n", pch->thread, rd(pl, ftr((unsigned)pch->thread)));
		stop_thread(pch);
		ret = IRQ_HANDLED;
	}
	// Pending events that are also unmasked; only threads started by issue_pending have their bit
	// unmasked.
	const u32 events = rd(pl, PL330_INTMIS);
	if (events) {
		// All pending events are cleared together; an event whose thread no channel owns is
		// cleared and not reported.
		wr(pl, PL330_INTCLR, events);
		ret = IRQ_HANDLED;
	}
	bool report = false;
	for (unsigned int i = 0; events && i < pl->num_peri; i++) {
		struct dma_pl330_chan *pch = &pl->peripherals[i];
		if (pch->thread < 0 || !(events & (1u << pch->thread)))
			continue;
		const unsigned int t = (unsigned int)pch->thread;
		// The period's program ends right after its event: then the thread
		// runs the next one.
		bool stopped = false;
		// Polls the thread's status for up to about 50 µs, since after the event the program still
		// has to execute DMAEND.
		for (int tries = 0; tries < 50 && !stopped; tries++) {
			stopped = (rd(pl, csr(t)) & CS_STATUS_MASK) == CS_STOPPED;
			if (!stopped)
				udelay(1);
		}
		if (stopped) {
			// Wraps to the first period after the last: with 4 periods, period 3 is followed by
			// period 0.
			pch->next_period = (pch->next_period + 1) % pch->desc->periods;
			go(pl, t, pch->prog_dma + PROG_MAX * pch->next_period);
		} else {
			// The thread is left alone and next_period is unchanged; the period is still counted
			// below.
			dev_err(pl->ddma.dev, "channel %u still runs after its event\n", t);
		}
		// done counts periods for the bottom half; the hard interrupt itself never calls the
		// client.
		pch->done++;
		report = true;
	}
	spin_unlock(&pl->lock);
	// Queued after the lock is dropped; one run of the bottom half drains every channel's count.
	if (report)
		queue_work(system_bh_wq, &pl->bh);
	return ret;
}

struct dma_chan *of_dma_pl330_xlate(struct of_phandle_args *spec, struct of_dma *ofdma)
{
	struct pl330_dmac *pl = static_cast<pl330_dmac *>(ofdma->of_dma_data);
	// The specifier has one cell, the request line index, which must name an existing channel;
	// dma_get_slave_channel then decides whether that channel can be handed out.
	if (spec->args_count != 1 || spec->args[0] >= pl->num_peri)
		return nullptr;
	return dma_get_slave_channel(&pl->peripherals[spec->args[0]].chan);
}

void pl330_of_free(void *data)
{
	of_dma_controller_free(static_cast<struct device_node *>(data));
}

void pl330_cancel_bh(void *data)
{
	cancel_work_sync(&static_cast<pl330_dmac *>(data)->bh);
}

int pl330_probe(struct amba_device *adev, const struct amba_id *)
{
	struct device *dev = &adev->dev;
	auto *pl = static_cast<pl330_dmac *>(devm_kzalloc(dev, sizeof(pl330_dmac), GFP_KERNEL));
	if (!pl)
		return -ENOMEM;
	pl->adev = adev;
	pl->base = devm_ioremap(dev, adev->res.start, resource_size(&adev->res));
	if (!pl->base)
		return -ENOMEM;
	spin_lock_init(&pl->lock);
	INIT_WORK(&pl->bh, pl330_bh);
	// devm actions run in reverse order of registration, so this cancel runs after the interrupts
	// and the DMA device registered later have been released.
	if (int ret = devm_add_action_or_reset(dev, pl330_cancel_bh, pl))
		return ret;
	const u32 cr0 = rd(pl, PL330_CR0);
	// CR0 holds the thread count minus one at bits 4–6, the peripheral count minus one at bits
	// 12–16 (valid only when bit 0 is set) and the event count minus one at bits 17–21; bits 4–6
	// equal to 7 mean 8 threads.
	pl->num_chan = ((cr0 >> 4) & 7) + 1;
	pl->num_peri = (cr0 & 1) ? ((cr0 >> 12) & 0x1f) + 1 : 0;
	pl->num_events = ((cr0 >> 17) & 0x1f) + 1;
	// All event interrupts stay masked until issue_pending unmasks the one for its thread.
	wr(pl, PL330_INTEN, 0);
	// Every interrupt the device lists goes to the same handler.
	for (unsigned int i = 0; i < AMBA_NR_IRQS && adev->irq[i]; i++) {
		int ret = devm_request_irq(dev, adev->irq[i], pl330_irq_handler, 0, dev_name(dev), pl);
		if (ret)
			return ret;
	}
	pl->peripherals = static_cast<dma_pl330_chan *>(
		devm_kcalloc(dev, pl->num_peri ? pl->num_peri : 1, sizeof(dma_pl330_chan), GFP_KERNEL));
	if (!pl->peripherals)
		return -ENOMEM;
	struct dma_device *pd = &pl->ddma;
	INIT_LIST_HEAD(&pd->channels);
	// Entry i stands for request line i; of_dma_pl330_xlate looks channels up by that index.
	for (unsigned int i = 0; i < pl->num_peri; i++) {
		struct dma_pl330_chan *pch = &pl->peripherals[i];
		pch->pl330 = pl;
		pch->thread = -1;
		pch->chan.device = pd;
		list_add_tail(&pch->chan.device_node, &pd->channels);
	}
	dma_cap_set(DMA_SLAVE, pd->cap_mask);
	dma_cap_set(DMA_CYCLIC, pd->cap_mask);
	pd->dev = dev;
	pd->device_alloc_chan_resources = pl330_alloc_chan_resources;
	pd->device_free_chan_resources = pl330_free_chan_resources;
	pd->device_prep_dma_cyclic = pl330_prep_dma_cyclic;
	pd->device_config = pl330_config;
	pd->device_terminate_all = pl330_terminate_all;
	pd->device_synchronize = pl330_synchronize;
	pd->device_tx_status = pl330_tx_status;
	pd->device_issue_pending = pl330_issue_pending;
	// Bit n stands for an n-byte width; 1, 2, 4 and 8 match what prep accepts.
	pd->src_addr_widths = pd->dst_addr_widths = 1u << 1 | 1u << 2 | 1u << 4 | 1u << 8;
	pd->directions = 1u << DMA_MEM_TO_DEV | 1u << DMA_DEV_TO_MEM;
	pd->max_burst = 16;
	// Residue comes from the thread's live address register in pl330_tx_status.
	pd->residue_granularity = DMA_RESIDUE_GRANULARITY_BURST;
	if (int ret = dmaenginem_async_device_register(pd))
		return ret;
	if (dev->of_node) {
		if (int ret = of_dma_controller_register(dev->of_node, of_dma_pl330_xlate, pl)) {
			dev_err(dev, "unable to register DMA to the generic DT DMA helpers\n");
			return ret;
		}
		// Registered after the controller, so on unbind devm frees the DT registration first.
		if (int ret = devm_add_action_or_reset(dev, pl330_of_free, dev->of_node))
			return ret;
	}
	amba_set_drvdata(adev, pl);
	dev_info(dev, "Loaded driver for PL330 DMAC-%x\n", adev->periphid);
	dev_info(dev, "\tNum_Chans-%u Num_Peri-%u Num_Events-%u\n", pl->num_chan, pl->num_peri, pl->num_events);
	return 0;
}

const struct amba_id pl330_ids[] = {
	{0x00041330, 0x000fffff, nullptr},
	{0, 0, nullptr},
};

struct amba_driver pl330_driver = {
	.drv = {.name = "dma-pl330"},
	.probe = pl330_probe,
	.id_table = pl330_ids,
};

BootHook builtin(30, [] { amba_driver_register(&pl330_driver); });

} // namespace

} // namespace vesk::platform
