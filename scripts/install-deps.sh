#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing,
# so a warm machine pays one dpkg query.
set -eu

PACKAGES="cmake ninja-build make g++ pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus
  libflatbuffers-dev flatbuffers-compiler python3 python3-flatbuffers python3-pil
  iproute2 util-linux"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

# Daemons must not start from package scripts: avahi would announce itself on
# the host network. Tests start their own inside private namespaces.
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  guard=1
fi
trap '[ -n "$guard" ] && rm -f /usr/sbin/policy-rc.d' EXIT

export DEBIAN_FRONTEND=noninteractive
echo "installing:$missing"
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
