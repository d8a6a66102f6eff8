#!/usr/bin/env bash
# Every program answers -h, --help and --version on standard output with
# status 0, and an unknown option with its usage on standard error and
# status 2.
#
#   command_line.sh 'RUNNER' PROGRAM...     RUNNER: the emulator, or empty
set -u
runner=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

for program in "$@"; do
  name=$(basename "$program")
  for help in -h --help; do
    $runner "$program" "$help" >"$out" 2>"$err"
    status=$?
    [ "$status" -eq 0 ] || fail "$name $help: status $status"
    head -n 1 "$out" | grep -q "^usage: $name" || fail "$name $help: no usage line: $(head -n 1 "$out")"
    [ -s "$err" ] && fail "$name $help wrote to standard error: $(cat "$err")"
  done

  $runner "$program" --version >"$out" 2>"$err"
  status=$?
  [ "$status" -eq 0 ] || fail "$name --version: status $status"
  grep -Eq "^$name [0-9]+\.[0-9]+" "$out" || fail "$name --version: $(cat "$out")"

  for bad in --no-such-option -Z --version=1; do
    $runner "$program" "$bad" >"$out" 2>"$err"
    status=$?
    [ "$status" -eq 2 ] || fail "$name $bad: status $status, not 2"
    [ -s "$out" ] && fail "$name $bad wrote to standard output"
    head -n 1 "$err" | grep -q "^$name: " || fail "$name $bad: first line $(head -n 1 "$err")"
    grep -q "^usage: $name" "$err" || fail "$name $bad: no usage on standard error"
  done

  # Every command of pandelctl, and every command of its sim, answers
  # --help with its help and status 0, whatever else is on the line.
  if [ "$name" = pandelctl ]; then
    commands=$($runner "$program" --help | awk '/^Commands:/ {on = 1; next} /^$/ {on = 0} on {print $1}')
    sim_commands=$($runner "$program" sim --help | awk '/^Example/ {exit} /^  [a-z]/ {print $1}')
    [ "$(echo "$commands" | wc -w)" -ge 20 ] || fail "pandelctl --help lists only: $commands"
    [ "$(echo "$sim_commands" | wc -w)" -ge 20 ] || fail "pandelctl sim --help lists only: $sim_commands"
    lines=()
    for command in $commands; do
      lines+=("$command --help" "$command --help x")
      # The words after sim name one of its commands.
      [ "$command" = sim ] || lines+=("$command x --help")
    done
    for command in $sim_commands; do
      lines+=("sim $command --help" "sim $command x --help" "sim $command --help x")
    done
    for line in "${lines[@]}"; do
      # shellcheck disable=SC2086
      $runner "$program" $line >"$out" 2>"$err" </dev/null
      status=$?
      [ "$status" -eq 0 ] || fail "pandelctl $line: status $status"
      grep -q "^usage" "$out" || fail "pandelctl $line: no usage: $(head -n 1 "$out")"
      [ -s "$err" ] && fail "pandelctl $line wrote to standard error: $(cat "$err")"
    done
  fi

  # The programs of options only take no operand either.
  case $name in
    pandel | pandel-sim | demo_phone)
      $runner "$program" stray >"$out" 2>"$err"
      status=$?
      [ "$status" -eq 2 ] || fail "$name stray: status $status, not 2"
      grep -q "^$name: unexpected argument stray" "$err" || fail "$name stray: $(head -n 1 "$err")"
      ;;
  esac
done
[ "$failures" -eq 0 ] || exit 1
echo "$# programs: help, version and unknown options as expected"
