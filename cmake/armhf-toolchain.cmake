# Cross-build for 32-bit ARM Linux, hard-float ABI, with Debian's cross compiler
# and the armhf -dev packages of the multiarch tree (dpkg --add-architecture armhf).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# find_library and pkg-config see only the armhf libraries, so a dependency found
# by name (libfoo.a or foo) needs nothing here beyond its :armhf -dev package.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAVLINK_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TAVLINK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVLINK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVLINK_TRIPLET})

# The multiarch tree is the sysroot; the host's own libraries sit in another
# triplet directory, which is never searched.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVLINK_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAVLINK_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every program of this lane carries its C++ runtime, as the shipped one does, so
# at run time it needs only the C library of the multiarch tree.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")

# Unit tests and test discovery run under user-mode emulation of a Cortex-A7, the
# smallest core of the ABI's boards. The sysroot is the multiarch tree (libc6:armhf
# at its real paths): the cross tree's loader is another build than that C library
# and would load it from there anyway.
set(TAVLINK_ARMHF_SYSROOT / CACHE PATH "Root the emulator resolves the target's files in")
find_program(TAVLINK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVLINK_QEMU_ARM};-cpu;cortex-a7;-L;${TAVLINK_ARMHF_SYSROOT})

# The layout tests read the usbfs interface from the target's kernel headers as
# linux-libc-dev:armhf installs them (the build itself takes the cross tree's).
set(TAVLINK_TARGET_KERNEL_HEADERS /usr/include/${TAVLINK_TRIPLET} /usr/include)
