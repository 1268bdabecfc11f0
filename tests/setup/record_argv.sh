#!/bin/sh
# The file-protection script of the extraction tests: writes its arguments, each ended by a NUL
# byte, to $FSGUARD_ARGV_LOG, says on both outputs what it saw, and exits with $FSGUARD_STATUS.
# With $FSGUARD_ENDLESS set it writes that text without end instead.
printf '%s\0' "$@" > "$FSGUARD_ARGV_LOG"
if [ -n "${FSGUARD_ENDLESS-}" ]; then exec yes "$FSGUARD_ENDLESS"; fi
echo "stdout line, ld=${LD_LIBRARY_PATH-unset}"
echo "stderr line of the script" >&2
exit "${FSGUARD_STATUS:-0}"
