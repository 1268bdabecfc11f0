#!/bin/bash
# interactive_run.sh RESULTS SCENARIO: the setup program on the pane's terminal, for the
# interactive end-to-end test; "result <exit status>" goes to RESULTS when it ends.
#   install    an install of $E2E_CONTAINER
results=$1 scenario=$2
case $scenario in
install) "$E2E_SETUP" --skip-registration --packages-bundle="$E2E_CONTAINER" ;;
*) exit 2 ;;
esac
echo "result $?" >"$results"
