# bash completion for korvane                              -*- shell-script -*-
#
# Completes options, and file names for the two paths and for the options
# that take one. Installed as share/bash-completion/completions/korvane, where
# bash-completion loads it the first time korvane is completed.

_korvane()
{
    local cur prev words cword split
    # -s splits --option=value, so that value is completed as a file name.
    _init_completion -s || return

    local i
    for ((i = 1; i < cword; i++)); do
        # After --, every word is a path, even one that starts with -.
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    case $prev in
        -o | --output | -L | --library | --depfile)
            _filedir
            return
            ;;
    esac

    # Of the other options, none takes a value.
    $split && return

    if [[ $cur == -* ]]; then
        # A lone - is a path too: standard input.
        COMPREPLY=($(compgen -W '- -o --output= --strict --check --diff
            --if-changed --depfile= --indent --nested -L --library= --list
            --warn-unused -h --help -V --version' -- "$cur"))
        # The value of --output= and the like follows without a space.
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    _filedir
} &&
    complete -F _korvane korvane

# ex: filetype=sh
