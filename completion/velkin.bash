# bash completion for velkin(1)                            -*- shell-script -*-
# Installed as share/bash-completion/completions/velkin, loaded on demand.

_velkin()
{
    local cur prev words cword split
    _init_completion -s || return

    # Option values, after "--ostype=" as after "--ostype ".
    case $prev in
        --ostype)
            COMPREPLY=($(compgen -W 'windows debian redhat' -- "$cur"))
            return
            ;;
        --arch)
            COMPREPLY=($(compgen -W 'x64 arm64' -- "$cur"))
            return
            ;;
        --package)
            return  # a blob name: only the repository knows them
            ;;
    esac
    $split && return

    local word command='' given=' '
    for word in "${words[@]:1:cword-1}"; do
        case $word in
            download-product) command=$word ;;
            --version | --help | -v | -h) return ;;
            -*) given+="${word%%=*} " ;;
        esac
    done

    if [[ $cur == -* ]]; then
        local offered=() option
        if [[ $command ]]; then
            for option in --ostype= --arch=; do
                [[ $given == *" ${option%=} "* ]] || offered+=("$option")
            done
            # --latest, --package and --list exclude one another; only
            # --package may come again. --overwrite goes with all but --list.
            if [[ $given == *" --package "* ]]; then
                offered+=(--package=)
            elif [[ $given != *" --latest "* && $given != *" --list "* ]]; then
                offered+=(--latest --package=)
                [[ $given == *" --overwrite "* ]] || offered+=(--list)
            fi
            [[ $given == *" --overwrite "* || $given == *" --list "* ]] || offered+=(--overwrite)
        else
            offered=(--version --help -v -h)
        fi
        COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    elif [[ ! $command ]]; then
        COMPREPLY=($(compgen -W 'download-product' -- "$cur"))
    fi
} &&
    complete -F _velkin velkin
