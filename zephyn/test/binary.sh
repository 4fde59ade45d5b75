#!/usr/bin/env bash
# The real zephyn in private mount and network namespaces with a temporary
# /jvkapp, driven by binary_test.py. Needs root (unshare); skipped without.
# Usage: binary.sh ZEPHYN ASSETS_DOCS
set -euo pipefail
if [ -z "${ZEPHYN_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "zephyn binary test: needs root and unshare; skipped"
    exit 77
  fi
  mkdir -p /jvkapp
  exec env ZEPHYN_NS=1 unshare --mount --net --propagation private bash "$0" "$@"
fi
ip link set lo up
T=$(mktemp -d /tmp/zephyn-bin.XXXXXX)
trap 'umount /jvkapp 2>/dev/null || true; rm -rf "$T"' EXIT
mkdir -p "$T/jvkapp"
mount --bind "$T/jvkapp" /jvkapp
python3 "$(dirname "$0")/binary_test.py" "$1" "$2"
