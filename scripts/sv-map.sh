#!/bin/sh
# The mapper of Pelorix's SV realignment (--sv_map_cmd scripts/sv-map.sh):
# reads FASTQ on standard input and writes SAM on standard output, aligned
# to the reference given as the last argument.
#
#   sv-map.sh [bwa|minimap2] REF.fa
#
# bwa mem needs the reference's bwa index (REF.fa.bwt ...); minimap2 -a -x sr
# indexes the reference itself. Without a choice bwa is used when the index
# is there, else minimap2. Nothing is written beside the reference.
# SV_MAP_THREADS (default 1) sets the aligner's threads.
set -eu

aligner=auto
if [ $# -eq 2 ]; then
  aligner=$1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: sv-map.sh [bwa|minimap2] REF.fa < reads.fq > hits.sam" >&2
  exit 2
fi
ref=$1
threads=${SV_MAP_THREADS:-1}
case $threads in
  ''|*[!0-9]*) echo "sv-map.sh: SV_MAP_THREADS must be a number" >&2; exit 2 ;;
esac
if [ ! -r "$ref" ]; then
  echo "sv-map.sh: cannot read the reference $ref" >&2
  exit 1
fi

if [ "$aligner" = auto ]; then
  if [ -r "$ref.bwt" ] && command -v bwa >/dev/null 2>&1; then
    aligner=bwa
  else
    aligner=minimap2
  fi
fi

case $aligner in
  bwa)
    if [ ! -r "$ref.bwt" ]; then
      echo "sv-map.sh: $ref has no bwa index (run: bwa index $ref)" >&2
      exit 1
    fi
    exec bwa mem -t "$threads" -- "$ref" -
    ;;
  minimap2)
    exec minimap2 -a -x sr -t "$threads" -- "$ref" -
    ;;
  *)
    echo "sv-map.sh: unknown aligner $aligner (bwa or minimap2)" >&2
    exit 2
    ;;
esac
