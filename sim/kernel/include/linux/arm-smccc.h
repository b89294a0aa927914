#pragma once
/*
 * Calls into the secure monitor (SMC calling convention). The machine's
 * secure monitor answers; with none installed every call returns -1 in a0.
 */

struct arm_smccc_res {
	unsigned long a0;
	unsigned long a1;
	unsigned long a2;
	unsigned long a3;
};

/* Safe in atomic context: the monitor does not sleep. */
void arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		   unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res);
