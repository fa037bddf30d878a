# Debian packages of the build and of the tests, for the scripts beside this.
BUILD_PACKAGES="cmake make g++ libopencv-core-dev libopencv-imgcodecs-dev libopencv-videoio-dev libjpeg62-turbo-dev"
TEST_PACKAGES="libgtest-dev libjpeg62-turbo-dev libbenchmark-dev python3 python3-pil iproute2 util-linux coreutils systemd faketime man-db tzdata"
PACKAGE_PACKAGES="dpkg-dev file gzip"
# Debian's packages of a cross build for arm64 (Raspberry Pi OS 64-bit):
# those of the machine, and those of the private arm64 root (scripts/arm64-root).
CROSS_PACKAGES="crossbuild-essential-arm64 qemu-user-static dpkg-dev"
ARM64_PACKAGES="libopencv-core-dev libopencv-imgcodecs-dev libopencv-videoio-dev libgtest-dev libc6-dev libstdc++-12-dev libfaketime libjpeg62-turbo-dev"
