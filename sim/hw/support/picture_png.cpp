#include "picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vesk::hw {

namespace {

struct FileCloser {
	void operator()(std::FILE *f) const { std::fclose(f); }
};

void png_error_handler(png_structp png, png_const_charp msg)
{
	auto *error = static_cast<std::string *>(png_get_error_ptr(png));
	*error = msg;
	png_longjmp(png, 1);
}

// Kept apart from write_png so that no C++ object with a destructor lives in
// the frame that setjmp returns to.
bool encode(std::FILE *f, const Picture &pic, std::string &error)
{
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_error_handler, nullptr);
	if (!png) {
		error = "out of memory";
		return false;
	}
	png_infop info = png_create_info_struct(png);
	if (!info || setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, info ? &info : nullptr);
		if (error.empty())
			error = "out of memory";
		return false;
	}
	png_init_io(png, f);
	// Flat synthetic pictures shrink well at the fastest level; every
	// scenario run writes several.
	png_set_compression_level(png, 1);
	png_set_IHDR(png, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
		     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	for (uint32_t y = 0; y < pic.height; y++)
		png_write_row(png, &pic.rgb[size_t(y) * pic.width * 3]);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	return true;
}

} // namespace

std::string write_png(const Picture &picture, const std::string &path)
{
	if (picture.width == 0 || picture.height == 0 ||
	    picture.rgb.size() != size_t(picture.width) * picture.height * 3)
		return path + ": no picture";
	std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
	if (!f)
		return path + ": " + std::strerror(errno);
	std::string error;
	if (!encode(f.get(), picture, error))
		return path + ": " + error;
	if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
		return path + ": " + std::strerror(errno);
	return {};
}

} // namespace vesk::hw
