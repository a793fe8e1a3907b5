#!/usr/bin/env bash
# The include map, derived from the sources: for each file of src/, the project headers it
# includes (#include "x.hpp"), one file a line. It also checks them: every such include names a
# header that src/ holds, none names a .cpp, and no header includes itself through others. A
# failed check is said on standard error, and the exit status is then 1.
#
# Usage: tools/includeMap.sh [SRC_DIR]    (default: the src/ beside tools/)
set -euo pipefail
program=includeMap.sh
src=${1:-$(dirname "$0")/../src}
cd "$src" 2>/dev/null || {
    echo "$program: $src: not a folder that can be entered" >&2
    exit 1
}
shopt -s nullglob
files=(*.cpp *.hpp)
if [ ${#files[@]} -eq 0 ]; then
    echo "$program: $src: no .cpp or .hpp file" >&2
    exit 1
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)

status=0
fail() {
    echo "$program: $1: $2" >&2
    status=1
}

# A project include: #include "name", spaces allowed around the #.
quoted='s/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p'
declare -A includes
width=0
for file in "${files[@]}"; do
    mapfile -t names < <(sed -n "$quoted" "$file")
    includes[$file]="${names[*]}"
    for name in "${names[@]}"; do
        case $name in
        *.cpp) fail "$file" "includes \"$name\", a source file, not a header" ;;
        *) [ -f "$name" ] || fail "$file" "includes \"$name\", which is not in $src" ;;
        esac
    done
    if ((${#file} + 1 > width)); then
        width=$((${#file} + 1))
    fi
done

# The map: a file, then what it includes, wrapped at 100 columns under the first header.
for file in "${files[@]}"; do
    line=$(printf '%-*s' "$width" "$file:")
    length=${#line}
    for name in ${includes[$file]:--}; do
        if ((length + 1 + ${#name} > 100 && length > width)); then
            echo "$line"
            line=$(printf '%*s' "$width" '')
            length=$width
        fi
        line+=" $name"
        length=$((length + 1 + ${#name}))
    done
    echo "$line"
done

# A cycle among the headers: a depth-first walk, each header on the path marked until it is done.
declare -A state
path=()
visit() {
    local header=$1 name i
    state[$header]=onPath
    path+=("$header")
    for name in ${includes[$header]}; do
        if [ ! -f "$name" ] || [ "${name%.hpp}" = "$name" ]; then
            continue
        fi
        if [ "${state[$name]:-}" = onPath ]; then
            for i in "${!path[@]}"; do
                if [ "${path[$i]}" = "$name" ]; then
                    local cycle="${path[*]:$i} $name"
                    fail "$name" "includes itself: ${cycle// / -> }"
                fi
            done
        elif [ -z "${state[$name]:-}" ]; then
            visit "$name"
        fi
    done
    unset 'path[${#path[@]}-1]'
    state[$header]=walked
}
for file in "${files[@]}"; do
    if [ "${file%.hpp}" != "$file" ] && [ -z "${state[$file]:-}" ]; then
        visit "$file"
    fi
done
exit $status
