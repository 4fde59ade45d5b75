#!/usr/bin/env bash
# Runs one whole-program suite against the real portferry, inside private
# mount and network namespaces with a temporary /jvkapp, so the fixed
# platform paths and the listen port never touch the machine. The platform
# (gateway, portal, relay, container engine) is the stand-in of tests/fakes.
# Usage: run.sh SUITE.sh PORTFERRY ECHO_SERVER FAKE_PLATFORM FAKE_LISTENER
set -euo pipefail

if [ -z "${PF_E2E_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v curl >/dev/null; then
    echo "e2e: needs root, unshare and curl; skipped"
    exit 77
  fi
  mkdir -p /jvkapp
  exec env PF_E2E_NS=1 unshare --mount --net --propagation private bash "$0" "$@"
fi

SUITE=$1
PF_BIN=$2
ECHO_BIN=$3
PLATFORM_BIN=$4
LISTENER_BIN=$5
HERE=$(cd "$(dirname "$0")" && pwd)

ip link set lo up
T=$(mktemp -d /tmp/pf-e2e.XXXXXX)
mkdir -p "$T/jvkapp/var" "$T/work/static"
mount --bind "$T/jvkapp" /jvkapp

# shellcheck source=lib.sh
source "$HERE/lib.sh"
trap e2e_cleanup EXIT
start_platform

# shellcheck disable=SC1090
source "$SUITE"
e2e_summary
