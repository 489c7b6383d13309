#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent and quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libexpat1-dev libarchive-dev
  libtomlplusplus-dev libhowardhinnant-date-dev tzdata libicu-dev libseccomp-dev
  libjavascriptcoregtk-4.1-dev
  libsecret-1-dev gnome-keyring dbus libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  chromium age hyperfine wrk fonts-inter fonts-wqy-microhei
)
brew_packages=(cmake ninja ccache pkg-config clang-format boost sqlite openssl curl expat libarchive
  tomlplusplus howard-hinnant-date icu4c googletest google-benchmark node age)

case "$(uname -s)" in
  Linux)
    missing=()
    for p in "${apt_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    # Node.js may come from elsewhere than Debian (its npm then conflicts with Debian's).
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
    if ((${#missing[@]})); then
      echo "installing: ${missing[*]}"
      sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      export DEBIAN_FRONTEND=noninteractive
      "${sudo_cmd[@]}" apt-get update -qq
      "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    ;;
  Darwin)
    for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"; done
    ;;
esac

# Build- and test-time JavaScript, pinned by the lock file.
if [ -f tools/js/package.json ]; then
  stamp=tools/js/node_modules/.installed-lock
  if [ ! -f "$stamp" ] || ! cmp -s tools/js/package-lock.json "$stamp"; then
    (cd tools/js && npm ci --no-audit --no-fund --loglevel=error)
    cp tools/js/package-lock.json "$stamp"
  fi
fi
