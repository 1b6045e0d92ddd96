#!/usr/bin/env bash
# Checks that each tool's man page matches its --help: every option the tool
# lists (its subcommands' too) appears in the page, and every option the page
# describes (the tag line after each .TP) is one the tool has.
#
#   scripts/check_man_pages.sh MANDIR TOOL...
#
# MANDIR holds TOOL.1 or TOOL.1.gz for each TOOL (a path to the program; its
# base name names the page). Prints one line per mismatch; exit status 0 when
# all match, 1 otherwise, 2 on bad use.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 MANDIR TOOL..." >&2
  exit 2
fi
mandir=$1
shift

# The long options of a CLI11 help text: the first field of each line of its
# option list ("  -h,--help", "  --plugin TEXT ...").
help_options() {
  sed -nE 's/^  (-[a-zA-Z],)?(--[a-z][a-z0-9-]*).*/\2/p'
}

# The names of the subcommands that a CLI11 help text lists.
help_subcommands() {
  sed -n '/^Subcommands:/,/^$/p' | sed -nE 's/^  ([a-z][a-z0-9-]*) .*/\1/p'
}

# The man page as text with roff's escapes for "-" and fonts removed.
page_text() {
  case $1 in
    *.gz) gzip -dc "$1" ;;
    *) cat "$1" ;;
  esac | sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\e/\\/g'
}

bad=0
for tool in "$@"; do
  name=$(basename "$tool")
  page=$mandir/$name.1
  [ -f "$page" ] || page=$page.gz
  if [ ! -f "$page" ]; then
    echo "$name: no man page $mandir/$name.1[.gz]"
    bad=1
    continue
  fi
  if ! top=$("$tool" --help 2>&1); then
    echo "$name: --help failed"
    bad=1
    continue
  fi
  helps=$top
  for sub in $(help_subcommands <<<"$top"); do
    if ! text=$("$tool" "$sub" --help 2>&1); then
      echo "$name $sub: --help failed"
      bad=1
      continue
    fi
    helps+=$'\n'$text
  done
  mapfile -t tool_opts < <(help_options <<<"$helps" | sort -u)
  declare -A has=()
  for opt in "${tool_opts[@]}"; do has[$opt]=1; done
  if [ "${#tool_opts[@]}" -eq 0 ]; then
    echo "$name: --help lists no options"
    bad=1
    continue
  fi
  text=$(page_text "$page")

  for opt in "${tool_opts[@]}"; do
    grep -qE -- "(^|[^a-z0-9-])$opt([^a-z0-9-]|\$)" <<<"$text" ||
      { echo "$name: $opt is in --help but not in $page"; bad=1; }
  done
  for sub in $(help_subcommands <<<"$top"); do
    grep -qE "^\.SH $(tr '[:lower:]' '[:upper:]' <<<"$sub")\$" <<<"$text" ||
      grep -qE "(^|[^a-z])$name $sub([^a-z]|\$)" <<<"$text" ||
      { echo "$name: subcommand $sub is not in $page"; bad=1; }
  done
  while read -r opt; do
    [ -n "${has[$opt]:-}" ] ||
      { echo "$name: $page describes $opt, which --help does not list"; bad=1; }
  done < <(awk '/^\.TP/ { getline; print }' <<<"$text" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
done
exit $bad
