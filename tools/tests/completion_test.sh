#!/bin/bash
# completion_test.sh COMPLETION_DIR INSTRUMENT_FILE BIN_DIR: what bash
# completes for both tools, with bash-completion's functions, for a table of
# command lines. The kinds and devices are the programs' own, which the
# completion asks them for.
set -eu
export PATH="$3:$PATH"
source /usr/share/bash-completion/bash_completion
source "$1/optiswap"
source "$1/optiswap-emu"

completes() {  # completes WORD... : the completions of the last word
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$(complete -p "$1" | sed 's/.*-F \([^ ]*\).*/\1/')"
    echo "${COMPREPLY[*]}"
}

failed=0
check() {  # check EXPECTED WORD...
    local expected=$1
    shift
    local got
    got=$(completes "$@")
    if [ "$got" != "$expected" ]; then
        echo "'$*' completes to '$got', not '$expected'"
        failed=1
    fi
}
export OPTISWAP_COM12=/dev/pts/9
check "--device" optiswap --dev
# The kinds as the tool's help names them: "The kind of changer: a, b or c".
kinds=$(optiswap --help | sed -n 's/.*The kind of changer: //p' | sed 's/,//g; s/ or / /')
case " $kinds " in *" nikon "*) ;; *) echo "no kinds in the help: $kinds"; exit 1 ;; esac
check "$kinds" optiswap --device ""
check "silent late garbage" optiswap --misbehave ""
check "12" optiswap --port 12
check "move set get forward backward home wait ports panel help" optiswap --device nikon --port 3 ""
check "--settle-ms" optiswap --device turret --sett
check "--answer-ms" optiswap --device nikon --ans
check "" optiswap move ""
check "--listen" optiswap panel --device nikon --emulate --li
check "--instrument" optiswap panel --ins
check "$2" optiswap panel --instrument "${2%.toml}"
check "--json" optiswap --device nikon --j
check "--positions" optiswap --device turret --pos
check "/dev/null" optiswap --port /dev/nul
check "forward" optiswap --device nikon --emulate f
check "" optiswap set ""
check "--instrument" optiswap --inst
check "objectives filters" optiswap --instrument "$2" --changer ""
check "status" optiswap --instrument "$2" st
devices=$(optiswap-emu --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z0-9_-]*\) .*/\1/p' | tr '\n' ' ')
check "${devices% }" optiswap-emu ""
check "nikon" optiswap-emu ni
check "--help --com --positions --move-ms --answer-ms --answer-jitter-ms --wine-prefix --instrument --changer" optiswap-emu nikon --
check "--help --com --positions --move-ms --wine-prefix --instrument --changer" optiswap-emu turret --com 3 --
check "" optiswap-emu turret --move-ms ""
check "objectives filters" optiswap-emu nikon --instrument "$2" --changer ""
exit $failed
