#!/usr/bin/env bash
# The installed bash completion, driven as bash drives it, completes commands, options, trigger
# kinds, file names for --pid-file and, for -p, the pid of a running sample runtime through the installed binary; the
# installed zsh completion is valid zsh and lists the same pid.
#
# Usage: completion_test.sh <prefix> <build-dir>
set -euo pipefail
prefix=$(cd "$1" && pwd)
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
export PATH=$prefix/bin:$PATH

passed=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}

pid=""
files=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-completion-test.XXXXXX")
cleanup() {
    if [ -n "$pid" ]; then
        "$root/scripts/sample-runtime.sh" stop "$pid"
    fi
    rm -rf "$files"
}
trap cleanup EXIT
pid=$(TREVLIN_BUILD_DIR=$build "$root/scripts/sample-runtime.sh" start)

# The bash-completion framework first, as an interactive shell has it, then our file.
if [ -r /usr/share/bash-completion/bash_completion ]; then
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
fi
# shellcheck disable=SC1091
source "$prefix/share/bash-completion/completions/trevlin"

# Completes the command line $1 (words separated by single spaces; a trailing space starts an
# empty word; "=" is a word of its own, as bash splits it) and prints the candidates on one line,
# sorted.
complete_line() {
    local line=$1
    read -r -a COMP_WORDS <<<"${line//=/ = }"
    if [[ $line == *" " ]]; then
        COMP_WORDS+=("")
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _trevlin trevlin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [ "$got" = "$want" ]; then
        passed=$((passed + 1))
    else
        fail "completing '$line' gave '$got', expected '$want'"
    fi
}

check "trevlin " "help interactive pids update watch"
check "trevlin w" "watch"
check "trevlin -d p" "pids"
check "trevlin --ver" "--version"
check "trevlin watch --d" "--daemon --debug"
check "trevlin watch -p $pid -t he" 'heap\< heap\>'
check "trevlin watch -t cron=x --oc" "--occurrences"
check "trevlin watch --pid-f" "--pid-file"
check "trevlin watch --fol" "--follow"
check "trevlin watch -t thr" 'thread\< thread\> threadcpu\< threadcpu\> throttled\< throttled\>'
check "trevlin watch --rep" "--repeat"
check "trevlin watch --threads 5 --gap 2 --d" "--daemon --debug"
# --pid-file completes file names; --match takes any text, so it offers nothing.
touch "$files/varn.pid" "$files/other"
check "trevlin watch --pid-file $files/va" "$files/varn.pid"
check "trevlin watch --match " ""
check "trevlin interactive --" "--checkperiod --debug --help --script --workdir"
check "trevlin help wa" "watch"
check "trevlin pids --" "--debug --help --json --script"
# The pids: every candidate is a number, and the sample runtime is among them. Other runtimes may
# come and go meanwhile (other tests start them), so nothing else is compared.
check_pids() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if grep -qw "$want" <<<"$got" && ! grep -qvE '^[0-9 ]+$' <<<"$got"; then
        passed=$((passed + 1))
    else
        fail "completing '$line' gave '$got', expected pids including $want"
    fi
}
check_pids "trevlin watch -p " "$pid"
check_pids "trevlin watch -c 5 -p " "$pid"
check_pids "trevlin w -a true --pid " "$pid"
check_pids "trevlin watch --pid=" "$pid"
check_pids "trevlin watch -p ${pid:0:${#pid}-1}" "$pid"
check "trevlin watch -p 0" ""
check "trevlin pids -p " ""
check "trevlin watch --workdir=/ --occurrences=2 --d" "--daemon --debug"

# zsh: the file parses, and its pid helper, with the completion system's two functions it calls
# replaced by stand-ins that run the command and print the offers, lists the runtime.
if zsh -n "$prefix/share/zsh/vendor-completions/_trevlin"; then
    passed=$((passed + 1))
else
    fail "zsh -n rejects _trevlin"
fi
offers=$(zsh -f -c '
    _call_program() { shift; eval "$@" }
    _describe() { print -rl -- ${(P)argv[-1]} }
    source <(sed "\$d" "$1")
    _trevlin_command=trevlin
    _trevlin_runtime_pids' zsh "$prefix/share/zsh/vendor-completions/_trevlin")
if grep -q "^$pid:[^ ]* .*" <<<"$offers" && ! grep -qvE '^[0-9]+:' <<<"$offers"; then
    passed=$((passed + 1))
else
    fail "the zsh pid helper offered '$offers', expected $pid with its version and home"
fi

echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
