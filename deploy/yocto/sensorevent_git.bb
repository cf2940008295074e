# sensorevent.ko and libc_sec_dlkm.ko for a Yocto image: copy this recipe
# into a layer of yours (recipes-kernel/sensorevent/), point SRC_URI and
# SRCREV at your copy of the driver, and add the package to the image:
#   IMAGE_INSTALL:append = " sensorevent"
# module.bbclass runs make in ${S} with KERNEL_SRC= set (the checkout's
# Makefile hands it to platform/linux/Kbuild), then modules_install; the
# kernel's toolchain comes in CC=, LD=, AR= and the exported ARCH and
# CROSS_COMPILE. See Documentation/building-and-integrating.md.
SUMMARY = "sensorevent control driver and its formatter module libc_sec_dlkm"
LICENSE = "GPL-2.0-only"
LIC_FILES_CHKSUM = "file://platform/linux/Kbuild;beginline=1;endline=1;md5=daad6f7f7a0a286391cd7773ccf79340"

SRC_URI = "git://git.example.com/sensorevent.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
PV = "1.0+git"
S = "${WORKDIR}/git"

inherit module useradd

# The driver is C++: Kbuild compiles it with the C++ compiler of the
# kernel's gcc (aarch64-poky-linux-g++ beside aarch64-poky-linux-gcc),
# which the cross gcc recipe provides too (virtual/cross-c++ from
# Styhead on).
DEPENDS += "virtual/${TARGET_PREFIX}g++"

# Both modules come out of one Kbuild run; udev loads them by the device
# tree's alias, libc_sec_dlkm first (depmod records the dependency).
RPROVIDES:${PN} += "kernel-module-sensorevent kernel-module-libc-sec-dlkm"

# /dev/sensorevent for the sensorevent group only.
USERADD_PACKAGES = "${PN}"
GROUPADD_PARAM:${PN} = "--system sensorevent"

do_install:append() {
	install -D -m 0644 ${S}/deploy/udev/60-sensorevent.rules \
		${D}${nonarch_base_libdir}/udev/rules.d/60-sensorevent.rules
}
FILES:${PN} += "${nonarch_base_libdir}/udev/rules.d/60-sensorevent.rules"
