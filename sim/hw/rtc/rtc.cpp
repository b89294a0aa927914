/*
 * Models the alarm as a clock event that latches INTP_ALM; the interrupt line is high while that
 * bit is pending and RTCALM enables the alarm.
 */
#include "rtc.h"

namespace vesk::hw {

Rtc::Rtc(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx),
	  regs_("rtc", 0x100,
		{
			{.name = "INTP", .offset = INTP, .w1c = INTP_ALM,
			 .post_write = [this](Register &, uint32_t) { update_line(); }},
			{.name = "RTCALM", .offset = RTCALM,
			 .post_write = [this](Register &, uint32_t) { update_line(); }},
		},
		&ctx.checker)
{
}

void Rtc::alarm_in(uint64_t ns)
{
	ctx_.clock.schedule_in(ns, [this] {
		// An alarm that fires while disabled is dropped, not latched.
		if (!(regs_.value(RTCALM) & RTCALM_ALMEN))
			return;
		alarms_++;
		regs_.value(INTP) |= INTP_ALM;
		update_line();
	});
}

void Rtc::update_line()
{
	alarm_.set_level((regs_.value(INTP) & INTP_ALM) && (regs_.value(RTCALM) & RTCALM_ALMEN));
}

} // namespace vesk::hw
