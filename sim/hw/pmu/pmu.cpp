/*
 * Builds the PMU register table and routes the AP's writes to the nine writable registers through
 * written(): a CP_CONFIGURATION write first lets cp_run_changed() request a modem switch, then the
 * on_write() listeners for that offset run. The switch lands as a clock event after the configured
 * delay, when set_cp_running() updates CP_STATUS and CP_CTRL_STATUS and tells the on_cp_power()
 * listeners. Knobs seed INFORM3 and the modem's boot state and pick the cases where the domain
 * fails to switch or report ready.
 */
#include "pmu.h"

namespace vesk::hw {

namespace {

std::vector<RegisterInfo> pmu_table()
{
	// The two status registers take no bits from AP writes, and CP_CTRL_STATUS protects only
	// CP_READY. TOP_OUT's retention bits are both read-only and write-1-to-clear, so a written 1
	// releases a group and a written 0 cannot set one.
	return {
		{.name = "PCIE_PHY_CONTROL", .offset = Pmu::PCIE_PHY_CONTROL},
		{.name = "INFORM3", .offset = Pmu::INFORM3},
		{.name = "PAD_RETENTION_AUD_OPTION", .offset = Pmu::PAD_RETENTION_AUD_OPTION},
		{.name = "AUD_DSP_CONFIGURATION", .offset = Pmu::AUD_DSP_CONFIGURATION},
		// Set by the DSP itself (its core reports standby).
		{.name = "AUD_DSP_CORE0_STATUS", .offset = Pmu::AUD_DSP_CORE0_STATUS, .ro = ~0u},
		{.name = "AUD_DSP_OPTION", .offset = Pmu::AUD_DSP_OPTION},
		{.name = "CP_CONFIGURATION", .offset = Pmu::CP_CONFIGURATION},
		{.name = "CP_STATUS", .offset = Pmu::CP_STATUS, .ro = ~0u},
		{.name = "CP_OPTION", .offset = Pmu::CP_OPTION},
		{.name = "CP_CTRL_STATUS", .offset = Pmu::CP_CTRL_STATUS, .ro = Pmu::CP_READY},
		{.name = "TOP_OUT",
		 .offset = Pmu::TOP_OUT,
		 .ro = Pmu::TOP_OUT_RETENTION,
		 .w1c = Pmu::TOP_OUT_RETENTION},
	};
}

} // namespace

Pmu::Pmu(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx), regs_("pmu", SIZE, pmu_table(), &ctx.checker)
{
	// Every register tells its listeners; the modem domain also switches.
	for (uint32_t offset : {PCIE_PHY_CONTROL, INFORM3, PAD_RETENTION_AUD_OPTION, AUD_DSP_CONFIGURATION,
				AUD_DSP_OPTION, CP_CONFIGURATION, CP_OPTION, CP_CTRL_STATUS, TOP_OUT})
		regs_.reg(offset).info.post_write = [this, offset](Register &, uint32_t v) { written(offset, v); };
	// INFORM3 starts at the knob's value, RESET_MARK by default, and follows the knob whenever it
	// changes.
	regs_.value(INFORM3) = (uint32_t)knobs_.inform3;
	knobs().define("inform3", &knobs_.inform3, "INFORM3 as the bootloader left it",
		       [this] { regs_.value(INFORM3) = (uint32_t)knobs_.inform3; });
	knobs().define("cp_power_delay_us", &knobs_.cp_power_delay_us,
		       "time the modem domain takes to switch on or off");
	knobs().define("cp_power_stuck", &knobs_.cp_power_stuck, "the modem domain never switches");
	// Matches cp_requested_ and the CP_RUN bit to the knob, so a later AP write of the same bit
	// changes nothing, then switches the domain at once without the power delay.
	knobs().define("cp_running", &knobs_.cp_running, "the bootloader left the modem running", [this] {
		cp_requested_ = knobs_.cp_running;
		uint32_t &config = regs_.value(CP_CONFIGURATION);
		config = cp_requested_ ? config | CP_RUN : config & ~CP_RUN;
		set_cp_running(cp_requested_);
	});
	knobs().define("cp_never_runs", &knobs_.cp_never_runs, "the modem ignores a start request");
	knobs().define("cp_never_ready", &knobs_.cp_never_ready, "the modem runs but never reports ready");
	knobs().define("cp_never_stops", &knobs_.cp_never_stops, "the modem ignores a stop request");
	knobs().define("fsys1_bit", &knobs_.fsys1_bit, "TOP_OUT bit (10..19) that holds the FSYS1 pads");
	knobs().define("retention_held", &knobs_.retention_held,
		       "TOP_OUT retention bits held after a SoC sleep until released");
}

void Pmu::enter_retention()
{
	// Only bits inside TOP_OUT_RETENTION can be set, and bits already set stay set. TOP_OUT's
	// on_write listeners then hear the new value as if the AP had written it.
	regs_.value(TOP_OUT) |= (uint32_t)knobs_.retention_held & TOP_OUT_RETENTION;
	for (auto &fn : listeners_[TOP_OUT])
		fn(regs_.value(TOP_OUT));
}

void Pmu::soc_power(bool on)
{
	if (on)
		enter_retention();
}

void Pmu::on_write(uint32_t offset, std::function<void(uint32_t value)> fn)
{
	listeners_[offset].push_back(std::move(fn));
}

void Pmu::written(uint32_t offset, uint32_t value)
{
	if (offset == CP_CONFIGURATION)
		cp_run_changed(value & CP_RUN);
	auto it = listeners_.find(offset);
	if (it != listeners_.end())
		for (auto &fn : it->second)
			fn(value);
}

void Pmu::cp_run_changed(bool run)
{
	// Rewriting CP_CONFIGURATION with the run bit unchanged keeps any switch already scheduled.
	if (run == cp_requested_)
		return;
	cp_requested_ = run;
	// A new request cancels the pending switch, so toggling CP_RUN within the delay leaves only
	// the last request in effect.
	if (cp_event_)
		ctx_.clock.cancel(cp_event_);
	cp_event_ = 0;
	if (knobs_.cp_power_stuck || run == modem_running())
		return;
	if ((run && knobs_.cp_never_runs) || (!run && knobs_.cp_never_stops))
		return;
	// The knob is in microseconds and the clock in nanoseconds: the default 200 us becomes 200000
	// ns.
	cp_event_ = ctx_.clock.schedule_in(knobs_.cp_power_delay_us * 1000, [this, run] {
		cp_event_ = 0;
		set_cp_running(run);
	});
}

void Pmu::set_cp_running(bool run)
{
	uint32_t &status = regs_.value(CP_STATUS);
	uint32_t &ctrl = regs_.value(CP_CTRL_STATUS);
	bool was = status & CP_RUNNING;
	status = run ? status | CP_RUNNING : status & ~CP_RUNNING;
	// CP_READY follows the run state unless cp_never_ready holds it clear; listeners run only when
	// CP_RUNNING actually changes.
	ctrl = run && !knobs_.cp_never_ready ? ctrl | CP_READY : ctrl & ~CP_READY;
	if (was != run)
		for (auto &fn : cp_power_listeners_)
			fn(run);
}

} // namespace vesk::hw
