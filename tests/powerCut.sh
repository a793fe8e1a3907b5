#!/bin/bash
# One power cut of captorpipe, for powerCut_e2e_test. Runs inside unshare -m: the mounts go with
# the namespace, and mount -o loop attaches each loop device with autoclear, so that a killed
# test leaves neither a mount nor a loop device behind.
#
# An ext4 image on a loop device; captorpipe runs in it, live (a paced pipe, with a stall of
# SIGSTOP) or replaying a file, and is stopped at the chosen moment. Once the device's write
# count stands still, the device is copied as the disk holds it: read with O_DIRECT through the
# loop device, which reads the image file behind it, so the copy holds every write the file
# system sent to the device and nothing it did not. A buffered read of the device would show the
# file system's own metadata buffers, changes that no write has carried to the disk yet. What
# the file system holds in the page cache and has not written is not in the copy, as after a
# power cut. The copy is checked, mounted and started again on empty input; what is left is
# copied to OUT for the test.
#
# Usage: powerCut.sh PIPE SIM DIR live|replay RECORDS CUT_MS STALL_AT_MS STALL_MS [RATE [bdf]]
# RATE is the live feed's records a second (2500); bdf records the run with --bdf into the image,
# and copies the recording the start left to OUT/rec.bdf.
# Exit status: 0 done, 99 the machine cannot (no loop device, no mount): the reason on stderr.
set -u
pipe=$1 sim=$2 dir=$3 mode=$4 records=$5 cutMs=$6 stallAtMs=$7 stallMs=$8
rate=${9:-2500}
bdf=()
[ "${10:-}" = bdf ] && bdf=(--bdf ../rec.bdf)
out=$dir/out
mkdir -p "$out" "$dir/disk" "$dir/copy" || exit 99
cannot() { echo "$*" >&2; exit 99; }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
writes() { awk '{print $5, $7}' "/sys/block/$name/stat"; }
listRaw() {
    for f in ../RawDataFiles/RawData*; do
        [ -e "$f" ] && echo "${f##*/} $(wc -l < "$f") $(wc -c < "$f")"
    done
}

truncate -s 64M "$dir/disk.img" || cannot "cannot make the image"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$dir/disk.img" >/dev/null 2>&1 ||
    cannot "mkfs.ext4 failed"
mount -o loop,noatime "$dir/disk.img" "$dir/disk" 2>/dev/null || cannot "mount -o loop failed"
dev=$(findmnt -n -o SOURCE "$dir/disk")
name=${dev#/dev/}
[ -r "/sys/block/$name/stat" ] || cannot "no /sys/block/$name/stat"
mkdir "$dir/disk/work" "$dir/disk/RawDataFiles"
sync
"$sim" --records "$records" --seed 7 --sync-every 333 > "$dir/recording.bin" || exit 98

cd "$dir/disk/work" || exit 98
if [ "$mode" = live ]; then
    "$sim" --records "$records" --seed 7 --sync-every 333 --rate "$rate" |
        "$pipe" "${bdf[@]}" 2> "$out/err.run" &
else
    "$pipe" "${bdf[@]}" "$dir/recording.bin" 2> "$out/err.run" &
fi
pid=$!
elapsed=0
if [ "$stallMs" -gt 0 ] && [ "$stallAtMs" -lt "$cutMs" ]; then
    sleep "$(seconds "$stallAtMs")"
    kill -STOP "$pid" 2>/dev/null
    sleep "$(seconds "$stallMs")"
    kill -CONT "$pid" 2>/dev/null
    elapsed=$((stallAtMs + stallMs))
fi
[ "$cutMs" -gt "$elapsed" ] && sleep "$(seconds $((cutMs - elapsed)))"
# The cut. A run that ended before it leaves its end to be checked.
if kill -STOP "$pid" 2>/dev/null; then echo stopped > "$out/cut"; else echo ended > "$out/cut"; fi

copied=no
for try in 1 2 3 4 5 6; do
    previous="" still=0
    for i in $(seq 400); do
        now=$(writes)
        if [ "$now" = "$previous" ]; then
            still=$((still + 1))
            [ "$still" -ge 4 ] && break
        else
            still=0
        fi
        previous=$now
        sleep 0.25
    done
    before=$(writes)
    dd if="$dev" of="$dir/copy.img" bs=1M iflag=direct status=none || exit 98
    if [ "$(writes)" = "$before" ]; then copied=yes; break; fi
    echo "try $try: the device wrote during the copy" >> "$out/notes"
done
[ "$copied" = yes ] || { echo "no still moment to copy in" >&2; exit 97; }
# What the running system saw at the cut, for the report: the page cache's view.
listRaw > "$out/seen.raw"
kill -KILL "$pid" 2>/dev/null
wait 2>/dev/null
cd / && umount "$dir/disk"

e2fsck -fy "$dir/copy.img" > "$out/fsck" 2>&1
echo $? > "$out/fsck.status"
# At the disk's own path, as after a reboot: the folder's blocks belong to that working directory,
# whatever device number the copy comes back under.
mount -o loop,noatime "$dir/copy.img" "$dir/disk" || exit 98
cd "$dir/disk/work" || exit 98
listRaw > "$out/raw.before"
for f in powerData.csv averageData.csv blockIndex.csv bandPower.csv; do
    [ -f "$f" ] && cp "$f" "$out/before.$f"
done
"$pipe" < /dev/null 2> "$out/err.restart"
echo $? > "$out/status.restart"
listRaw > "$out/raw.after"
for f in powerData.csv averageData.csv blockIndex.csv bandPower.csv; do
    [ -f "$f" ] && cp "$f" "$out/after.$f"
done
[ -f ../rec.bdf ] && cp ../rec.bdf "$out/rec.bdf"
# A replay cut short goes on from where the start says.
offset=$(sed -n 's/^tail -c +\([0-9]*\) .*/\1/p' "$out/err.restart")
if [ -n "$offset" ]; then
    tail -c +"$offset" "$dir/recording.bin" | "$pipe" 2> "$out/err.goon"
    echo $? > "$out/status.goon"
    for f in powerData.csv averageData.csv bandPower.csv; do cp "$f" "$out/goon.$f"; done
fi
cd / && umount "$dir/disk"
exit 0
