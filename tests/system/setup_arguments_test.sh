#!/bin/bash
# The setup program's command line as a table: each row runs the real program (inside
# tests/system/machine) and checks its exit status, its standard output and error, and the lines
# it added to the setup log. The rows end before any package is touched.
# usage: setup_arguments_test.sh SETUP
set -u
setup=$1
log=/var/log/mirrobel-setup.log
report=/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out
work=$(mktemp -d /run/setup-arguments.XXXXXX) || exit 1
mkdir -p -- "${report%/*}" && : >"$report"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The options file of the rows that name @OPTIONS: one argument a line.
options=$work/options
# A copy named as the fleet installer is, to be switched to auto-update mode.
mkdir -p -- "$work/bin" && cp -- "$setup" "$work/bin/linux_agent.inst" || exit 1

# row NAME STATUS ARGS STDOUT STDERR LOG NOLOG [OPTIONS-FILE ROWS...]
#   ARGS is split at blanks; @OPTIONS becomes the options file, @INST the program runs as
#   "linux_agent.inst", @NOBODY it runs as an unprivileged user. STDOUT, STDERR and LOG are
#   extended regular expressions that must match some line ("" checks nothing), NOLOG one that
#   must match no line of what the run logged.
row() {
    local name=$1 status=$2 args=$3 out=$4 err=$5 want_log=$6 no_log=$7
    shift 7
    local -a argv prefix=()
    local program=$setup word
    for word in $args; do
        case $word in
        @OPTIONS) argv+=(--options-file "$options") ;;
        @INST) program=$work/bin/linux_agent.inst ;;
        @NOBODY) prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups) ;;
        *) argv+=("$word") ;;
        esac
    done
    if [[ $# -gt 0 ]]; then printf '%s\n' "$@" >"$options"; else rm -f -- "$options"; fi
    local start got
    start=$(stat -c %s -- "$log" 2>/dev/null || echo 0)
    (cd "$work" && "${prefix[@]}" "$program" "${argv[@]}" </dev/null >"$work/out" 2>"$work/err")
    got=$?
    tail -c +"$((start + 1))" -- "$log" 2>/dev/null | cut -d: -f4- >"$work/log"
    [[ $got -eq $status ]] || fail "$name: exit status $got, expected $status"
    [[ -z $out ]] || grep -Eq -- "$out" "$work/out" || fail "$name: no output matching '$out'"
    [[ -z $err ]] || grep -Eq -- "$err" "$work/err" || fail "$name: no error matching '$err'"
    [[ -z $want_log ]] || grep -Eq -- "$want_log" "$work/log" ||
        fail "$name: no log line matching '$want_log'"
    [[ -z $no_log ]] || ! grep -Eq -- "$no_log" "$work/log" ||
        fail "$name: a log line matches '$no_log'"
    if ((failures)) && [[ ${shown:-} != "$failures" ]]; then
        shown=$failures
        { echo "--- $name: stdout"; head -20 "$work/out"; echo "--- stderr"; head -20 "$work/err"
          echo "--- log"; tail -20 "$work/log"; } >&2
    fi
}

# The row's run said its failure in one line on standard error.
one_line() {
    [[ $(wc -l <"$work/err") == 1 ]] || fail "$1: standard error is not one line: $(head -c 300 "$work/err")"
}

version='^25\.5\.40077$'
# Queries answered by the raw arguments, before any library is extracted.
row "--version" 0 "--version" "$version" "" "^Start 25\.5\.40077$" "use_installed_files"
row "-v" 0 "-v" "$version" "" "" "use_installed_files"
row "--versionX" 0 "--versionX --auto" "$version" "" "" "use_installed_files"
row "--product-info" 0 "--product-info" "^AB_CLOUD 25\.5\.40077 VENDOR_VELTRANO$" "" "" "Cmd line"
# --version seen only in the options file: answered after the parse, the options logged.
row "--version in the options file" 0 "@OPTIONS" "$version" "" "^File opt:'--version'$" "" \
    --version
# Rows written on Windows: the carriage return before each line end is not part of the argument.
row "CRLF options file" 0 "@OPTIONS" "^RestorviaAgent$" "" "^File opt:'--auto'$" "" \
    $'--auto\r' $'--components-list\r'
row "empty options file" 1 "@OPTIONS --auto" "" "^The options file $options holds no options\.$" "" \
    "Fips mode" ""
one_line "empty options file"
row "missing options file" 1 "@OPTIONS --auto" "" \
    "^Cannot open the options file $options: No such file or directory\.$" "" "Fips mode"
one_line "missing options file"
# Past the limit of rows or of a line's length the run ends, naming the line: never a run that
# goes on without options it was given.
# shellcheck disable=SC2046  # one row a word
row "99 rows in the options file" 1 "@OPTIONS" "" \
    "^The options file $options has more than 98 rows with options; line 99 is one too many\.$" \
    "" "Fips mode" $(printf -- '--debug %.0s' {1..99})
one_line "99 rows in the options file"
# shellcheck disable=SC2046
row "98 rows in the options file" 0 "@OPTIONS" "^RestorviaAgent$" "" "" "" \
    $(printf -- '--debug %.0s' {1..97}) --components-list
row "a line too long in the options file" 1 "@OPTIONS" "" \
    "^Line 2 of the options file $options is longer than 65536 bytes\.$" "" "Fips mode" \
    --auto "--token=$(head -c 70000 /dev/zero | tr '\0' T)"
one_line "a line too long in the options file"
# Registration and proxy options.
row "--token with --login" 1 "--auto --token T0 --login L0" "" \
    "^Options '--login' and '--token' are mutually exclusive\.$" \
    "^Options '--login' and '--token' are mutually exclusive\.$" "Cmd line"
row "proxy login without host" 1 "--auto --http-proxy-login pl" "" \
    "^Please specify the HTTP proxy IP/name$" "^Please specify the HTTP proxy IP/name$" ""
row "proxy port without host" 1 "--auto --http-proxy-port 3128" "" \
    "^Please specify the HTTP proxy IP/name$" "" ""
row "proxy port 0 without host" 0 "--auto --http-proxy-port 0 --components-list" \
    "^RestorviaAgent$" "" "^Cmd line opt:'0'$" "HTTP proxy"
# A bad command line fails before anything is logged of it.
row "unknown option" 1 "--auto --no-such-option" "^Usage:" \
    "Invalid argument '--no-such-option'" "^use_installed_files=0$" "Cmd line"
row "--help" 0 "--help" "^Usage: agentsetup \[OPTION\.\.\.\]" "" "" "Cmd line"
row "--usage" 0 "--usage" "^Usage: agentsetup" "" "" "Cmd line"
# A port is 16 bits: a number outside 0-65535 is refused, never cut to fit.
row "negative proxy port" 1 "--auto --http-proxy-host h --http-proxy-port=-5" "^Usage:" \
    "Invalid argument '-5': invalid numeric value" "" "Cmd line"
row "proxy port above 65535" 1 "--auto --http-proxy-host h --http-proxy-port 65536" "^Usage:" \
    "Invalid argument '65536': invalid numeric value" "" "Cmd line"
row "stray word" 1 "--auto stray" "^Usage:" "Invalid argument 'stray'" "" "Cmd line"
# The agent's server port is a TCP port, on the command line and in the options file.
for port in 99999 0 65536 80x; do
    row "--port $port" 1 "--auto --port $port" "^Usage:" \
        "^agentsetup: Invalid argument '$port': invalid numeric value$" "" "Cmd line"
    one_line "--port $port"
done
row "--port in the options file" 1 "@OPTIONS" "^Usage:" \
    "^agentsetup: Invalid argument '70000': invalid numeric value$" "" "Cmd line" \
    --auto --port=70000
row "--port 65535" 0 "--auto -p 65535 --components-list" "^RestorviaAgent$" "" "" ""
# A proxy host written with its port: the port given apart must agree, and the host's port
# must be one; every IPv6 form reads as its address.
: >"$report"
row "proxy ports that differ" 1 "--auto --http-proxy-host proxy:8080 --http-proxy-port 9090" "" \
    "^The HTTP proxy 'proxy:8080' names the port 8080, but '--http-proxy-port' gives 9090\.$" "" \
    "Fips mode"
one_line "proxy ports that differ"
tail -1 "$report" | grep -qx "\[Result\] Failed \[Code\] 1 \[Description\] The HTTP proxy 'proxy:8080' names the port 8080, but '--http-proxy-port' gives 9090\." ||
    fail "proxy ports that differ: report ends '$(tail -1 "$report")'"
row "proxy IPv6 ports that differ" 1 "--auto --http-proxy-host [::1]:8080 --http-proxy-port 80" "" \
    "^The HTTP proxy '\[::1\]:8080' names the port 8080, but '--http-proxy-port' gives 80\.$" "" \
    "Fips mode"
row "proxy host with a bad port" 1 "--auto --http-proxy-host proxy:99999" "" \
    "^The HTTP proxy 'proxy:99999' names a port that is not a number from 1 to 65535\.$" "" \
    "Fips mode"
for host in proxy:8080 "[::1]:8080" "http://[fd00::5]:8080" fd00::5; do
    row "proxy host $host" 0 "--auto --http-proxy-host $host --http-proxy-port 8080 --components-list" \
        "^RestorviaAgent$" "" "" ""
done
# A proxy host written with its user information is refused without repeating the password,
# which reaches no output, log or report.
: >"$report"
for host in http://ops:S3cret@proxy.lan:3128 ops:S3cret@proxy.lan:3128 ops:S3cret@proxy.lan; do
    row "proxy host $host" 1 "--auto --http-proxy-host=$host --components-list" "" \
        "^The HTTP proxy host must not hold a user name or a password \('@'\); give them with '--http-proxy-login' and '--http-proxy-password'\.$" \
        "" "S3cret"
    ! grep -q S3cret "$work/out" "$work/err" "$report" || fail "proxy host $host: the password shows"
done

# Paths root trusts: a --tmp-dir, options file or bundle that another user owns or may change,
# or that lies in a directory another user can change, is refused before anything changes,
# naming it and why; root's own below a sticky directory passes.
mkdir -p -- "$work/nob" "$work/open" "$work/sticky" && chown 65534:65534 -- "$work/nob" &&
    chmod 0777 -- "$work/open" && chmod 1777 -- "$work/sticky" || fail "cannot make the directories"
printf -- '--auto\n--components-list\n' >"$work/nob.options"
chown 65534 -- "$work/nob.options"
printf -- '--auto\n--components-list\n' >"$work/gw.options"
chmod 0664 -- "$work/gw.options"
printf -- '--auto\n--components-list\n' >"$work/open/o.options"
install -m 0600 -- "$work/gw.options" "$work/sticky/o.options"
mkfifo -- "$work/fifo.options"
: >"$work/nob.bundle" && chown 65534 -- "$work/nob.bundle"
install -m 0666 /dev/null "$work/ww.bundle"
taken_by_others='another user could change what root reads from it\.$'
row "--tmp-dir of another user" 1 "--auto --tmp-dir $work/nob --components-list" "" \
    "^'--tmp-dir' names $work/nob, which is owned by user id 65534, not by root: $taken_by_others" "" ""
one_line "--tmp-dir of another user"
row "--tmp-dir open to all" 1 "--auto --tmp-dir $work/open --components-list" "" \
    "^'--tmp-dir' names $work/open, which users other than root may write \(mode 0777\): $taken_by_others" "" ""
row "--tmp-dir below one open to all" 1 "--auto --tmp-dir $work/open/../open/. --components-list" "" \
    "^'--tmp-dir' names $work/open/\.\./open/\., which users other than root may write" "" ""
row "--tmp-dir sticky" 0 "--auto --tmp-dir $work/sticky --components-list" "^RestorviaAgent$" "" "" ""
row "options file of another user" 1 "--options-file $work/nob.options" "" \
    "^'--options-file' names $work/nob.options, which is owned by user id 65534, not by root: $taken_by_others" \
    "" "File opt"
row "group-writable options file" 1 "--options-file $work/gw.options" "" \
    "^'--options-file' names $work/gw.options, which users other than root may write \(mode 0664\): $taken_by_others" \
    "" "File opt"
row "options file in a directory open to all" 1 "--options-file $work/open/o.options" "" \
    "^'--options-file' names $work/open/o.options, which lies in $work/open, a directory another user can change \(owner user id 0, mode 0777\): another user could replace what root reads from it\.$" \
    "" "File opt"
row "options file FIFO" 1 "--options-file $work/fifo.options" "" \
    "^'--options-file' names $work/fifo.options, which is a FIFO, not a regular file\.$" "" "File opt"
row "options file of root below a sticky directory" 0 "--options-file $work/sticky/o.options" \
    "^RestorviaAgent$" "" "^File opt:'--components-list'$" ""
row "bundle of another user" 1 "--auto --packages-bundle $work/nob.bundle --components-list" "" \
    "^'--packages-bundle' names $work/nob.bundle, which is owned by user id 65534, not by root: $taken_by_others" "" ""
row "world-writable bundle" 1 "--auto --packages-bundle $work/ww.bundle --components-list" "" \
    "^'--packages-bundle' names $work/ww.bundle, which users other than root may write \(mode 0666\): $taken_by_others" "" ""

# A log and a report the run creates are root's alone; existing ones keep their mode.
rm -f -- "$log" "$report"
row "fresh log and report" 0 "--auto --components-list" "^RestorviaAgent$" "" "" ""
[[ $(stat -c %a -- "$log") == 600 ]] || fail "a new setup log has mode $(stat -c %a -- "$log")"
[[ $(stat -c %a -- "$report") == 600 ]] || fail "a new report has mode $(stat -c %a -- "$report")"
chmod 0640 -- "$log"
row "existing log" 0 "--auto --components-list" "^RestorviaAgent$" "" "" ""
[[ $(stat -c %a -- "$log") == 640 ]] || fail "an existing setup log changed its mode"

row "--no-purge without uninstall" 1 "--auto --no-purge" "" \
    "^Specify the uninstall mode if you want to keep the configurations files$" "" ""
# Not root: the command line is still answered; a run that would change the system is told
# to run as root, before anything is extracted (the log is root's and stays untouched).
row "not root" 1 "@NOBODY --auto" "" "^You should run this program as root$" "" "Start"
row "--help not root" 0 "@NOBODY --help" "^Usage: agentsetup \[OPTION\.\.\.\]" "" "" "Start"
row "--usage not root" 0 "@NOBODY --usage" "^Usage: agentsetup" "" "" "Start"
row "bad option not root" 1 "@NOBODY --auto --bogus" "^Usage:" "Invalid argument '--bogus'" "" \
    "Start"
row "--version not root" 0 "@NOBODY --version" "$version" "" "" "Start"
row "--product-info not root" 0 "@NOBODY --product-info" "^AB_CLOUD 25\.5\.40077" "" "" "Start"
# The fleet installer's name forces auto-update mode; the parser's name loses ".inst".
row "linux_agent.inst" 0 "@INST --auto --components-list" "^RestorviaAgent$" "" \
    "^Forcing auto-update mode because of installer name \"linux_agent\.inst\"\.$" ""
grep -q "^Cmd line opt:'$work/bin/linux_agent'$" "$work/log" ||
    fail "linux_agent.inst: argv[0] was not logged without \".inst\""
grep -q "^Detaching from cgroup" "$work/log" || fail "linux_agent.inst: no cgroup detach"
row "missing --tmp-dir" 1 "--auto --tmp-dir /no/such/dir" "" \
    "^Failed to resolve the specified temporary directory '/no/such/dir'\. Error: No such file or directory$" \
    "" ""
row "--tmp-dir resolved" 0 "--auto --tmp-dir /var/../tmp --components-list" "^RestorviaAgent$" \
    "" "" ""
# The list queries set the report's result; failures reach it too.
: >"$report"
row "--components-list" 0 "--auto --components-list" "^RestorviaAgent$" "" "" ""
tail -1 "$report" | grep -qx '\[Result\] Success \[Code\] 0 \[Description\] ' ||
    fail "--components-list: report ends '$(tail -1 "$report")'"
: >"$report"
row "failure in the report" 1 "--auto --tmp-dir /no/such/dir" "" "" "" ""
tail -1 "$report" | grep -q "^\[Result\] Failed \[Code\] 1 \[Description\] Failed to resolve" ||
    fail "failure: report ends '$(tail -1 "$report")'"

# A library that loads neither from the system (it has none) nor from the program's own copy
# (the run directory's file system forbids running code): a failed run with the loader's reason,
# status 1 and a failed result, never the loader's own status 255.
hide_library() {
    local found
    found=$(ldconfig -p | awk -v name="$1" '$1 == name { print $NF; exit }')
    hidden_from=${found%/*}
    [[ -n $found ]] && mkdir -p -- "$work/hidden" && mv -- "$hidden_from/$1"* "$work/hidden/" ||
        fail "cannot hide $1"
}
mkdir -p /var/lib/Veltrano
mount -t tmpfs -o noexec setup-arguments-noexec /var/lib/Veltrano ||
    fail "cannot mount a noexec file system at /var/lib/Veltrano"
for case in "libpopt.so.0 libpopt.so --auto" "libnewt.so.0.52 libnewt.so"; do
    read -r system library args <<<"$case"
    hide_library "$system"
    : >"$report"
    row "$library does not load" 1 "$args" "" \
        "^Cannot load the library $library: .*: failed to map segment from shared object" \
        "^Cannot load the library $library: " ""
    tail -1 "$report" |
        grep -q "^\[Result\] Failed \[Code\] 1 \[Description\] Cannot load the library $library: " ||
        fail "$library does not load: report ends '$(tail -1 "$report")'"
    mv -- "$work/hidden"/* "$hidden_from/" || fail "cannot put $system back"
done
umount /var/lib/Veltrano

rm -rf -- "$work"
if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all rows passed"
