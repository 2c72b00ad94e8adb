#!/usr/bin/env bash
# The installed manual page renders without a warning, through man and through groff with every
# warning on, and names every command and every option that the installed binary's help lists,
# hidden global options included.
#
# Usage: man_test.sh <prefix>
set -euo pipefail
prefix=$1
page=$prefix/share/man/man1/trevlin.1.gz
trevlin=$prefix/bin/trevlin

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "groff warns: $warnings"
for width in 80 60; do
    rendered=$(MANWIDTH=$width MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>/tmp/man-warnings.$$) ||
        fail "man -l failed"
    warnings=$(cat /tmp/man-warnings.$$)
    rm -f /tmp/man-warnings.$$
    [ -z "$warnings" ] || fail "man at width $width warns: $warnings"
done
# Wide enough that no paragraph is broken; joined into one line for the names in running text.
lines=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | col -b)
text=$(tr -s ' \n' '  ' <<<"$lines")

# The commands: the words under "Available Commands:" of the root help.
commands=$("$trevlin" help --script | sed -n '/^Available Commands:/,/^$/p' | awk '/^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands found in the help"
options=$'--script\n--prof'
for command in $commands; do
    grep -qF " $command " <<<" $text " || fail "the page does not name the command $command"
    # Every flag of the command's help, as "-x, --name" or "--name"; the page has an entry for it.
    options+=$'\n'$("$trevlin" help "$command" --script |
        grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | sed 's/^ *//' || true)
done
while read -r option; do
    [ -z "$option" ] || grep -qE -- "^ +$option( |\$)" <<<"$lines" ||
        fail "the page has no entry for the option $option"
done < <(sort -u <<<"$options")
# The sections an operator looks for.
for section in "TRIGGER EXPRESSIONS" "CRON EXPRESSIONS" FILES "EXIT STATUS" ENVIRONMENT EXAMPLES; do
    grep -qF "$section" <<<"$text" || fail "the page has no section $section"
done

if [ "$failures" -gt 0 ]; then
    echo "man: 0 passed, 1 failed"
    exit 1
fi
echo "man: 1 passed, 0 failed"
