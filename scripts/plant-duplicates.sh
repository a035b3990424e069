#!/usr/bin/env bash
# Plants duplicate templates into a coordinate-sorted BAM, the same bytes on
# every run: every template gets an Illumina-style name (SIM:1:FC:1:tile:x:y,
# no two templates within 100 pixels of each other), and about one template
# in PERCENT (default 10) is copied whole, every record of it, with base
# qualities lowered by 5 so that the original is the one kept. Half of the
# first copies lie 40 pixels from their original on the same tile (optical
# duplicates), the others on another tile; one selected template in four
# gets a second copy on a third tile. The copies follow their originals, so
# the output stays sorted.
#
# usage: plant-duplicates.sh IN.bam OUT.bam [PERCENT]
set -euo pipefail
in=${1:?usage: plant-duplicates.sh IN.bam OUT.bam [PERCENT]}
out=${2:?usage: plant-duplicates.sh IN.bam OUT.bam [PERCENT]}
percent=${3:-10}

samtools view -h "$in" | awk -v percent="$percent" '
BEGIN {
    FS = OFS = "\t"
    for (i = 33; i < 127; ++i) ord[sprintf("%c", i)] = i
    P = 1000003 # prime above the number of templates: n -> n * 7919 mod P is one to one
}
/^@/ { print; next }
function named(tile, v,    r) {
    r = int(v / 16)
    return "SIM:1:FC:1:" (tile + v % 16) ":" (1000 + (r % 250) * 101) ":" (1000 + int(r / 250) * 101)
}
function lowered(q,    s, i, c) {
    if (q == "*") return q
    s = ""
    for (i = 1; i <= length(q); ++i) {
        c = ord[substr(q, i, 1)] - 5
        s = s sprintf("%c", c < 35 ? 35 : c)
    }
    return s
}
function copy(name,    saved) {
    saved = $0
    $1 = name
    $11 = lowered($11)
    print
    $0 = saved
}
{
    if (!($1 in number)) {
        if (n >= P) { print "plant-duplicates: too many templates" > "/dev/stderr"; exit 1 }
        number[$1] = n++
    }
    k = number[$1]
    v = (k * 7919) % P
    pick = (k * 37) % 100
    orig = $1
    $1 = named(1101, v)
    print
    if (pick < percent) {
        if (pick % 2 == 0) {
            split($1, f, ":")
            copy("SIM:1:FC:1:" f[5] ":" (f[6] + 40) ":" (f[7] + 40))
        } else {
            copy(named(1201, v))
        }
        if (pick % 4 == 1)
            copy(named(1301, v))
    }
}' | samtools view -b -o "$out" -
samtools index "$out"
