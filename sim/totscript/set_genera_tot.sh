#!/bin/sh
# Stand-in for the board's TOT offsets script: writes the TOT offsets file
# (/vornal/conf/tot_file under $HEADEND_ROOT) whole, the country code on the
# first line, then "current-offset next-offset change-time" lines.
#
# Under the root:
#   tmp/set_genera_tot.runs   one line appended per run, when it starts
#   tmp/set_genera_tot.hold   while it exists the run waits (a minute at most)
#   tmp/set_genera_tot.lines  when present, written as the offsets file as it is
# Without any: "ESP", then +1 h now and +2 h from thirty days on.
root="${HEADEND_ROOT:-}"
mkdir -p "$root/tmp" "$root/vornal/conf"
echo "run $$" >> "$root/tmp/set_genera_tot.runs"
n=0
while [ -e "$root/tmp/set_genera_tot.hold" ] && [ "$n" -lt 1200 ]; do
    sleep 0.05
    n=$((n + 1))
done
target="$root/vornal/conf/tot_file"
if [ -e "$root/tmp/set_genera_tot.lines" ]; then
    cp "$root/tmp/set_genera_tot.lines" "$target.new"
else
    change=$(( $(date +%s) + 30 * 86400 ))
    printf 'ESP\n3600 7200 %s\n' "$change" > "$target.new"
fi
mv "$target.new" "$target"
