# Debian packages of the build and of the tests, for the scripts beside this.
BUILD_PACKAGES="cmake make g++ libopencv-core-dev libopencv-imgcodecs-dev libopencv-videoio-dev"
TEST_PACKAGES="libgtest-dev libbenchmark-dev python3 python3-pil iproute2 util-linux coreutils systemd faketime man-db"
PACKAGE_PACKAGES="dpkg-dev file gzip"
