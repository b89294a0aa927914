// A partition image and a picture directory in a scratch directory of their own.
#pragma once

#include "archive_checks.h"
#include "process.h"
#include "scratch.h"
#include "tar_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace splashwright_test
{

class SplashwrightTest : public ::testing::Test
{
      public:
	void SetUp() override { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); }

	void give(const std::string &name, const Bytes &data)
	{
		write_file(dir + "/" + name, data);
	}

	Outcome tool(const std::string &command) { return splashwright({command, part, dir}); }

	ScratchDir scratch;
	std::string part = scratch / "up_param.img";
	std::string dir = scratch / "pictures";
};

} // namespace splashwright_test
