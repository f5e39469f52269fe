# hidapi through the kernel's hidraw driver (no libusb detach), cairo for the key images, libjpeg-turbo
# for the key pads that take JPEG.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
set(QUINTOR_HID_DEPENDS PkgConfig::HIDAPI PkgConfig::CAIRO PkgConfig::TURBOJPEG)
