# bash completion for trevlin: its commands, their options, trigger kinds, file names for
# --pid-file, and for -p/--pid the pids of the running Varn Runtimes as `trevlin pids --json`
# lists them.

# Prints the pids that `trevlin pids --json` lists, one a line. $1 is the trevlin being completed.
_trevlin_runtime_pids() {
    local line pid_member=$'^\t"pid": ([0-9]+),$'
    # Each member of a record is a line of its own that starts with a tab and its key; strings
    # are JSON-escaped, so no other line can look like the pid. A runtime whose java hangs must
    # not hang the shell.
    timeout 10 "$1" pids --json --script </dev/null 2>/dev/null | while IFS= read -r line; do
        [[ $line =~ $pid_member ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done
}

# Prints the beginnings of the trigger expressions that `$1 help triggers` lists: the words that
# start each indented line and end in ">", "<" or "=".
_trevlin_trigger_heads() {
    local line word head=$'^[a-z]+[<>=]$'
    timeout 10 "$1" help triggers --script </dev/null 2>/dev/null | while IFS= read -r line; do
        [[ $line == "  "* ]] || continue
        for word in $line; do
            [[ $word =~ $head ]] || break
            printf '%s\n' "$word"
        done
    done
}

# Sets COMPREPLY to the words of $1 that start with $2.
_trevlin_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_trevlin() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--pid=12" at the "=": complete the value of the option before it.
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The command is the first word that is neither an option nor an option's value.
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i + 1]:-} == = ]]; then
            ((i += 2))
            continue
        fi
        case ${COMP_WORDS[i]} in
        -p | --pid | -t | --trigger | -a | --action | -c | --checkperiod | -o | --occurrences | \
            --timeout | --for | --cooldown | --min-free | --history | --keep | -w | --workdir | \
            --heartbeat | --metrics | --prof | --pid-file | --match | --unit | --user | \
            --max-report | --action-user | --upload | --upload-endpoint | --upload-region | \
            --threads | --repeat | --gap)
            ((i++))
            ;;
        -*) ;;
        *)
            command=${COMP_WORDS[i]}
            break
            ;;
        esac
    done

    case $prev in
    -p | --pid)
        case $command in
        watch | w) _trevlin_words "$(_trevlin_runtime_pids "${COMP_WORDS[0]}")" "$cur" ;;
        esac
        return 0
        ;;
    -t | --trigger)
        # ">" and "<" would be redirections: the kinds are offered escaped.
        local kind
        _trevlin_words "$(_trevlin_trigger_heads "${COMP_WORDS[0]}")" "${cur//[\\\"\']/}"
        for i in "${!COMPREPLY[@]}"; do
            printf -v kind '%q' "${COMPREPLY[i]}"
            COMPREPLY[i]=$kind
        done
        compopt -o nospace 2>/dev/null
        return 0
        ;;
    -a | --action)
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        return 0
        ;;
    -w | --workdir)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --pid-file | --metrics)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
        ;;
    -c | --checkperiod | -o | --occurrences | --timeout | --for | --cooldown | --min-free | \
        --history | --keep | --heartbeat | --prof | --match | --unit | --max-report | --upload-endpoint | \
        --upload-region | --threads | --repeat | --gap)
        return 0
        ;;
    --action-user)
        _trevlin_words "root" "$cur"
        return 0
        ;;
    --upload)
        mapfile -t COMPREPLY < <(compgen -W "s3://" -- "$cur")
        compopt -o nospace 2>/dev/null
        return 0
        ;;
    --user)
        mapfile -t COMPREPLY < <(compgen -u -- "$cur")
        return 0
        ;;
    esac

    local global='-d --debug -h --help --script'
    local commands='help interactive pids update watch'
    case $command in
    "")
        if [[ $cur == -* ]]; then
            _trevlin_words "$global -v --version" "$cur"
        else
            _trevlin_words "$commands" "$cur"
        fi
        ;;
    watch | w)
        _trevlin_words "$global -p --pid --pid-file --match --unit --user --follow -t --trigger -a
            --action -c --checkperiod -o --occurrences --timeout --for --cooldown --min-free
            --max-report --action-user --history --keep --heartbeat --metrics -w --workdir --daemon
            --test --upload --upload-endpoint --upload-region --upload-path-style --post-mortem
            --threads --repeat --gap" "$cur"
        ;;
    interactive | i)
        _trevlin_words "$global -c --checkperiod -w --workdir" "$cur"
        ;;
    pids | p)
        _trevlin_words "$global --json" "$cur"
        ;;
    help)
        if [[ $cur == -* ]]; then
            _trevlin_words "$global" "$cur"
        else
            _trevlin_words "$commands" "$cur"
        fi
        ;;
    *)
        _trevlin_words "$global" "$cur"
        ;;
    esac
    return 0
}

complete -F _trevlin trevlin
