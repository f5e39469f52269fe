# hidapi through the kernel's hidraw driver (no libusb detach) for the devices the HID core serves;
# libusb for the boards it leaves to other drivers (IOWarrior, K8055), which get no hidraw node;
# cairo for the key images, libjpeg-turbo for the key pads that take JPEG.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
set(QUINTOR_HID_DEPENDS PkgConfig::HIDAPI PkgConfig::LIBUSB PkgConfig::CAIRO PkgConfig::TURBOJPEG)
