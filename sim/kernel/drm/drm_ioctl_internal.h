// The mode-setting ioctls, shared between the dispatcher and their files.
#pragma once

#include <drm/drm_ioctl.h>

namespace vesk::drm {

int put_user_string(u64 uptr, __kernel_size_t *ulen, const char *value);

// Each handler receives the device, the ioctl argument buffer as untyped data and the calling
// file. The handlers defined in drm_mode_ioctls.cpp cast data to their own request struct, fill in
// its output fields and return 0 or a negative errno.
int mode_getresources(drm_device *dev, void *data, drm_file *file_priv);
int mode_getcrtc(drm_device *dev, void *data, drm_file *file_priv);
int mode_getencoder(drm_device *dev, void *data, drm_file *file_priv);
int mode_getconnector(drm_device *dev, void *data, drm_file *file_priv);
int mode_getplane_res(drm_device *dev, void *data, drm_file *file_priv);
int mode_getplane(drm_device *dev, void *data, drm_file *file_priv);
int mode_getproperty(drm_device *dev, void *data, drm_file *file_priv);
int mode_obj_getproperties(drm_device *dev, void *data, drm_file *file_priv);
int mode_page_flip(drm_device *dev, void *data, drm_file *file_priv);
int mode_atomic(drm_device *dev, void *data, drm_file *file_priv);

} // namespace vesk::drm
