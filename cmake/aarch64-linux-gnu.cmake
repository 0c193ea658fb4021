# Cross-builds velkin for 64-bit Arm Linux (Debian's arm64) with Debian's
# cross compilers and the arm64 builds of the libraries (dpkg multiarch):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# scripts/lib/setup.sh (ensure_arm64) installs what this needs, and unpacks
# into build/arm64-libraries/ what is not multi-arch (ISA-L): Debian's arm64
# ISA-L packages would take the place of the machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and their CMake packages under /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
if(NOT VELKIN_ARM64_UNPACKED)
  get_filename_component(VELKIN_ARM64_UNPACKED ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-libraries ABSOLUTE)
endif()
set(arm64_unpacked_libraries ${VELKIN_ARM64_UNPACKED}/usr/lib/aarch64-linux-gnu)
# pkg-config reads the arm64 .pc files only, the unpacked ones first.
set(ENV{PKG_CONFIG_LIBDIR}
  ${arm64_unpacked_libraries}/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# dpkg-shlibdeps finds the unpacked libraries there, and their package and
# version in the symbols file beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${arm64_unpacked_libraries})
# No binfmt_misc here: arm64 programs (ctest's tests) run through the
# emulator. It takes the arm64 loader and libraries that multiarch installs
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu): with
# `-L /usr/aarch64-linux-gnu` (the cross compiler's older libc) every
# program that starts a thread hangs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Debian's name for the architecture, for the package's file name and control.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
