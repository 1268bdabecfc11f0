#!/bin/bash
# make_bundle.sh elf OUT MEMBER_DIR [NAME=FILE...]
#   A package container stand-in: a copy of /bin/true whose ".zip" section holds the files of
#   MEMBER_DIR (made with zip) and, when given, extra members under names zip cannot write
#   ("../x", "/x"), added with Python's zipfile.
# make_bundle.sh shell OUT ZIP [upper|truncate|size0|nomd5|extra]
#   A shell-headed bundle: a 4096-byte bash header that names the offset, size and MD5 of the
#   data part (ZIP, digested by md5sum), then ZIP. The variant spoils one item: the digest in
#   upper case, the data cut short, a data size of 0, no MD5 text, or 4096 more bytes after
#   the data that the digest must not cover.
set -euo pipefail
kind=$1 out=$2 src=$3
shift 3
case $kind in
elf)
    zip_file=$out.zip
    rm -f "$zip_file"
    (cd "$src" && zip -q -r -D -X "$zip_file" .)
    for pair in "$@"; do
        /usr/bin/python3 - "$zip_file" "${pair%%=*}" "${pair#*=}" <<'PY'
import sys, zipfile
# ZipInfo keeps the name as given; ZipFile.write would strip a leading "/".
with zipfile.ZipFile(sys.argv[1], "a") as z, open(sys.argv[3], "rb") as f:
    z.writestr(zipfile.ZipInfo(sys.argv[2]), f.read())
PY
    done
    cp /bin/true "$out"
    objcopy --add-section .zip="$zip_file" "$out"
    rm -f "$zip_file"
    ;;
shell)
    variant=${1:-}
    size=$(stat -c %s "$src")
    digest=$(md5sum <"$src" | cut -c1-32)
    [[ $variant == upper ]] && digest=${digest^^}
    [[ $variant == size0 ]] && size=0
    {
        echo '#!/bin/bash'
        echo 'let INSTALLER_SIZE=4096'
        echo "let INSTALLER_DATA_SIZE=$size"
        [[ $variant == nomd5 ]] || echo "INSTALLER_DATA_MD5=\"$digest\""
        echo 'exit 0'
    } >"$out.head"
    head -c 4096 /dev/zero | tr '\0' '#' >"$out.pad"
    cat "$out.head" "$out.pad" | head -c 4096 >"$out"
    rm -f "$out.head" "$out.pad"
    if [[ $variant == truncate ]]; then
        head -c $((size / 2)) "$src" >>"$out"
    else
        cat "$src" >>"$out"
    fi
    [[ $variant == extra ]] && head -c 4096 /dev/urandom >>"$out"
    ;;
esac
exit 0
