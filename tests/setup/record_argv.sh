#!/bin/sh
# The file-protection script of the extraction tests: writes its arguments, each ended by a NUL
# byte, to $FSGUARD_ARGV_LOG, says on both outputs what it saw, and exits with $FSGUARD_STATUS.
printf '%s\0' "$@" > "$FSGUARD_ARGV_LOG"
echo "stdout line, ld=${LD_LIBRARY_PATH-unset}"
echo "stderr line of the script" >&2
exit "${FSGUARD_STATUS:-0}"
