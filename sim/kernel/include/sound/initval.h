#pragma once
#include <sound/core.h>
