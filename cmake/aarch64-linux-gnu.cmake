# Cross-builds velkin for 64-bit Arm Linux (Debian's arm64) with Debian's
# cross compilers and the arm64 builds of the libraries (dpkg multiarch):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# scripts/lib/setup.sh (ensure_arm64) installs what this needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and their CMake packages under /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# No binfmt_misc here: arm64 programs (ctest's tests) run through the
# emulator. It takes the arm64 loader and libraries that multiarch installs
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu): with
# `-L /usr/aarch64-linux-gnu` (the cross compiler's older libc) every
# program that starts a thread hangs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Debian's name for the architecture, for the package's file name and control.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
