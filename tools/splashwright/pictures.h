// The directory of new pictures.
#pragma once

#include "archive.h"

#include <string>

namespace splashwright
{

// DIR/name; ends the program when the path does not fit in the tool's path buffer.
std::string picture_path(const char *dir, std::string_view name);

// Ends the program unless DIR holds at least one of the picture names.
void require_any_picture(const char *dir);

// Reads DIR/name for the archive walk; each name is read once and shared by every member
// that carries it.
PictureSource picture_directory(const char *dir);

} // namespace splashwright
