#!/bin/sh
# Stand-in of the board script that copies an upgrade package and its
# detached signature (the package's name with ".asc") into a folder:
#   cp_UpgradePackage.sh PACKAGE FOLDER
# A failure prints a first line starting "ERROR:".
package=${1:-}
folder=${2:-}
if [ -z "$package" ] || [ -z "$folder" ]; then
    echo "ERROR: usage: cp_UpgradePackage.sh PACKAGE FOLDER"
    exit 1
fi
for f in "$package" "$package.asc"; do
    if [ ! -f "$f" ]; then
        echo "ERROR: $f is missing"
        exit 1
    fi
done
if ! cp -- "$package" "$package.asc" "$folder/"; then
    echo "ERROR: could not copy $package"
    exit 1
fi
sync
echo "Copied $(basename -- "$package") and its signature"
