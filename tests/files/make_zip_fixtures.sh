#!/bin/bash
# Builds the ZIP reader's fixtures with the real tools (Info-ZIP zip and unzip, binutils'
# objcopy, Python's zipfile where zip cannot do it) into the directory given as $1.
set -euo pipefail

out=$1
rm -rf "$out"
mkdir -p "$out/src/dir"
cd "$out"

# Deterministic member contents: incompressible bytes (kept stored by -n .bin), text that
# deflates well, an empty file and a file inside a directory.
/usr/bin/python3 -c '
import random, sys
r = random.Random(9)
sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(40000)))' > src/stored.bin
seq 1 30000 > src/deflated.txt
: > src/empty.txt
seq 100 -3 1 > src/dir/inner.txt
members=(stored.bin deflated.txt empty.txt dir/ dir/inner.txt)

# Written to a pipe: every member carries a data descriptor (flag bit 3, zero sizes locally).
(cd src && zip -q -n .bin - "${members[@]}") | cat > streamed.zip
# Written to a file: sizes and CRCs in the local headers.
(cd src && zip -q -n .bin ../plain.zip "${members[@]}")
unzip -Z1 streamed.zip > streamed.list
unzip -Z1 plain.zip > plain.list

# ELF containers: a program with the archive added as its section ".zip", and 32- and 64-bit
# objects whose ".zip" section is the archive.
cp /bin/true host
objcopy --add-section .zip=plain.zip host elf-program
objcopy -I binary -O elf32-i386 --rename-section .data=.zip plain.zip elf32.o
objcopy -I binary -O elf64-x86-64 --rename-section .data=.zip plain.zip elf64.o
# A program without a ".zip" section, with the archive appended.
cat host plain.zip > elf-appended

# Archive comments: the longest the end search reaches, one byte more, and a short one inside
# an ELF section (the record then does not close the section).
for n in 65513 65514 100; do
    cp plain.zip "comment-$n.zip"
    /usr/bin/python3 -c "
import zipfile
with zipfile.ZipFile('comment-$n.zip', 'a') as z:
    z.comment = b'c' * $n"
done
objcopy --add-section .zip=comment-100.zip host elf-section-comment

# The same with 200 kB of another section after ".zip": the end search cannot reach the record,
# only the section table leads to it.
/usr/bin/python3 -c '
import random, sys
r = random.Random(90)
sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(200000)))' > big.bin
for f in elf-program elf32.o elf64.o elf-section-comment; do
    objcopy --add-section .pad=big.bin "$f" "padded-$f"
done

# A shell header in front of the archive, with the archive's offsets left relative to its own
# start, and after zip -A made them relative to the file's start.
printf '#!/bin/sh\necho "a bundle"\nexit 0\n' > header.sh
cat header.sh plain.zip > sfx.zip
cat header.sh plain.zip > sfx-adjusted.zip
zip -q -A sfx-adjusted.zip

# What is refused: an archive without entries (behind a header, so that the file is long
# enough to be searched), a split archive, a member compressed with bzip2.
cp src/empty.txt lone.txt
zip -q empty-archive.zip lone.txt
zip -q -d empty-archive.zip lone.txt
cat header.sh empty-archive.zip > no-entries.zip
zip -q -s 64k split.zip big.bin
(cd src && zip -q -Z bzip2 ../bzip2.zip deflated.txt)

# A stored name with a backslash (Info-ZIP keeps it on Unix).
printf 'back\n' > 'back\slash.txt'
zip -q backslash.zip 'back\slash.txt'

# Several large deflated members for the concurrent readers.
mkdir -p many
for i in 1 2 3 4 5 6 7 8; do
    seq "$i" "$i" $((400000 * i)) > "many/m$i.txt"
done
(cd many && zip -q ../many.zip m1.txt m2.txt m3.txt m4.txt m5.txt m6.txt m7.txt m8.txt)
