#!/usr/bin/env bash
# Installs every Debian package that building, testing and running corvel
# needs. Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git python3 python3-yaml
  libpff-dev libarchive-dev libgsf-1-dev libpoppler-cpp-dev libcurl4-openssl-dev
  libgmime-3.0-dev libgumbo-dev libuchardet-dev nlohmann-json3-dev libsimdjson-dev libicu-dev libssl-dev nettle-dev libfmt-dev zlib1g-dev libhowardhinnant-date-dev libcld2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tesseract-ocr tesseract-ocr-eng poppler-utils
  zip unzip zstd libarchive-tools clang-format
)
if [[ "${CORVEL_INSTALL_FIXTURE_TOOLS:-0}" == 1 ]]; then
  # Producers of the Office fixtures and the outside tools the benchmark
  # compares against.
  packages+=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui pff-tools
             antiword catdoc docx2txt xlsx2csv)
fi
if [[ "${CORVEL_INSTALL_FUZZ_TOOLS:-0}" == 1 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
