#!/usr/bin/env bash
# `make run` installs only what tarnixd is built with and runs with: none of the tests' peers, browsers,
# checkers or the fuzzers' compiler; `make test` still installs everything, those included.
set -euo pipefail
deps=$1
failed=0
run=$(bash "$deps" run --list)
all=$(bash "$deps" test --list)

# Packages that only the tests, benchmarks or fuzzers use.
test_only=(chromium polkitd ocrmypdf printer-driver-cups-pdf googletest libgtest-dev libgmock-dev libbenchmark-dev
           clang libclang-rt-14-dev imagemagick pngcheck img2pdf libimage-exiftool-perl qpdf avahi-utils
           cups-ipp-utils cups-daemon cups-filters tesseract-ocr-deu tesseract-ocr-ell dbus-daemon curl time)
for package in "${test_only[@]}"; do
  if grep -qx -- "$package" <<<"$run"; then
    echo "make run would install the test-only package $package" >&2
    failed=1
  fi
  if ! grep -qx -- "$package" <<<"$all"; then
    echo "make test no longer installs $package" >&2
    failed=1
  fi
done

# What the build configures against and what tarnixd runs with is in the run list.
for package in cmake ninja-build g++ pkg-config libssl-dev libicu-dev nlohmann-json3-dev libavahi-client-dev \
               libpoppler-cpp-dev libtesseract-dev libacl1-dev libcurl4-openssl-dev zlib1g-dev avahi-daemon \
               tesseract-ocr-eng; do
  if ! grep -qx -- "$package" <<<"$run"; then
    echo "make run does not install $package" >&2
    failed=1
  fi
done

# Every package of the run list is installed by make test too.
while read -r package; do
  if ! grep -qx -- "$package" <<<"$all"; then
    echo "make test does not install $package from the run list" >&2
    failed=1
  fi
done <<<"$run"

if bash "$deps" other --list >/dev/null 2>&1; then
  echo "an unknown mode was accepted" >&2
  failed=1
fi
exit $failed
