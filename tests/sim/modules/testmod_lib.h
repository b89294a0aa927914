/*
 * Declares the value exported by testmod_lib, which testmod_user calls at init.
 */
#pragma once
int testmod_lib_value(void);
