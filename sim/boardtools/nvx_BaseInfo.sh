#!/bin/sh
# Stand-in of the base board's module-list script.  Writes the modules of the
# chassis, one per line ("slot host" and further words), to its results file
# and prints that file's path.  Every run is recorded like the other board
# tools ("calls" in the state folder).
#
# The list: "base.list" of the state folder ($BOARDTOOLS_STATE, else
# /tmp/boardtools under the root) when a test left one there; otherwise the
# simulated chassis's plan (scripts/chassis plan), as "slot address host
# interface".  A state file "nvx_BaseInfo.sh.status" makes it fail with that
# status before it writes anything.
set -eu
root=${HEADEND_ROOT:-}
root=${root%/}
state=${BOARDTOOLS_STATE:-$root/tmp/boardtools}
results=$root/tmp/vornal/UpgradeTask/base.info

mkdir -p "$state" "$(dirname "$results")"
echo "nvx_BaseInfo.sh" >> "$state/calls"
if [ -f "$state/nvx_BaseInfo.sh.status" ]; then
    exit "$(cat "$state/nvx_BaseInfo.sh.status")"
fi
if [ -f "$state/base.list" ]; then
    cp "$state/base.list" "$results.new"
else
    top=$(dirname "$(readlink -f "$0")")/../..
    "$top/scripts/chassis" plan | while read -r suffix interface host address; do
        echo "$suffix $address $host $interface"
    done > "$results.new"
fi
mv "$results.new" "$results"
echo "$results"
